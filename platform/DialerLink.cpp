/*
 * Talks to a dialer over a Unix stream socket, using frames of three little-endian 32-bit words
 * (message, parameter, data length) followed by the data. TDialerFrameReader rebuilds frames from
 * chunks of any size. TDialerLink owns one client connection: Pump drains the socket through the
 * reader into pending_, and Dial, Cancel and ReadReports take replies and state reports from that
 * queue. ListenDialerSocket opens the listening end. The client accepts a connection only when
 * DialerPeerIsSameUser holds.
 */
#include "platform/DialerLink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "zrbase/ZRSysUtils.h"

namespace {

constexpr size_t kHeaderBytes = 12;

void PutU32(std::string& out, uint32_t v) {
  // Writes the low byte first, so 0x01020304 goes out as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  // Reads from the last byte down, which undoes PutU32.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // A path that would fill sun_path leaves no room for the terminating zero and is refused.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

std::string DialerSocketPath() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  // An unset or relative runtime folder gives an empty path. Connect then returns false for it,
  // and ListenDialerSocket throws.
  if (!dir || dir[0] != '/') return {};
  std::string path(dir);
  if (path.back() != '/') path += '/';
  return path + kDialerClassName;
}

std::string EncodeDialerFrame(const TDialerFrame& frame) {
  std::string out;
  out.reserve(kHeaderBytes + frame.Data.size());
  PutU32(out, frame.Message);
  PutU32(out, frame.Param);
  PutU32(out, static_cast<uint32_t>(frame.Data.size()));
  out += frame.Data;
  return out;
}

std::string DialRequestData(std::string_view numberUtf8) {
  const std::u16string units = Utf8ToUtf16(numberUtf8);
  // The limit counts UTF-16 units, not bytes.
  if (units.empty() || units.size() > kMaxDialNumber) return {};
  std::string data;
  for (char16_t u : units) {
    data += static_cast<char>(u & 0xFF);
    data += static_cast<char>(u >> 8);
  }
  // A zero unit ends the data, and DialRequestNumber requires it: "12" gives 31 00 32 00 00 00.
  data.append(2, '\0');
  return data;
}

bool DialRequestNumber(std::string_view data, std::string& numberUtf8) {
  // The data must hold at least one unit plus the terminator. data.size()/2-1 is the unit count
  // without the terminator.
  if (data.size() < 4 || data.size() % 2 != 0 || data.size() / 2 - 1 > kMaxDialNumber) return false;
  std::u16string units;
  for (size_t i = 0; i + 1 < data.size(); i += 2)
    units += static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                   (static_cast<unsigned char>(data[i + 1]) << 8));
  if (units.back() != 0) return false;
  units.pop_back();
  // Only the last unit may be zero.
  if (units.find(u'\0') != std::u16string::npos) return false;
  numberUtf8 = Utf16ToUtf8(units);
  return true;
}

void TDialerFrameReader::Append(std::string_view bytes) {
  if (broken_) return;
  // Consumed bytes are dropped only when all of them were consumed, so a partial frame keeps its
  // place at pos_.
  if (pos_ > 0 && pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
  buffer_.append(bytes);
}

bool TDialerFrameReader::Next(TDialerFrame& frame) {
  if (broken_ || buffer_.size() - pos_ < kHeaderBytes) return false;
  const char* p = buffer_.data() + pos_;
  const uint32_t length = GetU32(p + 8);
  // The length is checked before waiting for the data. An oversized header marks the stream broken
  // for good, and after that Append and Next do nothing.
  if (length > kMaxDialerData) {
    broken_ = true;
    buffer_.clear();
    pos_ = 0;
    return false;
  }
  // A header that declares 20 bytes waits until 32 bytes follow pos_.
  if (buffer_.size() - pos_ < kHeaderBytes + length) return false;
  frame.Message = GetU32(p);
  frame.Param = GetU32(p + 4);
  frame.Data.assign(p + kHeaderBytes, length);
  pos_ += kHeaderBytes + length;
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
  return true;
}

bool DialerPeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

int ListenDialerSocket(const std::string& path) {
  sockaddr_un addr;
  if (!FillAddress(path, addr)) throw Exception("dialer: bad socket path: " + path);
  struct stat st {};
  // lstat judges a symbolic link as itself. A leftover socket is removed so that bind can succeed,
  // and any other kind of file is refused.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw Exception("dialer: not a socket: " + path);
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw Exception(std::string("dialer: socket: ") + std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    const int err = errno;
    ::close(fd);
    throw Exception("dialer: cannot listen on " + path + ": " + std::strerror(err));
  }
  ::chmod(path.c_str(), 0600);
  return fd;
}

// ------------------------------------------------------------- the link

TDialerLink::TDialerLink(std::string path, int timeoutMs) : path_(std::move(path)), timeoutMs_(timeoutMs) {}

TDialerLink::~TDialerLink() {
  Close();
}

void TDialerLink::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  reader_ = TDialerFrameReader();
}

bool TDialerLink::Connect() {
  if (fd_ >= 0) return true;
  sockaddr_un addr;
  if (!FillAddress(path_, addr)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // A Unix connect to a listener completes at once or fails at once
  // (EAGAIN: its backlog is full, which counts as no dialer).
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !DialerPeerIsSameUser(fd)) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  closedPending_ = false;
  return true;
}

bool TDialerLink::SendAll(const std::string& bytes) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      const int left = MsLeft(deadline);
      // The deadline covers the whole frame, not each send. A poll that times out loops back to
      // one more send, and once no time is left the send fails.
      if (left > 0 && ::poll(&p, 1, left) >= 0) continue;
    }
    return false;
  }
  return true;
}

bool TDialerLink::Pump(int timeoutMs) {
  if (fd_ < 0) return false;
  if (timeoutMs > 0) {
    pollfd p{fd_, POLLIN, 0};
    // A poll error other than EINTR returns true without reading and leaves the connection open.
    if (::poll(&p, 1, timeoutMs) < 0 && errno != EINTR) return true;
  }
  char buf[512];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      reader_.Append(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // End of the stream or an error: parse what came, then close.
    TDialerFrame frame;
    while (reader_.Next(frame)) pending_.push_back(std::move(frame));
    // Close resets the reader but not pending_, so the frames parsed just above still hold a reply
    // sent right before the end. closedPending_ is set after Close, which does not touch it.
    Close();
    closedPending_ = true;
    return false;
  }
  TDialerFrame frame;
  while (reader_.Next(frame)) pending_.push_back(std::move(frame));
  // A broken reader cannot resynchronise, so the connection is dropped and the close is reported.
  if (reader_.Broken()) {
    Close();
    closedPending_ = true;
    return false;
  }
  return true;
}

bool TDialerLink::AwaitReply(uint32_t message) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
  for (;;) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      // A reply carries the request's message with kDialerReplyFlag set. The first match is
      // consumed, and other frames stay for ReadReports.
      if (it->Message == (message | kDialerReplyFlag)) {
        pending_.erase(it);
        return true;
      }
    }
    // A connection that ended after the reply still delivered it: the
    // frames it brought are looked at before giving up.
    const int left = MsLeft(deadline);
    if (fd_ < 0 || left <= 0) return false;
    Pump(left);
  }
}

TDialResult TDialerLink::Dial(std::string_view numberUtf8) {
  const std::string data = DialRequestData(numberUtf8);
  if (data.empty()) return TDialResult::TooLong;
  // A connection the dialer closed since the last call is opened anew.
  if (fd_ >= 0) Pump(0);
  // The Pump(0) above reads without waiting. If it found the dialer closed, fd_ is -1 and Connect
  // opens a fresh connection.
  if (!Connect()) return TDialResult::NoDialer;
  if (!SendAll(EncodeDialerFrame({kDialerCopyData, kDialDataCode, data})) || !AwaitReply(kDialerCopyData)) {
    // A dialer that did not take the number in time: its late answers
    // must not be taken for those of the next request.
    Close();
    pending_.clear();
    closedPending_ = false;
    return TDialResult::NoAnswer;
  }
  return TDialResult::Delivered;
}

bool TDialerLink::Cancel() {
  if (fd_ < 0) return false;
  // On failure the connection is closed, but pending_ and closedPending_ are kept, unlike in Dial.
  if (SendAll(EncodeDialerFrame({kDialerCancel, 0, {}})) && AwaitReply(kDialerCancel)) return true;
  Close();
  return false;
}

TDialerLink::TReports TDialerLink::ReadReports() {
  if (fd_ >= 0) Pump(0);
  TReports reports;
  // Only state frames become reports. Any other frame, such as an unmatched reply, is discarded
  // here.
  for (const TDialerFrame& f : pending_)
    if (f.Message == kDialerState) reports.States.push_back(static_cast<int32_t>(f.Param));
  pending_.clear();
  // Each close is reported once.
  reports.Closed = closedPending_;
  closedPending_ = false;
  return reports;
}
