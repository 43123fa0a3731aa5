/*
 * Serves the dialer socket on the event loop. Accept gives each connection of the same user a
 * notifier. Read drains that connection into its frame reader, and Handle answers each whole frame
 * at once and forwards it to the back end. caller_ and callSerial_ tie the back end's reports to
 * the latest call, and Drop closes a connection and hangs up its call.
 */
#include "dialer/DialerServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

TDialerServer::TDialerServer(const std::string& path, TDialerBackend& backend, std::FILE* log)
    : path_(path), backend_(backend), log_(log) {
  listen_ = ListenDialerSocket(path);
  acceptNotifier_ = std::make_unique<QSocketNotifier>(listen_, QSocketNotifier::Read);
  connect(acceptNotifier_.get(), &QSocketNotifier::activated, this, &TDialerServer::Accept);
}

TDialerServer::~TDialerServer() {
  acceptNotifier_.reset();
  for (auto& [fd, client] : clients_) {
    client->Notifier.reset();
    ::close(fd);
  }
  if (listen_ >= 0) {
    ::close(listen_);
    ::unlink(path_.c_str());
  }
}

void TDialerServer::Log(const std::string& line) {
  if (!log_) return;
  std::fprintf(log_, "%s\n", line.c_str());
  std::fflush(log_);
}

void TDialerServer::Accept() {
  for (;;) {
    // This loops until accept4 fails, taking every connection that is pending at this
    // notification.
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    if (!DialerPeerIsSameUser(fd)) {
      Log("refused a connection of another user");
      ::close(fd);
      continue;
    }
    auto client = std::make_unique<TClient>();
    client->Fd = fd;
    client->Notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(client->Notifier.get(), &QSocketNotifier::activated, this, [this, fd] { Read(fd); });
    clients_[fd] = std::move(client);
  }
}

void TDialerServer::Read(int fd) {
  auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  TClient& client = *it->second;
  char buf[512];
  bool ended = false;
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      client.Reader.Append(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes (the peer closed) or any error other than "no data now" ends the connection;
    // EAGAIN only means the socket is drained.
    ended = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    break;
  }
  TDialerFrame frame;
  while (clients_.count(fd) && client.Reader.Next(frame)) Handle(fd, frame);
  if (!clients_.count(fd)) return;
  if (client.Reader.Broken()) {
    Log("dropped a connection that broke the framing");
    ended = true;
  }
  if (ended) Drop(fd);
}

void TDialerServer::Handle(int fd, const TDialerFrame& frame) {
  if (frame.Message == kDialerCopyData) {
    std::string number;
    if (frame.Param != kDialDataCode || !DialRequestNumber(frame.Data, number)) {
      Log("refused a malformed dial request");
      Send(fd, {kDialerCopyData | kDialerReplyFlag, 0, {}});
      return;
    }
    Log("dial " + number);
    Send(fd, {kDialerCopyData | kDialerReplyFlag, 1, {}});
    caller_ = fd;
    // Each dial gets a new serial, so a report from an earlier call is discarded after a later
    // dial, a cancel or a drop.
    const uint64_t serial = ++callSerial_;
    backend_.Dial(number, [this, serial](int32_t state) {
      if (serial != callSerial_ || caller_ < 0) return;
      Log("state " + std::to_string(state));
      Send(caller_, {kDialerState, static_cast<uint32_t>(state), {}});
    });
  } else if (frame.Message == kDialerCancel) {
    Log("cancel");
    backend_.Cancel();
    ++callSerial_;
    Send(fd, {kDialerCancel | kDialerReplyFlag, 1, {}});
  } else {
    Log("ignored message " + std::to_string(frame.Message));
  }
}

void TDialerServer::Send(int fd, const TDialerFrame& frame) {
  const std::string bytes = EncodeDialerFrame(frame);
  // Frames are small; a peer that does not read is dropped, not waited for.
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
      static_cast<ssize_t>(bytes.size()))
    QTimer::singleShot(0, this, [this, fd] { Drop(fd); });
}

void TDialerServer::Drop(int fd) {
  auto it = clients_.find(fd);
  if (it == clients_.end()) return;
  it->second->Notifier->setEnabled(false);
  // The notifier is deleted later, not now, because Drop can run inside that notifier's own
  // activated signal.
  it->second->Notifier.release()->deleteLater();
  ::close(fd);
  clients_.erase(it);
  if (caller_ == fd) {
    // The program that asked for the call is gone: hang it up.
    caller_ = -1;
    ++callSerial_;
    backend_.Cancel();
  }
}
