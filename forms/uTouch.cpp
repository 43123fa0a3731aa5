#include "forms/uTouch.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventPoint>
#include <QMouseEvent>
#include <QPointer>
#include <QPointingDevice>
#include <QStyleHints>
#include <QTouchEvent>
#include <QWidget>
#include <QWindow>

namespace {

// The widget window behind a QWindow; null for other windows.
QWidget* WidgetOf(const QWindow* window) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->windowHandle() == window) return w;
  return nullptr;
}

// What a click gives the control under the pointer: the focus, when it or
// a parent takes the focus by clicking.
void FocusAsClicked(QWidget* target) {
  for (QWidget* w = target; w; w = w->parentWidget()) {
    QWidget* proxy = w;
    while (proxy->focusProxy()) proxy = proxy->focusProxy();
    if (w->isEnabled() && (proxy->focusPolicy() & Qt::ClickFocus)) {
      w->setFocus(Qt::MouseFocusReason);
      return;
    }
    if (w->isWindow()) return;
  }
}

class TTouchTaps : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* receiver, QEvent* event) override {
    switch (event->type()) {
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd:
      case QEvent::TouchCancel:
        break;
      default:
        return false;
    }
    if (!receiver->isWindowType()) return false;
    auto* touch = static_cast<QTouchEvent*>(event);
    timestamp_ = touch->timestamp();
    if (touch->device() && touch->device()->type() == QInputDevice::DeviceType::TouchPad) return false;
    auto* window = static_cast<QWindow*>(receiver);

    if (event->type() == QEvent::TouchCancel) {
      if (window == window_) Release(QPointF(-1e6, -1e6), QPointF(-1e6, -1e6));
      window_ = nullptr;
      return false;
    }
    if (event->type() == QEvent::TouchBegin) {
      if (touch->points().isEmpty()) return false;
      // The window's widgets first: one that takes touch events itself
      // accepts the sequence and keeps it.
      event->setAccepted(false);
      static_cast<QObject*>(window)->event(event);
      if (event->isAccepted()) {
        window_ = nullptr;
        return true;
      }
      QWidget* top = WidgetOf(window);
      if (!top) return false;
      const QEventPoint& first = touch->points().first();
      QWidget* target = top->childAt(first.position().toPoint());
      window_ = window;
      id_ = first.id();
      device_ = touch->pointingDevice();
      FocusAsClicked(target ? target : top);
      Press(first.position(), first.globalPosition());
      event->accept();
      return true;
    }
    if (window != window_) return false;
    for (const QEventPoint& p : touch->points()) {
      if (p.id() != id_) continue;
      if (p.state() == QEventPoint::Released) {
        Release(p.position(), p.globalPosition());
        window_ = nullptr;
      } else if (p.state() == QEventPoint::Updated) {
        Send(QEvent::MouseMove, p.position(), p.globalPosition(), Qt::NoButton, Qt::LeftButton);
      }
    }
    event->accept();
    return true;
  }

 private:
  void Send(QEvent::Type type, QPointF local, QPointF global, Qt::MouseButton button, Qt::MouseButtons buttons) {
    if (!window_) return;
    QMouseEvent mouse(type, local, local, global, button, buttons, Qt::NoModifier,
                      device_ ? device_.data() : QPointingDevice::primaryPointingDevice());
    // The finger's time (a flick's speed is measured with it).
    mouse.setTimestamp(timestamp_);
    QCoreApplication::sendEvent(window_, &mouse);
  }

  void Press(QPointF local, QPointF global) {
    // Two taps close together in place and time make a double click.
    const QStyleHints* hints = QGuiApplication::styleHints();
    const qint64 now = clock_.isValid() ? clock_.elapsed() : 0;
    const bool twice = clock_.isValid() && lastWindow_ == window_ &&
                       now - lastPress_ < hints->mouseDoubleClickInterval() &&
                       (global - lastGlobal_).manhattanLength() <= hints->mouseDoubleClickDistance();
    if (!clock_.isValid()) clock_.start();
    lastWindow_ = window_;
    lastGlobal_ = global;
    lastPress_ = twice ? -hints->mouseDoubleClickInterval() : clock_.elapsed();
    Send(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton);
    if (twice) Send(QEvent::MouseButtonDblClick, local, global, Qt::LeftButton, Qt::LeftButton);
  }

  void Release(QPointF local, QPointF global) {
    Send(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton);
  }

  QPointer<QWindow> window_;  // the window of the finger being followed
  quint64 timestamp_ = 0;     // of the touch event being translated
  int id_ = -1;
  QPointer<const QPointingDevice> device_;
  // The last press, for double clicks.
  QElapsedTimer clock_;
  QPointer<QWindow> lastWindow_;
  QPointF lastGlobal_;
  qint64 lastPress_ = 0;
};

}  // namespace

void InstallTouchTaps() {
  static bool done = false;
  if (done || !qApp) return;
  done = true;
  qApp->installEventFilter(new TTouchTaps(qApp));
}
