// The dialer's side of the link (platform/DialerLink.h): listens on the
// socket, takes dial and cancel requests from programs of its own user,
// replies to each at once and hands the work to the back end; the back
// end's state reports go to the connection that asked for the call.
// Every request and report is logged, one line each, to Log.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "dialer/DialerBackend.h"
#include "platform/DialerLink.h"

class TDialerServer : public QObject {
  Q_OBJECT

 public:
  // Raises Exception when the socket cannot be made.
  TDialerServer(const std::string& path, TDialerBackend& backend, std::FILE* log);
  ~TDialerServer() override;

 private:
  struct TClient {
    int Fd = -1;
    std::unique_ptr<QSocketNotifier> Notifier;
    TDialerFrameReader Reader;
  };

  void Accept();
  void Read(int fd);
  void Handle(int fd, const TDialerFrame& frame);
  void Drop(int fd);
  void Send(int fd, const TDialerFrame& frame);
  void Log(const std::string& line);

  std::string path_;
  TDialerBackend& backend_;
  std::FILE* log_;
  int listen_ = -1;
  std::unique_ptr<QSocketNotifier> acceptNotifier_;
  std::map<int, std::unique_ptr<TClient>> clients_;
  int caller_ = -1;          // the connection whose call is under way
  uint64_t callSerial_ = 0;  // which call a report belongs to
};
