#include "forms/uImages.h"

#include <QPainter>
#include <QRectF>
#include <QResource>
#include <QTransform>
#include <QtEndian>
#include <algorithm>
#include <cmath>

#include "zrbase/ZRSysUtils.h"

namespace {

// Reads a packed strip (resources/PackImages: "WQIM", width, height, then
// premultiplied RGBA rows) without Qt's image readers.
QImage ReadPacked(const QString& path) {
  QResource resource(path);
  const QByteArray data = resource.isValid() ? resource.uncompressedData() : QByteArray();
  constexpr qsizetype kHeader = 12;
  if (data.size() < kHeader || !data.startsWith("WQIM")) return {};
  const auto* p = reinterpret_cast<const uchar*>(data.constData());
  const auto w = qFromLittleEndian<quint32>(p + 4), h = qFromLittleEndian<quint32>(p + 8);
  if (w == 0 || h == 0 || w > 4096 || h > 4096 || data.size() != kHeader + qsizetype(w) * h * 4) return {};
  return QImage(p + kHeader, int(w), int(h), int(w) * 4, QImage::Format_RGBA8888_Premultiplied)
      .convertToFormat(QImage::Format_ARGB32_Premultiplied);  // a copy of its own, in the painter's format
}

// Cuts a strip into Count images of W x H device pixels.
std::vector<QImage> LoadStrip(const QString& path, int w, int h, int count, int scale) {
  const QImage strip = ReadPacked(path);
  if (strip.isNull() || strip.width() != w * count * scale || strip.height() != h * scale) {
    throw Exception(Utf8ToGbk("按钮图像无效: " + path.toStdString()));
  }
  std::vector<QImage> images;
  images.reserve(count);
  for (int i = 0; i < count; ++i) {
    QImage image = strip.copy(i * w * scale, 0, w * scale, h * scale);
    image.setDevicePixelRatio(scale);
    images.push_back(image);
  }
  return images;
}

}  // namespace

TImageList::TImageList(const QString& name, int width, int height, int count)
    : name_(name),
      width_(width),
      height_(height),
      images1x_(LoadStrip(":/images/" + name + ".rgba", width, height, count, 1)) {}

const std::vector<QImage>& TImageList::Images2x() const {
  std::call_once(loaded2x_, [this] {
    images2x_ = LoadStrip(":/images/" + name_ + "@2x.rgba", width_, height_, Count(), 2);
  });
  return images2x_;
}

const QImage& TImageList::Image(int index, qreal devicePixelRatio) const {
  return devicePixelRatio > 1 ? Images2x().at(index) : images1x_.at(index);
}

void TImageList::Draw(QPainter& painter, int x, int y, int index) const {
  StretchDraw(painter, QRect(x, y, width_, height_), index);
}

void TImageList::StretchDraw(QPainter& painter, const QRect& target, int index) const {
  if (index < 0 || index >= Count() || target.isEmpty()) return;
  // Device pixels per logical pixel: the device's pixel ratio (also when a
  // widget is rendered into an image of another ratio) and any scaling of
  // the painter.
  const QTransform toDevice = painter.deviceTransform();
  const qreal ratio = std::max(std::abs(toDevice.m11()), std::abs(toDevice.m22()));
  const QImage& image = Image(index, ratio);
  // Filtering only where the image is really scaled: at its own size it is
  // copied pixel for pixel, which a filter would blur at the image's edges.
  // The source rectangle counts the image's own (device) pixels.
  const bool ownSize = QSizeF(target.size()) * ratio == QSizeF(image.size());
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform, !ownSize);
  painter.drawImage(QRectF(target), image, QRectF(image.rect()));
  painter.restore();
}

TdmImages::TdmImages()
    : imgbtnL("imgbtnL", 3, 29, 2),
      imgbtnM("imgbtnM", 40, 29, 2),
      imgbtnR("imgbtnR", 3, 29, 2),
      imgbtnL3("imgbtnL3", 2, 23, 2),
      imgbtnM3("imgbtnM3", 159, 23, 2),
      imgbtnR3("imgbtnR3", 2, 23, 2),
      imgbtnA("imgbtnA", 24, 24, 7),
      imgbtnN("imgbtnN", 36, 36, 12),
      imgbtnbkg("imgbtnbkg", 4, 32, 1) {}

const TdmImages& dmImages() {
  static const TdmImages images;
  return images;
}
