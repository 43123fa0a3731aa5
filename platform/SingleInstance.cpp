#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "zrbase/ZRSysUtils.h"

namespace {

// The activation request and its acknowledgement: one byte each way.
constexpr char kActivate = 'A';
constexpr char kAcknowledge = 'K';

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

}  // namespace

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

void TSingleInstance::SetOnActivate(std::function<void()> onActivate) {
  std::lock_guard lock(mutex_);
  onActivate_ = std::move(onActivate);
}

bool TSingleInstance::Acquire() {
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
    if (Activate()) return false;
  }
  // The name stays taken by someone who does not answer: another instance
  // is there all the same.
  return false;
}

bool TSingleInstance::Activate() {
  sockaddr_un addr;
  socklen_t len = AbstractAddress(name_, addr);
  int fd = NewSocket();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return false;
  }
  char b = kActivate;
  if (::send(fd, &b, 1, MSG_NOSIGNAL) == 1 && WaitReadable(fd, kActivateWaitMs)) (void)!::read(fd, &b, 1);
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
  if (!WaitReadable(client, 1000) || ::read(client, &b, 1) != 1 || b != kActivate) return;
  std::function<void()> onActivate;
  {
    std::lock_guard lock(mutex_);
    onActivate = onActivate_;
  }
  if (onActivate) {
    try {
      onActivate();
    } catch (...) {
      // The running instance is not affected by a failing activation.
    }
  }
  b = kAcknowledge;
  (void)::send(client, &b, 1, MSG_NOSIGNAL);
}
