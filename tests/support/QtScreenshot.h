// Rendering widgets to images for GUI tests: at a chosen device pixel ratio
// (2 shows what a high-density screen gets), and saved as PNG under the
// build folder's screenshots/ for review.
#pragma once

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QWidget>

namespace testsupport {

// The widget and its visible children as a premultiplied ARGB image of
// size x Ratio device pixels. Without Background only what the widget and
// its children paint themselves is drawn; the rest stays transparent.
inline QImage RenderWidget(QWidget& widget, qreal ratio = 1, bool background = true) {
  QImage image(widget.size() * ratio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  QWidget::RenderFlags flags = QWidget::DrawChildren;
  if (background) flags |= QWidget::DrawWindowBackground;
  widget.render(&image, QPoint(), QRegion(), flags);
  return image;
}

// Saves RenderWidget(Widget, Ratio) as SCREENSHOT_DIR/Name.png and returns
// the file's path (empty when it could not be written).
inline QString SaveScreenshot(QWidget& widget, const QString& name, qreal ratio = 1) {
#ifdef WMQPT_SCREENSHOT_DIR
  const QString dir = QStringLiteral(WMQPT_SCREENSHOT_DIR);
#else
  const QString dir = QDir::tempPath();
#endif
  QDir().mkpath(dir);
  const QString path = dir + "/" + name + ".png";
  return RenderWidget(widget, ratio).save(path, "PNG") ? path : QString();
}

}  // namespace testsupport
