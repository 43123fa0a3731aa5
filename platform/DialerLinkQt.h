// The dialer link for a window: the state reports of the companion dialer
// arrive as signals on the thread that owns the object (the GUI thread),
// through a readiness watch on the link's connection.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>
#include <string>

#include "platform/DialerLink.h"

class TDialerLinkQt : public QObject {
  Q_OBJECT

 public:
  explicit TDialerLinkQt(std::string path = DialerSocketPath(), int timeoutMs = kDialerTimeoutMs,
                         QObject* parent = nullptr);
  ~TDialerLinkQt() override;

  // As TDialerLink::Dial; reports that came with the reply are delivered
  // from the event loop afterwards, never from inside this call.
  TDialResult Dial(const std::string& numberUtf8);
  // As TDialerLink::Cancel.
  bool Cancel();

 signals:
  // A state report of the dialer (the codes of services/uCall.h).
  void StateReport(int state);
  // The dialer closed the connection.
  void DialerClosed();

 private:
  void Watch();
  void DropWatch();
  void Deliver();

  TDialerLink link_;
  std::unique_ptr<QSocketNotifier> notifier_;
};
