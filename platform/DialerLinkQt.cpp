#include "platform/DialerLinkQt.h"

#include <QMetaObject>

TDialerLinkQt::TDialerLinkQt(std::string path, int timeoutMs, QObject* parent)
    : QObject(parent), link_(std::move(path), timeoutMs) {}

TDialerLinkQt::~TDialerLinkQt() {
  notifier_.reset();  // before the link closes its descriptor
}

void TDialerLinkQt::DropWatch() {
  // The watch may be the sender of the signal being handled: it is
  // disabled now and deleted by the event loop.
  if (!notifier_) return;
  notifier_->setEnabled(false);
  notifier_.release()->deleteLater();
}

TDialResult TDialerLinkQt::Dial(const std::string& numberUtf8) {
  DropWatch();
  const TDialResult result = link_.Dial(numberUtf8);
  Watch();
  // Reports read while waiting for the reply go out once the caller is done.
  QMetaObject::invokeMethod(this, &TDialerLinkQt::Deliver, Qt::QueuedConnection);
  return result;
}

bool TDialerLinkQt::Cancel() {
  DropWatch();
  const bool ok = link_.Cancel();
  Watch();
  return ok;
}

void TDialerLinkQt::Watch() {
  if (notifier_ && notifier_->socket() == link_.Fd()) {
    notifier_->setEnabled(true);
    return;
  }
  DropWatch();
  if (link_.Fd() < 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(link_.Fd(), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &TDialerLinkQt::Deliver);
}

void TDialerLinkQt::Deliver() {
  if (notifier_) notifier_->setEnabled(false);
  const TDialerLink::TReports reports = link_.ReadReports();
  Watch();
  for (int32_t state : reports.States) emit StateReport(state);
  if (reports.Closed) emit DialerClosed();
}
