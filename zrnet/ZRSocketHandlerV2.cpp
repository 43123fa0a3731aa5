/*
 * Implements each entity operation with POSIX IPv4 sockets, and holds the process-wide slot that
 * names the current entity. Each call maps the system's result to the entity's conventions:
 * Booleans for ok, -1 counts with errno left for GetLastError, and kRecvWouldWait for a receive
 * that would block. Calls interrupted by a signal are repeated, and poll waits resume with the
 * time that is left. Connect turns the socket non-blocking only for its own bounded wait.
 */
#include "zrnet/ZRSocketHandlerV2.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "zrbase/ZRTick.h"

namespace {

// emptyIsAny tells Bind, where an empty text means any local address, from Connect, where an empty
// text goes to inet_addr.
bool MakeAddress(const std::string& addr, uint16_t port, bool emptyIsAny, sockaddr_in& sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // inet_addr: dotted text only, never a name lookup (a bad text gives
  // 255.255.255.255, which the call then refuses or reaches as broadcast).
  sa.sin_addr.s_addr = (emptyIsAny && addr.empty()) ? htonl(INADDR_ANY) : inet_addr(addr.c_str());
  return true;
}

bool SetIntOption(TSocket handle, int level, int option, int value) {
  return setsockopt(handle, level, option, &value, sizeof value) == 0;
}

// A limit of 0 or below leaves the timeval zero, which the system reads as no time-out; 2500 ms
// gives 2 s and 500000 us.
bool SetTimeOption(TSocket handle, int option, int32_t ms) {
  timeval tv{};
  if (ms > 0) {
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
  }
  return setsockopt(handle, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// poll() that resumes after a signal with the time that is left; TimeoutMs
// -1 waits without limit.
int PollRetrying(pollfd* fds, nfds_t count, int32_t timeoutMs) {
  // Example: with a limit of 1000, a signal after 400 ms makes the next poll wait 600; once the
  // time spent reaches the limit, it polls with 0 for one last look.
  const uint32_t start = GetTickCount();
  int32_t wait = timeoutMs;
  for (;;) {
    int r = poll(fds, count, wait);
    if (r >= 0 || errno != EINTR) return r;
    if (timeoutMs >= 0) {
      uint32_t spent = TickDiff(GetTickCount(), start);
      wait = spent >= static_cast<uint32_t>(timeoutMs) ? 0 : timeoutMs - static_cast<int32_t>(spent);
    }
  }
}

// POLLHUP and POLLERR count as readable, so the following recv reports the close or the error
// instead of the wait timing out.
bool Readable(const pollfd& p) { return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

bool AddressOut(const sockaddr_in& sa, uint32_t& addr, uint16_t& port) {
  addr = ntohl(sa.sin_addr.s_addr);
  port = ntohs(sa.sin_port);
  return true;
}

}  // namespace

// A function-local static is constructed once, on first use; concurrent first calls wait for it,
// as the language guarantees.
TSocketEntityV2& TSocketEntityV2::Instance() {
  static TSocketEntityV2 instance;
  return instance;
}

TSocket TSocketEntityV2::CreateSocket(int socketType, int protocol) {
  // SOCK_CLOEXEC keeps the descriptor from being inherited across exec.
  int fd = socket(AF_INET, socketType | SOCK_CLOEXEC, protocol);
  return fd < 0 ? kInvalidSocket : fd;
}

bool TSocketEntityV2::CloseSocket(TSocket handle) {
  // close() is not retried on EINTR: Linux has released the descriptor anyway.
  return close(handle) == 0;
}

bool TSocketEntityV2::Bind(TSocket handle, const std::string& addr, uint16_t port) {
  sockaddr_in sa;
  MakeAddress(addr, port, true, sa);
  return bind(handle, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

bool TSocketEntityV2::GetSockName(TSocket handle, uint32_t& addr, uint16_t& port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(handle, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  return AddressOut(sa, addr, port);
}

bool TSocketEntityV2::SetSendBufSize(TSocket handle, int32_t size) {
  return SetIntOption(handle, SOL_SOCKET, SO_SNDBUF, size);
}

bool TSocketEntityV2::SetRecvBufSize(TSocket handle, int32_t size) {
  return SetIntOption(handle, SOL_SOCKET, SO_RCVBUF, size);
}

bool TSocketEntityV2::SetSendTimeout(TSocket handle, int32_t ms) { return SetTimeOption(handle, SO_SNDTIMEO, ms); }

bool TSocketEntityV2::SetRecvTimeout(TSocket handle, int32_t ms) { return SetTimeOption(handle, SO_RCVTIMEO, ms); }

int32_t TSocketEntityV2::Shutdown(TSocket handle) { return shutdown(handle, SHUT_RDWR); }

int32_t TSocketEntityV2::SelectRead(TSocket handle, int32_t timeoutMs) {
  // -1 answers 1 without polling, so the caller's blocking recv does the waiting.
  if (timeoutMs == -1) return 1;
  if (timeoutMs < 0) timeoutMs = 0;  // a spent limit: look, do not wait
  pollfd p{handle, POLLIN, 0};
  int r = PollRetrying(&p, 1, timeoutMs);
  // A poll error (-1) or a time-out (0) is returned as it is.
  if (r <= 0) return r;
  // POLLNVAL means the descriptor is not open; it becomes -1 with EBADF, so the caller sees an
  // error rather than data.
  if (p.revents & POLLNVAL) {
    errno = EBADF;
    return -1;
  }
  return Readable(p) ? 1 : 0;
}

// Entries past the 64th are neither polled nor changed; a count of 0 or less polls nothing and
// returns 0 after the wait.
int32_t TSocketEntityV2::SelectReadMany(TSocket* handles, int32_t count, int32_t timeoutMs) {
  constexpr int32_t kMaxHandles = 64;
  count = std::clamp(count, 0, kMaxHandles);
  std::vector<pollfd> fds(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) fds[i] = pollfd{handles[i], POLLIN, 0};
  // Unlike SelectRead, every negative limit here means waiting without limit.
  int r = PollRetrying(fds.data(), fds.size(), timeoutMs < 0 ? -1 : timeoutMs);
  if (r < 0) return r;
  int32_t ready = 0;
  for (int32_t i = 0; i < count; ++i) {
    // One invalid descriptor fails the whole call, and the entries before it may already be set to
    // kInvalidSocket.
    if (fds[i].revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
    if (Readable(fds[i])) {
      ++ready;
    } else {
      handles[i] = kInvalidSocket;
    }
  }
  return ready;
}

bool TSocketEntityV2::Listen(TSocket handle) {
  // The kernel caps the backlog at its own maximum.
  return listen(handle, INT_MAX) == 0;
}

TSocket TSocketEntityV2::Accept(TSocket handle) {
  for (;;) {
    // The peer address is not asked for; the call is repeated only when a signal interrupted it.
    int fd = accept4(handle, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) return kInvalidSocket;
  }
}

bool TSocketEntityV2::Connect(TSocket handle, const std::string& addr, uint16_t port, int32_t timeoutMs) {
  sockaddr_in sa;
  MakeAddress(addr, port, false, sa);
  const int flags = fcntl(handle, F_GETFL);
  if (flags < 0) return false;
  // Non-blocking for the connect, so that its wait is ours to bound; the
  // caller gets the socket back blocking whatever the outcome.
  if (fcntl(handle, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  // errno is saved around the restore of the flags, so GetLastError reports the connect failure,
  // not the result of fcntl.
  auto finish = [&](bool ok) {
    const int saved = errno;
    fcntl(handle, F_SETFL, flags);
    errno = saved;
    return ok;
  };
  if (connect(handle, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return finish(true);
  // EINTR is handled like EINPROGRESS: the connect goes on in the background, so its outcome is
  // read after waiting until the socket is writable.
  if (errno != EINPROGRESS && errno != EINTR) return finish(false);
  pollfd p{handle, POLLOUT, 0};
  const int r = PollRetrying(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
  if (r < 0) return finish(false);
  if (r == 0) {
    errno = ETIMEDOUT;
    return finish(false);
  }
  int err = 0;
  socklen_t len = sizeof err;
  // Once the socket is writable, SO_ERROR holds the connect result; a refused connection gives
  // ECONNREFUSED, which is copied into errno.
  if (getsockopt(handle, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return finish(false);
  if (err != 0) {
    errno = err;
    return finish(false);
  }
  return finish(true);
}

bool TSocketEntityV2::SetDontLinger(TSocket handle) {
  linger l{};
  // l_onoff 0 keeps the default close behaviour, in which close returns at once.
  l.l_onoff = 0;
  return setsockopt(handle, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0;
}

bool TSocketEntityV2::SetNoDelay(TSocket handle) { return SetIntOption(handle, IPPROTO_TCP, TCP_NODELAY, 1); }

bool TSocketEntityV2::SetKeepAlive(TSocket handle, uint32_t timeMs, uint32_t intervalMs) {
  // Milliseconds become whole seconds clamped to 1..32767: 500 ms becomes 1 s and 45000 ms 45 s.
  int idle = static_cast<int>(std::clamp<uint32_t>(timeMs / 1000, 1, 32767));
  int interval = static_cast<int>(std::clamp<uint32_t>(intervalMs / 1000, 1, 32767));
  // Stops at the first option that fails; the options set before it stay set.
  return SetIntOption(handle, SOL_SOCKET, SO_KEEPALIVE, 1) && SetIntOption(handle, IPPROTO_TCP, TCP_KEEPIDLE, idle) &&
         SetIntOption(handle, IPPROTO_TCP, TCP_KEEPINTVL, interval);
}

uint32_t TSocketEntityV2::GetConnectTime(TSocket /*handle*/) { return 0; }

bool TSocketEntityV2::GetPeerName(TSocket handle, uint32_t& addr, uint16_t& port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getpeername(handle, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  return AddressOut(sa, addr, port);
}

bool TSocketEntityV2::SendAll(TSocket handle, const void* buffer, int32_t len) {
  const char* p = static_cast<const char*>(buffer);
  while (len > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE failure instead of a SIGPIPE
    // signal.
    ssize_t n = send(handle, p, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A partial send moves on by the count sent; the next send offers the rest.
    p += n;
    len -= static_cast<int32_t>(n);
  }
  return len == 0;
}

int32_t TSocketEntityV2::Recv(TSocket handle, void* buffer, int32_t len) {
  if (len < 0) len = 0;
  for (;;) {
    ssize_t n = recv(handle, buffer, static_cast<size_t>(len), 0);
    // Returns 0 for a closed peer and -1 with errno for an error; only EINTR repeats.
    if (n >= 0 || errno != EINTR) return static_cast<int32_t>(n);
  }
}

int32_t TSocketEntityV2::RecvNoWait(TSocket handle, void* buffer, int32_t len) {
  if (len < 0) len = 0;
  for (;;) {
    ssize_t n = recv(handle, buffer, static_cast<size_t>(len), MSG_DONTWAIT);
    if (n >= 0) return static_cast<int32_t>(n);
    // Both names are checked, because they may be distinct values.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kRecvWouldWait;
    if (errno != EINTR) return -1;
  }
}

bool TSocketEntityV2::SendTo(TSocket handle, const void* buffer, int32_t len, uint32_t addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // addr arrives in host order: 0x7F000001 goes out as 127.0.0.1.
  sa.sin_addr.s_addr = htonl(addr);
  if (len < 0) len = 0;
  for (;;) {
    ssize_t n = sendto(handle, buffer, static_cast<size_t>(len), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa),
                       sizeof sa);
    // Any count that is not negative counts as sent.
    if (n >= 0) return true;
    if (errno != EINTR) return false;
  }
}

int32_t TSocketEntityV2::RecvFrom(TSocket handle, void* buffer, int32_t len, uint32_t& addr, uint16_t& port) {
  if (len < 0) len = 0;
  for (;;) {
    sockaddr_in sa{};
    socklen_t salen = sizeof sa;
    ssize_t n = recvfrom(handle, buffer, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&sa), &salen);
    if (n >= 0) {
      // The sender is written only on success; on error, addr and port are left as they were.
      AddressOut(sa, addr, port);
      return static_cast<int32_t>(n);
    }
    if (errno != EINTR) return -1;
  }
}

int32_t TSocketEntityV2::GetLastError() { return errno; }

std::string TSocketEntityV2::ResolveHost(const std::string& name, bool all) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  addrinfo* res = nullptr;
  // An empty name returns empty text without asking the resolver.
  if (name.empty() || getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return {};
  std::vector<uint32_t> addrs;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || !ai->ai_addr) continue;
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
    // Duplicates are dropped while the resolver's order is kept.
    if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
  }
  // Freed only after every address has been copied into addrs.
  freeaddrinfo(res);
  return JoinIPv4List(addrs.data(), addrs.size(), all);
}

std::string TSocketEntityV2::GetLocalAddresses() {
  char name[256] = {};
  // Only 255 bytes are offered, so the last byte of name stays 0 even when the host name is cut.
  if (gethostname(name, 255) != 0) return {};
  return ResolveHost(name, true);
}

// The entity in use: the POSIX one, installed the first time anyone asks
// (it lives here, beside the entity it defaults to, so that the handlers
// do not include their own implementation).
namespace {

// A function-local static, so the slot starts with the POSIX entity on first use, whatever the
// order of static initialization across files.
std::atomic<TZRSocketEntity*>& EntitySlot() {
  static std::atomic<TZRSocketEntity*> slot{&TSocketEntityV2::Instance()};
  return slot;
}

}  // namespace

TZRSocketEntity* CurrentSocketEntity() {
  // A handler keeps the entity it took at construction, so a later swap affects only handlers and
  // free routines that ask afterwards.
  return EntitySlot().load();
}

TZRSocketEntity* SetCurrentSocketEntity(TZRSocketEntity* entity) {
  // The swap is atomic and returns the entity that was current, so a caller can put it back
  // afterwards.
  return EntitySlot().exchange(entity);
}
