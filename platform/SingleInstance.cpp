#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "zrbase/ZRSysUtils.h"

namespace {

// The activation request: one byte, then the launcher's activation token
// (its length in one byte, then its bytes; length 0: none). The
// acknowledgement: one byte.
constexpr char kActivate = 'A';
constexpr char kAcknowledge = 'K';

// Reads exactly Size bytes, each wait bounded by TimeoutMs.
bool ReadFull(int fd, char* data, size_t size, int timeoutMs);

socklen_t AbstractAddress(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // sun_path[0] = 0 puts the name in the abstract namespace; the length
  // passed says where it ends (no terminating zero).
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

int NewSocket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Exception(std::string("single instance: socket: ") + std::strerror(errno));
  return fd;
}

// Waits until Fd is readable or the time is up; false on time-out or error.
bool WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool ReadFull(int fd, char* data, size_t size, int timeoutMs) {
  while (size > 0) {
    if (!WaitReadable(fd, timeoutMs)) return false;
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string TSingleInstance::LaunchToken() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(name);
    if (value && *value && std::strlen(value) <= kMaxTokenBytes) return value;
  }
  return {};
}

TSingleInstance::TSingleInstance(std::string name) : name_(std::move(name)) {
  if (name_.empty() || name_.size() > 100) throw Exception("single instance: bad name");
}

TSingleInstance::~TSingleInstance() {
  if (thread_.joinable()) {
    char b = 0;
    (void)!::write(stopPipe_[1], &b, 1);
    thread_.join();
  }
  for (int fd : {listenFd_, stopPipe_[0], stopPipe_[1]})
    if (fd >= 0) ::close(fd);
}

void TSingleInstance::SetOnActivate(std::function<void(const std::string&)> onActivate) {
  std::lock_guard lock(mutex_);
  onActivate_ = std::move(onActivate);
}

bool TSingleInstance::Acquire(const std::string& token) {
  if (Owner()) return true;
  sockaddr_un addr;
  socklen_t len = AbstractAddress(name_, addr);
  // A holder that is just ending may refuse the connection after its name
  // was seen taken; then the name is free again and the bind is retried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = NewSocket();
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      if (::listen(fd, 8) != 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        int err = errno;
        ::close(fd);
        throw Exception(std::string("single instance: listen: ") + std::strerror(err));
      }
      listenFd_ = fd;
      thread_ = std::thread([this] { Listen(); });
      return true;
    }
    int err = errno;
    ::close(fd);
    if (err != EADDRINUSE) throw Exception(std::string("single instance: bind: ") + std::strerror(err));
    if (Activate(token)) return false;
  }
  // The name stays taken by someone who does not answer: another instance
  // is there all the same.
  return false;
}

bool TSingleInstance::Activate(const std::string& token) {
  sockaddr_un addr;
  socklen_t len = AbstractAddress(name_, addr);
  int fd = NewSocket();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return false;
  }
  std::string request(1, kActivate);
  const std::string sent = token.size() <= kMaxTokenBytes ? token : std::string();
  request += static_cast<char>(sent.size());
  request += sent;
  char b = 0;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
      WaitReadable(fd, kActivateWaitMs))
    (void)!::read(fd, &b, 1);
  ::close(fd);
  return true;
}

void TSingleInstance::Listen() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & (POLLIN | POLLHUP | POLLERR))) return;
    if (!(p[0].revents & POLLIN)) continue;
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    Serve(client);
    ::close(client);
  }
}

void TSingleInstance::Serve(int client) {
  // A peer that connects and says nothing does not hold the listener up long.
  char b = 0;
  if (!ReadFull(client, &b, 1, 1000) || b != kActivate) return;
  // The token; a request without one (the peer sent the request byte only)
  // still activates.
  std::string token;
  unsigned char size = 0;
  if (ReadFull(client, reinterpret_cast<char*>(&size), 1, 1000) && size > 0) {
    token.resize(size);
    if (!ReadFull(client, token.data(), size, 1000)) token.clear();
  }
  std::function<void(const std::string&)> onActivate;
  {
    std::lock_guard lock(mutex_);
    onActivate = onActivate_;
  }
  if (onActivate) {
    try {
      onActivate(token);
    } catch (...) {
      // The running instance is not affected by a failing activation.
    }
  }
  b = kAcknowledge;
  (void)::send(client, &b, 1, MSG_NOSIGNAL);
}
