// The button image lists: sizes and counts, both resolutions, middles that
// stretch cleanly, and drawing that takes the 2x images on a 2x device.
#include "forms/uImages.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <cstdlib>
#include <string>

namespace {

// Each row drives every table test for one image list. Name is both the trace label and the PNG
// file stem, and List picks that member from the data module. Width and Height are the size of one
// image at 1x, and Count is the number of images cut from the strip.
struct TListCase {
  const char* Name;
  const TImageList& (*List)(const TdmImages&);
  int Width, Height, Count;
};

// Lists with a Count of 2 are read as normal and pressed pairs by the pressed-image test; imgbtnA,
// imgbtnN and imgbtnbkg are not.
const TListCase kLists[] = {
    {"imgbtnL", [](const TdmImages& d) -> const TImageList& { return d.imgbtnL; }, 3, 29, 2},
    {"imgbtnM", [](const TdmImages& d) -> const TImageList& { return d.imgbtnM; }, 40, 29, 2},
    {"imgbtnR", [](const TdmImages& d) -> const TImageList& { return d.imgbtnR; }, 3, 29, 2},
    {"imgbtnL3", [](const TdmImages& d) -> const TImageList& { return d.imgbtnL3; }, 2, 23, 2},
    {"imgbtnM3", [](const TdmImages& d) -> const TImageList& { return d.imgbtnM3; }, 159, 23, 2},
    {"imgbtnR3", [](const TdmImages& d) -> const TImageList& { return d.imgbtnR3; }, 2, 23, 2},
    {"imgbtnA", [](const TdmImages& d) -> const TImageList& { return d.imgbtnA; }, 24, 24, 7},
    {"imgbtnN", [](const TdmImages& d) -> const TImageList& { return d.imgbtnN; }, 36, 36, 12},
    {"imgbtnbkg", [](const TdmImages& d) -> const TImageList& { return d.imgbtnbkg; }, 4, 32, 1},
};

// The buffer holds size times ratio device pixels, and the painter works in logical units. So a 30
// x 30 canvas at ratio 2 is 60 x 60 pixels, and logical (3,2) lands on pixel (6,4). The
// transparent fill lets an unpainted canvas compare equal to a fresh one.
QImage Canvas(QSize size, qreal ratio) {
  QImage image(size * ratio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  return image;
}

TEST(TImageList, ListsHaveTheirSizesAndCountsAtBothResolutions) {
  for (const TListCase& c : kLists) {
    SCOPED_TRACE(c.Name);
    const TImageList& list = c.List(dmImages());
    EXPECT_EQ(list.Width(), c.Width);
    EXPECT_EQ(list.Height(), c.Height);
    ASSERT_EQ(list.Count(), c.Count);
    for (int i = 0; i < c.Count; ++i) {
      EXPECT_EQ(list.Image(i, 1).size(), QSize(c.Width, c.Height));
      EXPECT_EQ(list.Image(i, 1).devicePixelRatio(), 1);
      // At 2x the size is in device pixels: imgbtnM's 40 x 29 becomes 80 x 58.
      EXPECT_EQ(list.Image(i, 2).size(), QSize(2 * c.Width, 2 * c.Height));
      EXPECT_EQ(list.Image(i, 2).devicePixelRatio(), 2);
      EXPECT_EQ(list.Image(i, 1.25).devicePixelRatio(), 2) << "fractional ratios take the 2x image";
    }
  }
}

// The program reads the strips as packed at build time: each image holds
// exactly the pixels of its part of the drawn PNG, at both resolutions.
TEST(TImageList, ImagesHoldThePixelsOfTheDrawnStrips) {
  // The strips are read from the source tree named by this variable; without it the test fails
  // instead of skipping.
  const char* source = std::getenv("WMQPT_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  for (const TListCase& c : kLists) {
    const TImageList& list = c.List(dmImages());
    for (int scale : {1, 2}) {
      SCOPED_TRACE(std::string(c.Name) + " at " + std::to_string(scale) + "x");
      const QString png =
          QString("%1/resources/images/%2%3.png").arg(source, c.Name, scale == 2 ? "@2x" : "");
      // The strip is converted so that the copies are compared in one pixel format.
      const QImage strip = QImage(png).convertToFormat(QImage::Format_ARGB32_Premultiplied);
      ASSERT_FALSE(strip.isNull());
      for (int i = 0; i < c.Count; ++i) {
        // Image i is the i-th slice from the left. For imgbtnA image 3 at 2x, that is 48 x 48
        // pixels starting at x = 144.
        QImage expected = strip.copy(i * c.Width * scale, 0, c.Width * scale, c.Height * scale);
        expected.setDevicePixelRatio(scale);
        EXPECT_EQ(list.Image(i, scale), expected) << "image " << i;
      }
    }
  }
}

TEST(TImageList, PressedButtonImagesDifferFromNormalOnes) {
  for (const TListCase& c : kLists) {
    // Only the two-image lists are normal and pressed pairs.
    if (c.Count != 2) continue;
    SCOPED_TRACE(c.Name);
    const TImageList& list = c.List(dmImages());
    EXPECT_NE(list.Image(0), list.Image(1));
    EXPECT_NE(list.Image(0, 2), list.Image(1, 2));
  }
  // Navigation: image K + 6 is image K pressed.
  for (int k = 0; k < 6; ++k) EXPECT_NE(dmImages().imgbtnN.Image(k), dmImages().imgbtnN.Image(k + 6)) << k;
}

// The middles and the bar background are stretched sideways: every row
// must be one colour so that the stretch adds no seams or blur.
TEST(TImageList, StretchedImagesAreUniformAlongEachRow) {
  const TImageList* lists[] = {&dmImages().imgbtnM, &dmImages().imgbtnM3, &dmImages().imgbtnbkg};
  for (const TImageList* list : lists) {
    for (int i = 0; i < list->Count(); ++i) {
      for (qreal ratio : {1.0, 2.0}) {
        const QImage& image = list->Image(i, ratio);
        for (int y = 0; y < image.height(); ++y) {
          // Each pixel is compared with column 0 of its row, so x starts at 1. ASSERT stops at the
          // first seam, so one bad row does not flood the output.
          for (int x = 1; x < image.width(); ++x) {
            ASSERT_EQ(image.pixel(x, y), image.pixel(0, y))
                << "image " << i << " ratio " << ratio << " at " << x << "," << y;
          }
        }
      }
    }
  }
}

TEST(TImageList, DrawingOnA2xDeviceUsesThe2xImagePixelForPixel) {
  const TImageList& icons = dmImages().imgbtnA;
  for (qreal ratio : {1.0, 2.0}) {
    SCOPED_TRACE(ratio);
    QImage canvas = Canvas(QSize(30, 30), ratio);
    {
      QPainter painter(&canvas);
      icons.Draw(painter, 3, 2, 6);
    }
    // Draw put image 6 at logical (3,2); ox and oy turn that into device pixels. At ratio 2, the
    // 24 x 24 icon must appear unscaled from its 48 x 48 image at pixel (6,4).
    const QImage& source = icons.Image(6, ratio);
    const int ox = 3 * ratio, oy = 2 * ratio;
    for (int y = 0; y < source.height(); ++y) {
      for (int x = 0; x < source.width(); ++x) {
        ASSERT_EQ(canvas.pixel(ox + x, oy + y), source.pixel(x, y)) << x << "," << y;
      }
    }
  }
}

// imgbtnA has 7 images, so index 7 is one past the end and -1 is before the start. Neither may
// paint anything.
TEST(TImageList, IndexOutOfRangeDrawsNothing) {
  QImage canvas = Canvas(QSize(40, 40), 1);
  {
    QPainter painter(&canvas);
    dmImages().imgbtnA.StretchDraw(painter, QRect(0, 0, 40, 40), 7);
    dmImages().imgbtnA.StretchDraw(painter, QRect(0, 0, 40, 40), -1);
  }
  QImage empty = Canvas(QSize(40, 40), 1);
  EXPECT_EQ(canvas, empty);
}

}  // namespace
