// Taps as a touch screen delivers them, for GUI tests: one finger down and
// up through the platform's input path (QTest's touch events), and Qt's
// synthesis of mouse events from touch turned off while a TNoMouseFromTouch
// lives, so only the windows' own handling of touch can make a tap work.
#pragma once

#include <QCoreApplication>
#include <QPointingDevice>
#include <QTest>
#include <QWidget>

namespace testsupport {

class TNoMouseFromTouch {
 public:
  TNoMouseFromTouch() : before_(QCoreApplication::testAttribute(Qt::AA_SynthesizeMouseForUnhandledTouchEvents)) {
    QCoreApplication::setAttribute(Qt::AA_SynthesizeMouseForUnhandledTouchEvents, false);
  }
  ~TNoMouseFromTouch() { QCoreApplication::setAttribute(Qt::AA_SynthesizeMouseForUnhandledTouchEvents, before_); }
  TNoMouseFromTouch(const TNoMouseFromTouch&) = delete;
  TNoMouseFromTouch& operator=(const TNoMouseFromTouch&) = delete;

 private:
  bool before_;
};

// The test program's touch screen.
inline QPointingDevice* TouchScreen() {
  static QPointingDevice* device = QTest::createTouchDevice();
  return device;
}

// One finger down and up at Pos of Widget (its centre by default).
inline void TouchTap(QWidget* widget, QPoint pos) {
  QTest::touchEvent(widget, TouchScreen()).press(0, pos, widget);
  QTest::touchEvent(widget, TouchScreen()).release(0, pos, widget);
}
inline void TouchTap(QWidget* widget) { TouchTap(widget, widget->rect().center()); }

}  // namespace testsupport
