#include "forms/uGlyphWarmer.h"

#include <QEvent>
#include <QPainter>
#include <QWidget>

namespace {
// Wide enough for a row of the board, so that no glyph falls outside.
constexpr int kImageWidth = 640;
constexpr int kImageHeight = 24;
}  // namespace

TGlyphWarmer::TGlyphWarmer(QWidget& watched, QFont font, std::function<QStringList()> source, QObject* parent)
    : QObject(parent), font_(std::move(font)), source_(std::move(source)) {
  timer_.setInterval(0);
  connect(&timer_, &QTimer::timeout, this, [this] { Step(); });
  watched.installEventFilter(this);
}

bool TGlyphWarmer::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Paint && !started_) {
    started_ = true;
    watched->removeEventFilter(this);
    // The raster engine's glyph cache is the font engine's, whatever the
    // device: an image will do, of the window's density and resolution, so
    // that the font engine's size and transform match.
    // (Only the window given to the constructor is watched.)
    const auto* window = static_cast<const QWidget*>(watched);
    image_ = QImage(kImageWidth, kImageHeight, QImage::Format_ARGB32_Premultiplied);
    image_.setDevicePixelRatio(window->devicePixelRatioF());
    image_.setDotsPerMeterX(qRound(window->logicalDpiX() / 0.0254));
    image_.setDotsPerMeterY(qRound(window->logicalDpiY() / 0.0254));
    // Well after this paint has been flushed and whatever waits for it has
    // run; then a step whenever the thread is free.
    QTimer::singleShot(kFirstStepDelayMs, this, [this] { timer_.start(); });
  }
  return QObject::eventFilter(watched, event);
}

void TGlyphWarmer::Step() {
  if (source_) {
    texts_ = source_();
    source_ = nullptr;
  }
  if (next_ < texts_.size()) {
    QPainter painter(&image_);
    painter.setFont(font_);
    for (int i = 0; i < kTextsPerStep && next_ < texts_.size(); ++i, ++next_)
      painter.drawText(QPointF(0, kImageHeight - 4), texts_[next_]);
  }
  if (next_ >= texts_.size()) {
    timer_.stop();
    done_ = true;
    texts_.clear();
    image_ = QImage();
  }
}
