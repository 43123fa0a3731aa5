// Renders texts that a window is about to show into a small image, a few at
// a time while the GUI thread has nothing else to do, so that the font
// engine has shaped their scripts and rasterized their glyphs before the
// window paints them: the first paint of a board of Chinese offers spends
// most of its time turning each glyph's outline into pixels, once per glyph
// and process.
//
// The work starts a moment after the first paint of Watched (a window the
// person is looking at), runs in steps of a few texts from a zero timer (so a tap
// waits for one step at most) and ends by itself; the texts come from
// Source, called at the first step. GUI thread only (fonts are per thread).
#pragma once

#include <QFont>
#include <QImage>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <functional>

class TGlyphWarmer : public QObject {
 public:
  TGlyphWarmer(QWidget& watched, QFont font, std::function<QStringList()> source, QObject* parent = nullptr);

  // The texts rendered so far, and whether all are.
  int Rendered() const { return next_; }
  bool Done() const { return done_; }

  // How many texts one step renders, and how long after the first paint
  // the first step comes.
  static constexpr int kTextsPerStep = 8;
  static constexpr int kFirstStepDelayMs = 100;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Step();

  QFont font_;
  std::function<QStringList()> source_;
  QStringList texts_;
  bool started_ = false;
  bool done_ = false;
  int next_ = 0;
  QImage image_;  // what the steps draw on (made at the first paint)
  QTimer timer_;
};
