/*
 * Runs the loopback test peers over plain POSIX sockets, each on threads of its own. Every peer
 * owns an eventfd stop descriptor, and every blocking wait polls the socket together with it, so
 * one Signal ends all waits at once. The eventfd is never read, so it stays readable once
 * signalled. TcpTestServer's accept thread starts one thread per connection, which runs the
 * session on a TcpPeerConnection and then records what arrived; Stop must join the accept thread
 * before the session threads. UdpTestPeer answers and records datagrams on a single loop, and
 * RefusedTcpPort only binds.
 */
#include "tests/support/LoopbackPeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
  // The current errno number is appended, so the message carries the last system error code.
  throw std::runtime_error("test peer: " + what + ": " + std::to_string(errno));
}

sockaddr_in MakeAddr(const std::string& addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) Fail("bad address " + addr);
  // Peers stay on loopback, whatever a test asks for.
  if ((ntohl(sa.sin_addr.s_addr) >> 24) != 127) Fail("not a loopback address " + addr);
  return sa;
}

// A socket of Type bound to Addr:Port (0: a fresh port); returns the
// descriptor and sets Port to the port bound. A listener on a given port
// may reuse it while an earlier connection on it is still in TIME_WAIT.
int BindFresh(int type, const std::string& addr, uint16_t& port, bool listener = false) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  sockaddr_in sa = MakeAddr(addr, port);
  // Address reuse is needed only when a listener takes a given port; port 0 always yields a port
  // that is not in use.
  if (listener && port != 0) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    Fail("bind " + addr + ":" + std::to_string(port));
  }
  socklen_t len = sizeof sa;
  // When port 0 was bound, this reads back the port the system picked, and the caller's Port is
  // updated to it.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

int MakeStopFd() {
  // Nonblocking, and never read here, so once signalled its counter stays above zero and every
  // later poll sees it readable.
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) Fail("eventfd");
  return fd;
}

void Signal(int stopFd) {
  uint64_t one = 1;
  (void)!write(stopFd, &one, sizeof one);
}

bool Signalled(int stopFd) {
  pollfd p{stopFd, POLLIN, 0};
  // A zero timeout makes this a check that does not block.
  return poll(&p, 1, 0) > 0;
}

// Waits for Fd to be readable or Stop to be signalled: 1 readable, 0 time-out
// (TimeoutMs -1: none), -1 stopped.
int WaitFor(int fd, int stopFd, int timeoutMs) {
  // The deadline is fixed once, so EINTR retries don't lengthen the total wait; a negative timeout
  // becomes poll's -1, meaning no limit.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd p[2] = {{stopFd, POLLIN, 0}, {fd, POLLIN, 0}};
    // With fd -1 only the stop descriptor is polled, which turns this into an interruptible sleep.
    int r = poll(p, fd >= 0 ? 2 : 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    // Stop is checked before data, so a signalled stop wins even when the socket is also readable.
    if (p[0].revents) return -1;
    if (r > 0) return 1;
    return 0;
  }
}

std::string Dotted(const sockaddr_in& sa) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  return buf;
}

}  // namespace

std::string PatternBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // An xorshift32 generator; the same seed always gives the same sequence, so a shorter pattern is
  // a prefix of a longer one with that seed.
  uint32_t x = 2463534242u ^ seed;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Only the low 8 bits of each state are kept.
    s[i] = static_cast<char>(x);
  }
  return s;
}

// ---------------------------------------------------------------------------
// TcpPeerConnection

TcpPeerConnection::TcpPeerConnection(int fd, int stopFd, std::string peerAddr, uint16_t peerPort)
    : fd_(fd), stopFd_(stopFd), peerAddr_(std::move(peerAddr)), peerPort_(peerPort) {}

// Closing here frees the descriptor even when a session throws; Close may run twice because it
// resets fd_.
TcpPeerConnection::~TcpPeerConnection() { Close(); }

bool TcpPeerConnection::Stopping() const { return Signalled(stopFd_); }

bool TcpPeerConnection::WaitReadable(int timeoutMs) { return fd_ >= 0 && WaitFor(fd_, stopFd_, timeoutMs) == 1; }

bool TcpPeerConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0) return false;
    // MSG_NOSIGNAL makes a send to a closed client fail with an error instead of raising SIGPIPE
    // in the test process.
    ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool TcpPeerConnection::SendSegments(const std::vector<std::string>& parts, int gapMs) {
  int one = 1;
  // Disabling Nagle sends each part without holding it for coalescing; the client's reads may
  // still merge parts.
  if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (size_t i = 0; i < parts.size(); ++i) {
    // Pauses fall only between parts: three parts give two gaps.
    if (i > 0 && !Pause(gapMs)) return false;
    if (!Send(parts[i])) return false;
  }
  return true;
}

std::string TcpPeerConnection::ReceiveSome(int timeoutMs) {
  if (!WaitReadable(timeoutMs)) return {};
  char buf[65536];
  ssize_t n;
  do {
    n = recv(fd_, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  // Close and error both return empty, the same as a time-out.
  if (n <= 0) return {};
  // Also kept in received_, which the server collects when the session ends.
  received_.append(buf, static_cast<size_t>(n));
  return std::string(buf, static_cast<size_t>(n));
}

std::string TcpPeerConnection::ReceiveExactly(size_t n, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string got;
  while (got.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !WaitReadable(static_cast<int>(left))) break;
    char buf[65536];
    // Asking for no more than is missing leaves later bytes in the socket: with n 10 and 4
    // received, it asks for 6.
    size_t want = std::min(sizeof buf, n - got.size());
    ssize_t r = recv(fd_, buf, want, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
    received_.append(buf, static_cast<size_t>(r));
  }
  return got;
}

std::string TcpPeerConnection::ReceiveUntil(std::string_view marker, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string got;
  // One byte at a time, so that nothing after the marker is taken.
  while (got.size() < marker.size() || got.compare(got.size() - marker.size(), marker.size(), marker) != 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !WaitReadable(static_cast<int>(left))) break;
    char c;
    ssize_t r = recv(fd_, &c, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += c;
    received_ += c;
  }
  return got;
}

// Returns 0 only when the full time passed with no stop, which is taken as a completed pause.
bool TcpPeerConnection::Pause(int ms) { return WaitFor(-1, stopFd_, ms) == 0; }

void TcpPeerConnection::StaySilent() {
  // Has no time limit; it ends on stop, on a client close (recv returns 0), or on an error.
  while (fd_ >= 0 && WaitFor(fd_, stopFd_, -1) == 1) {
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    received_.append(buf, static_cast<size_t>(n));
  }
}

void TcpPeerConnection::Close() {
  if (fd_ >= 0) close(fd_);
  // Reset so that a second Close never closes a descriptor number the system has since reused.
  fd_ = -1;
}

// ---------------------------------------------------------------------------
// TcpTestServer

TcpTestServer::TcpTestServer(Session session, std::string addr, uint16_t port)
    : session_(std::move(session)), addr_(std::move(addr)), port_(port) {
  listenFd_ = BindFresh(SOCK_STREAM, addr_, port_, true);
  if (listen(listenFd_, 16) != 0) {
    close(listenFd_);
    Fail("listen");
  }
  // Created before the accept thread starts, because AcceptLoop polls it.
  stopFd_ = MakeStopFd();
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

TcpTestServer::~TcpTestServer() {
  Stop();
  // Closed only after Stop has joined every thread that polls these descriptors.
  if (listenFd_ >= 0) close(listenFd_);
  if (stopFd_ >= 0) close(stopFd_);
}

void TcpTestServer::AcceptLoop() {
  while (WaitFor(listenFd_, stopFd_, -1) == 1) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted even when the connection is closed at once because the server is stopping.
    ++accepted_;
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked under the mutex that Stop takes, so a session thread is either in sessions_ before
    // Stop swaps them out, or never started.
    if (stopped_) {
      close(fd);
      return;
    }
    sessions_.emplace_back([this, fd, peer = Dotted(sa), port = ntohs(sa.sin_port)] {
      TcpPeerConnection conn(fd, stopFd_, peer, port);
      try {
        session_(conn);
      } catch (...) {
        // A failing session just ends its connection.
      }
      conn.Close();
      std::lock_guard<std::mutex> guard(mutex_);
      // Recorded in finishing order; WaitSessionsDone counts these entries.
      received_.push_back(conn.Received());
      peerAddrs_.push_back(conn.PeerAddr());
      done_.notify_all();
    });
  }
}

bool TcpTestServer::WaitSessionsDone(int n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate guards against spurious wakeups, and its value is returned at the time limit.
  return done_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return static_cast<int>(received_.size()) >= n; });
}

std::vector<std::string> TcpTestServer::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<std::string> TcpTestServer::PeerAddrs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peerAddrs_;
}

void TcpTestServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Makes Stop idempotent, so the destructor after an explicit Stop returns at once.
    if (stopped_) return;
    stopped_ = true;
  }
  Signal(stopFd_);
  if (acceptThread_.joinable()) acceptThread_.join();
  // No new session starts once stopped_ is set; join the ones that run.
  std::vector<std::thread> sessions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Joined outside the lock, since finishing sessions take mutex_ to record their data and would
    // deadlock against a join made while holding it.
    sessions.swap(sessions_);
  }
  for (auto& t : sessions) t.join();
}

// ---------------------------------------------------------------------------
// UdpTestPeer

UdpTestPeer::UdpTestPeer(Answer answer, std::string addr, uint16_t port)
    : UdpTestPeer(
          AnswerFrom([answer = std::move(answer)](const std::string& d, const std::string&,
                                                  uint16_t) -> std::optional<std::string> {
            // Adapts a sender-blind Answer; an empty Answer sends nothing.
            return answer ? answer(d) : std::nullopt;
          }),
          std::move(addr), port) {}

UdpTestPeer::UdpTestPeer(AnswerFrom answer, std::string addr, uint16_t port)
    : answer_(std::move(answer)), addr_(std::move(addr)), port_(port) {
  fd_ = BindFresh(SOCK_DGRAM, addr_, port_);
  stopFd_ = MakeStopFd();
  thread_ = std::thread([this] { Loop(); });
}

UdpTestPeer::~UdpTestPeer() {
  Stop();
  if (fd_ >= 0) close(fd_);
  if (stopFd_ >= 0) close(stopFd_);
}

void UdpTestPeer::Loop() {
  while (WaitFor(fd_, stopFd_, -1) == 1) {
    char buf[65536];
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) continue;
    std::string datagram(buf, static_cast<size_t>(n));
    std::string sender = Dotted(sa);
    std::optional<std::string> reply;
    try {
      // A throwing handler counts as no reply; the datagram is still recorded.
      reply = answer_ ? answer_(datagram, sender, ntohs(sa.sin_port)) : std::nullopt;
    } catch (...) {
      reply.reset();
    }
    // Answer before recording, so that a test that saw the datagram
    // recorded can rely on the answer being on its way.
    if (reply) sendto(fd_, reply->data(), reply->size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), len);
    // Recorded under the lock, then waiters are woken so WaitForDatagrams sees the new count.
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(std::move(datagram));
    senders_.push_back(std::move(sender));
    arrived_.notify_all();
  }
}

std::vector<std::string> UdpTestPeer::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<std::string> UdpTestPeer::Senders() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return senders_;
}

bool UdpTestPeer::WaitForDatagrams(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return received_.size() >= n; });
}

bool UdpTestPeer::SendTo(std::string_view data, const std::string& addr, uint16_t port) {
  // MakeAddr raises for a non-loopback target, so this never sends off the machine.
  sockaddr_in sa = MakeAddr(addr, port);
  // A partial send counts as a failure.
  return sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
         static_cast<ssize_t>(data.size());
}

void UdpTestPeer::Stop() {
  // Once joined, the thread is no longer joinable, so a second Stop does nothing.
  if (!thread_.joinable()) return;
  Signal(stopFd_);
  thread_.join();
}

// ---------------------------------------------------------------------------
// RefusedTcpPort

RefusedTcpPort::RefusedTcpPort(std::string addr, uint16_t port) : addr_(std::move(addr)), port_(port) {
  // The socket is bound but never listens, so connections to this port get a reset (connection
  // refused).
  fd_ = BindFresh(SOCK_STREAM, addr_, port_);
}

RefusedTcpPort::~RefusedTcpPort() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace testsupport
