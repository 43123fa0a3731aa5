/*
 * Runs a loopback proxy on one thread: Loop polls an eventfd, the listening socket and both
 * sockets of each client/server pair, copies bytes between the two sides of a pair, and applies
 * due steps of the schedule. No other thread touches sockets, pairs_ or schedule_. SetMode,
 * Schedule and CloseAll instead hand a closure to Run, which queues it under mutex_, wakes the
 * loop through the eventfd and waits until the loop reports it done. Every mode change goes
 * through Apply, which reopens the listening socket when the new mode needs it. A pair is marked
 * finished by closing its client socket and is erased after each poll round, and the counters are
 * atomics that tests read from their own thread.
 */
#include "tests/support/WeatherProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>  // TCP_NODELAY, the full tcp_info
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

// Appends strerror(errno), so it must be called straight after the failing system call, before
// anything else can change errno.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("WeatherProxy: " + what + ": " + std::strerror(errno));
}

sockaddr_in Address(const std::string& addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1)
    throw std::runtime_error("WeatherProxy: bad address " + addr);
  if ((ntohl(sa.sin_addr.s_addr) >> 24) != 127)
    throw std::runtime_error("WeatherProxy: not a loopback address " + addr);
  return sa;
}

// The steady clock keeps schedule due times from moving when the wall clock is changed.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  // Resetting to -1 makes a second close a no-op and lets the fd >= 0 checks elsewhere see the
  // socket as gone.
  fd = -1;
}

// Sends every byte (loopback: the peer reads promptly); false when the peer is gone.
bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error and a false result instead of
    // SIGPIPE.
    ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    // A full send buffer waits up to a second for room and then tries again; the loop never gives
    // up on a slow peer.
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    if (k <= 0) return false;
    data += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

struct WeatherProxy::TPair {
  int Client = -1;
  // Client doubles as the pair's state: once it is -1 the pair is erased at the end of the round.
  int Server = -1;        // -1 for a blackholed connection
  size_t FromServer = 0;  // bytes from the server since Cut was set on it
};

WeatherProxy::WeatherProxy(std::string targetAddr, uint16_t targetPort, std::string addr, uint16_t port)
    : targetAddr_(std::move(targetAddr)), targetPort_(targetPort), addr_(std::move(addr)), port_(port) {
  // Checks the target now so a bad one throws from the constructor instead of at the first accept;
  // the address itself is not kept.
  Address(targetAddr_, targetPort_);
  // Non-blocking eventfd: several wakes add up in its counter and a single read in Loop clears
  // them, so poll does not keep reporting it.
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) Fail("eventfd");
  OpenListener(Mode::Pass);
  // Started last, once the listener and the eventfd exist, because Loop polls both from its first
  // round.
  thread_ = std::thread([this] { Loop(); });
}

WeatherProxy::~WeatherProxy() {
  // Set before the wake, so the round woken by the write ends with stop_ seen at the top of the
  // loop.
  stop_ = true;
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  // After the join only this thread is left, so the pairs and sockets can be closed without the
  // lock.
  thread_.join();
  // Walks backwards so each erase inside ClosePair shifts only entries already handled.
  for (size_t i = pairs_.size(); i-- > 0;) ClosePair(i);
  CloseFd(listenFd_);
  CloseFd(fillerFd_);
  CloseFd(wakeFd_);
}

// The listening socket of a mode: listening (Pass and the others that
// accept), bound but not listening (Refuse), or listening with a queue of
// one that a connection of our own fills, so that the system drops every
// further attempt (Drop).
void WeatherProxy::OpenListener(Mode mode) {
  CloseFd(fillerFd_);
  // Rebinding the same port right after the close relies on SO_REUSEADDR set below.
  CloseFd(listenFd_);
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) Fail("socket");
  int on = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa = Address(addr_, port_);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Fail("bind " + addr_);
  socklen_t len = sizeof sa;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  // With port 0 the first call gets a fresh port and records it here, so every later reopen binds
  // that same port again.
  port_ = ntohs(sa.sin_port);
  if (mode == Mode::Refuse) return;
  // A backlog of 0 for Drop leaves room for the single queued connection that the filler takes.
  if (::listen(listenFd_, mode == Mode::Drop ? 0 : 64) != 0) Fail("listen");
  if (mode != Mode::Drop) return;
  fillerFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fillerFd_ < 0) Fail("socket");
  // The filler's connection completes into the queue and is never accepted, so later attempts find
  // the queue full.
  if (::connect(fillerFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Fail("connect (filler)");
}

void WeatherProxy::Run(const std::function<void()>& command) {
  std::unique_lock lock(mutex_);
  commands_.push_back(command);
  // Commands run in queue order, so once commandsDone_ reaches this ticket, this command and all
  // earlier ones are done; calling Run from the proxy thread would wait forever.
  const uint64_t mine = ++commandsQueued_;
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  done_.wait(lock, [&] { return commandsDone_ >= mine; });
}

void WeatherProxy::SetMode(Mode mode, size_t cutAfter) {
  Run([this, mode, cutAfter] { Apply(mode, cutAfter); });
}

WeatherProxy::Mode WeatherProxy::GetMode() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

void WeatherProxy::Schedule(std::vector<TStep> steps) {
  Run([this, steps = std::move(steps)] {
    // Delays count from when the proxy thread runs this command, not from the call to Schedule.
    const int64_t now = NowMs();
    schedule_.clear();
    for (const TStep& s : steps) schedule_.emplace_back(now + s.DelayMs, s);
  });
}

void WeatherProxy::CloseAll() {
  Run([this] {
    for (size_t i = pairs_.size(); i-- > 0;) ClosePair(i);
  });
}

// Proxy thread.
void WeatherProxy::Apply(Mode mode, size_t cutAfter) {
  Mode old;
  {
    std::lock_guard lock(mutex_);
    old = mode_;
    mode_ = mode;
    cutAfter_ = cutAfter;
  }
  // Whether the old mode had a listening socket that accepts.
  const bool listening = [](Mode m) { return m != Mode::Refuse && m != Mode::Drop; }(old);
  const bool wantListening = mode != Mode::Refuse && mode != Mode::Drop;
  // Refuse and Drop always reopen, because Refuse binds without listening and Drop needs a fresh
  // filled queue. An accepting mode reopens only when coming from Refuse or Drop, so a change from
  // Pass to Stall keeps the listener and its queued connections.
  if (mode == Mode::Refuse || mode == Mode::Drop || (wantListening && !listening)) OpenListener(mode);
  if (mode == Mode::Cut) {
    // Each SetMode(Cut) restarts the count for every live pair, so CutAfter counts from now; pairs
    // accepted later start at 0.
    for (TPair& p : pairs_) p.FromServer = 0;
  }
}

void WeatherProxy::NoteBlackholed(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  // If TCP_INFO cannot be read, the connection adds nothing to the totals.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return;
  holeSegments_ += info.tcpi_segs_in + info.tcpi_segs_out;
  holeBytes_ += info.tcpi_bytes_received;
}

void WeatherProxy::ClosePair(size_t index) {
  TPair& p = pairs_[index];
  // Counts only blackholed pairs whose client socket is still open; Forward has already counted,
  // and closed, those that the client ended.
  if (p.Server < 0 && p.Client >= 0) NoteBlackholed(p.Client);
  CloseFd(p.Client);
  CloseFd(p.Server);
  pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(index));
  live_ = static_cast<int>(pairs_.size());
}

void WeatherProxy::AcceptOne() {
  int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // Counted before the server connect, so a connection that is closed at once because the target
  // is down still counts as accepted.
  ++accepted_;
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  TPair pair;
  pair.Client = fd;
  // In Blackhole no server socket is made and Server stays -1, which Forward and Loop treat as
  // blackholed.
  if (GetMode() != Mode::Blackhole) {
    pair.Server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target = Address(targetAddr_, targetPort_);
    if (pair.Server < 0 || ::connect(pair.Server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      // The server behind is down: the client sees its connection closed.
      CloseFd(pair.Server);
      CloseFd(pair.Client);
      return;
    }
    ::setsockopt(pair.Server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  pairs_.push_back(pair);
  live_ = static_cast<int>(pairs_.size());
}

// Moves what one side sent to the other; closes the pair when either side
// ends, or when a cut is due.
void WeatherProxy::Forward(TPair& pair, bool fromClient) {
  char buf[65536];
  const int from = fromClient ? pair.Client : pair.Server;
  ssize_t n = ::recv(from, buf, sizeof buf, 0);
  // An interrupted or empty read is left for the next poll round.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    // A blackholed pair is counted here, while its client socket can still report TCP_INFO.
    if (pair.Server < 0) NoteBlackholed(pair.Client);
    CloseFd(pair.Client);  // marks the pair for removal
    return;
  }
  if (pair.Server < 0) return;  // blackholed: read and forgotten
  if (fromClient) {
    if (SendAll(pair.Server, buf, static_cast<size_t>(n))) {
      toServer_ += static_cast<uint64_t>(n);
    } else {
      // If the server has gone, the pair is closed as a whole through the client-side mark.
      CloseFd(pair.Client);
    }
    return;
  }
  size_t pass = static_cast<size_t>(n);
  bool cut = false;
  Mode mode;
  size_t cutAfter;
  {
    std::lock_guard lock(mutex_);
    mode = mode_;
    cutAfter = cutAfter_;
  }
  if (mode == Mode::Cut) {
    const size_t room = cutAfter > pair.FromServer ? cutAfter - pair.FromServer : 0;
    // Example: CutAfter 100, FromServer 90 and 30 bytes read give room 10, so 10 bytes pass and
    // the pair is cut; with FromServer already 100, room is 0, nothing is sent and the pair is
    // cut. Reaching CutAfter exactly also cuts.
    if (pass >= room) {
      pass = room;
      cut = true;
    }
    pair.FromServer += pass;
  }
  // toClient_ grows only by bytes that were actually delivered.
  if (pass > 0 && SendAll(pair.Client, buf, pass)) toClient_ += pass;
  // Closing the client marks the pair, and ClosePair then closes the server side as well.
  if (cut) CloseFd(pair.Client);
}

void WeatherProxy::Loop() {
  while (!stop_) {
    // Commands first: their callers wait.
    std::vector<std::function<void()>> commands;
    uint64_t taken = 0;
    {
      std::lock_guard lock(mutex_);
      // Commands are swapped out under the lock and run without it, because Apply takes mutex_
      // itself and callers must be able to queue meanwhile.
      commands.swap(commands_);
      taken = commands.size();
    }
    for (auto& c : commands) c();
    if (taken > 0) {
      std::lock_guard lock(mutex_);
      commandsDone_ += taken;
      done_.notify_all();
    }
    // Due steps of the schedule.
    int64_t now = NowMs();
    // The 200 ms cap rechecks stop_ and the schedule even when nothing happens; a step due sooner
    // shortens it, so one due in 50 ms gives a timeout of 50.
    int timeout = 200;
    for (size_t i = 0; i < schedule_.size();) {
      if (schedule_[i].first <= now) {
        // The step is erased and i is not advanced, so the next entry moves into slot i and is
        // checked too.
        Apply(schedule_[i].second.To, schedule_[i].second.CutAfter);
        schedule_.erase(schedule_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        timeout = static_cast<int>(std::min<int64_t>(timeout, schedule_[i].first - now));
        ++i;
      }
    }

    const Mode mode = GetMode();
    const bool forwarding = mode != Mode::Stall;
    std::vector<pollfd> fds;
    fds.push_back({wakeFd_, POLLIN, 0});
    const bool accepting = mode != Mode::Refuse && mode != Mode::Drop;
    // A -1 entry is ignored by poll but keeps the layout fixed: fds[1] is the listener, fds[2+2i]
    // the client and fds[3+2i] the server of pair i.
    fds.push_back({accepting ? listenFd_ : -1, POLLIN, 0});
    for (const TPair& p : pairs_) {
      // In Stall the pair sockets are given as -1, so data waits in kernel buffers until
      // forwarding resumes.
      fds.push_back({forwarding ? p.Client : -1, POLLIN, 0});
      fds.push_back({forwarding ? p.Server : -1, POLLIN, 0});
    }
    int r = ::poll(fds.data(), fds.size(), timeout);
    // A failed poll, such as one interrupted by a signal, restarts the round.
    if (r < 0) continue;
    if (fds[0].revents) {
      uint64_t v;
      (void)!::read(wakeFd_, &v, sizeof v);
    }
    // Only pairs that existed when fds was built have entries; Forward never erases, so the
    // indices still line up.
    const size_t known = pairs_.size();
    for (size_t i = 0; i < known; ++i) {
      // The Client check skips the second side of a pair that the first side has just closed.
      if (fds[2 + 2 * i].revents && pairs_[i].Client >= 0) Forward(pairs_[i], true);
      if (fds[3 + 2 * i].revents && pairs_[i].Client >= 0) Forward(pairs_[i], false);
    }
    for (size_t i = pairs_.size(); i-- > 0;) {
      if (pairs_[i].Client < 0) ClosePair(i);
    }
    // Accepting comes after forwarding so the new pair is appended after this round's fds were
    // used.
    if (fds[1].revents && accepting) AcceptOne();
  }
}

}  // namespace testsupport
