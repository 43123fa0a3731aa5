// The button images of the windows: image lists of a fixed image size, each
// image held once at 1x and once at 2x so that drawing stays crisp on
// high-density screens (the painter's device pixel ratio picks the set).
//
// The images come from the Qt resources ":/images/NAME.rgba" and
// ":/images/NAME@2x.rgba": a strip of the list's images side by side, drawn
// by resources/GenButtonImages (resources/images/NAME.png) and unpacked from
// the PNG at build time (resources/PackImages), so a start reads pixels.
//
// The lists hold QImages and do not change once loaded, so any thread may
// read them; drawing happens where the painter is (the GUI thread).
#pragma once

#include <QImage>
#include <QRect>
#include <QString>
#include <mutex>
#include <vector>

class QPainter;

class TImageList {
 public:
  // Loads the strip of resource Name; raises Exception when a strip is
  // missing or not Count images of Width x Height (2 x that at 2x). The 2x
  // strip is loaded when a device of a higher density first asks for it (a
  // start on a screen of scale 1 does not pay for it).
  TImageList(const QString& name, int width, int height, int count);

  int Width() const { return width_; }
  int Height() const { return height_; }
  int Count() const { return static_cast<int>(images1x_.size()); }

  // Image Index for a device of the pixel ratio (above 1: the 2x image,
  // whose devicePixelRatio is 2). Index must be in range.
  const QImage& Image(int index, qreal devicePixelRatio = 1) const;

  // Draws image Index at its own size with its top-left corner at X, Y.
  void Draw(QPainter& painter, int x, int y, int index) const;
  // Draws image Index stretched into Target. Index out of range: nothing.
  void StretchDraw(QPainter& painter, const QRect& target, int index) const;

 private:
  const std::vector<QImage>& Images2x() const;

  QString name_;
  int width_;
  int height_;
  std::vector<QImage> images1x_;
  mutable std::once_flag loaded2x_;
  mutable std::vector<QImage> images2x_;
};

// The image lists the windows draw their buttons from. Image 0 of a button
// list is the normal look, image 1 the pressed look.
struct TdmImages {
  TdmImages();

  TImageList imgbtnL;    // 3 x 29, left edge of a button on the bottom bar
  TImageList imgbtnM;    // 40 x 29, its middle (stretched)
  TImageList imgbtnR;    // 3 x 29, its right edge
  TImageList imgbtnL3;   // 2 x 23, left edge of a button elsewhere
  TImageList imgbtnM3;   // 159 x 23, its middle (stretched)
  TImageList imgbtnR3;   // 2 x 23, its right edge
  TImageList imgbtnA;    // 24 x 24, 7 icons; image 6 closes the main window
  TImageList imgbtnN;    // 36 x 36, 12 board navigation icons: 6 up, then 6 pressed
  TImageList imgbtnbkg;  // 4 x 32, 1 image: the bottom bar's background
};

// The lists, loaded on first use and kept until the program ends.
const TdmImages& dmImages();
