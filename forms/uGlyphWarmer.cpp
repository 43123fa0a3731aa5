#include "forms/uGlyphWarmer.h"

#include <QEvent>
#include <QImage>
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
    if (auto* widget = qobject_cast<QWidget*>(watched)) {
      ratio_ = widget->devicePixelRatioF();
      dpiX_ = widget->logicalDpiX();
      dpiY_ = widget->logicalDpiY();
    }
    watched->removeEventFilter(this);
    // Well after this paint has been flushed and whatever waits for it
    // has run; then a step whenever the thread is free.
    timer_.start(kFirstStepDelayMs);
  }
  return QObject::eventFilter(watched, event);
}

void TGlyphWarmer::Step() {
  if (next_ == 0 && texts_.isEmpty()) {
    texts_ = source_ ? source_() : QStringList();
    source_ = nullptr;
  }
  if (next_ < texts_.size()) {
    // The raster engine's glyph cache is the font engine's, whatever the
    // device: a small image in the windows' own pixel format will do.
    // Its density and resolution are the window's, so that the font
    // engine's size and transform match.
    QImage image(kImageWidth, kImageHeight, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio_);
    image.setDotsPerMeterX(qRound(dpiX_ / 0.0254));
    image.setDotsPerMeterY(qRound(dpiY_ / 0.0254));
    QPainter painter(&image);
    painter.setFont(font_);
    for (int i = 0; i < kTextsPerStep && next_ < texts_.size(); ++i, ++next_)
      painter.drawText(QPointF(0, kImageHeight - 4), texts_[next_]);
  }
  timer_.setInterval(0);
  if (next_ >= texts_.size()) {
    timer_.stop();
    done_ = true;
    texts_.clear();
  }
}
