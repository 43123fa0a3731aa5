#include "exchange/ExchangeServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "exchange/ExchangeStore.h"
#include "protocol/uMsgConst.h"
#include "protocol/uMsgPack.h"
#include "protocol/uMsgPackEx.h"
#include "zrbase/ZRSysUtils.h"
#include "zrnet/ZRSocketHandler.h"
#include "zrnet/ZRTCPStream.h"

using ExchangeNet::BindFarm;
using ExchangeNet::BindSocket;
using ExchangeNet::CheckListenAddresses;
using ExchangeNet::Endpoint;
using ExchangeNet::IsLoopback;
using ExchangeNet::Listen;
using ExchangeNet::NowMs;
using ExchangeNet::PeerText;
using ExchangeNet::TFd;
using ExchangeNet::TSwitchList;

namespace {

std::string Errno(int e) {
  return std::strerror(e);
}

void Signal(int fd) {
  uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}

void Drain(int fd) {
  uint64_t v;
  (void)!read(fd, &v, sizeof v);
}

// UTF-8 text for a log line with control bytes, quotes and backslashes
// escaped, so that a client's text can never start a line of its own.
std::string LogUtf8(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (unsigned char c : utf8) {
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// GBK text (a user name, a library message) for a log line.
std::string LogText(std::string_view gbk) {
  return LogUtf8(GbkToUtf8(gbk));
}

std::string Timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

const char* RequestName(uint8_t command, uint8_t version) {
  for (const TMPCatalogueEntry& e : MPCatalogue())
    if (e.Command == command && e.Version == version) return e.RequestName;
  return "?";
}

std::string Hex2(uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", v);
  return buf;
}

// The request stream of a connection: the cache stream, telling the bytes
// the decoders took from it since the last time asked.
class TRequestStream : public TZRTCPCacheStream {
 public:
  using TZRTCPCacheStream::TZRTCPCacheStream;
  int64_t TakeConsumed() { return Consumed() - std::exchange(taken_, Consumed()); }

 private:
  int64_t taken_ = 0;
};

// A handler over an accepted socket that it does not close: the server closes
// the socket itself, under its lock (see Serve).
class TBorrowedHandler : public TZRTCPIOHandler {
 public:
  explicit TBorrowedHandler(int fd) { SetHandle(fd); }
  ~TBorrowedHandler() override { SetHandle(kInvalidSocket); }
};

}  // namespace

// --------------------------------------------------------- live sessions

TLiveSessions::TLiveSessions(int64_t lifetimeMs, std::function<int64_t()> clockMs, TExchangeStore* shared)
    : lifetimeMs_(lifetimeMs), clockMs_(std::move(clockMs)), shared_(shared) {}

int64_t TLiveSessions::Now() const {
  return clockMs_ ? clockMs_() : NowMs();
}

void TLiveSessions::Touch(const std::string& user, const std::string& peer) {
  const int64_t now = Now();
  bool note = false, sweep = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    TEntry& e = last_[{user, peer}];
    e.lastMs = now;
    if (shared_ && (!e.notedMs || now - *e.notedMs >= lifetimeMs_ / 10)) {
      e.notedMs = now;
      note = true;
    }
    if (now - lastSweepMs_ >= lifetimeMs_) {
      lastSweepMs_ = now;
      sweep = true;
      for (auto it = last_.begin(); it != last_.end();)
        it = now - it->second.lastMs > lifetimeMs_ ? last_.erase(it) : std::next(it);
    }
  }
  if (!shared_ || (!note && !sweep)) return;
  // The session stays live here; a store that cannot take it now (the file
  // busy beyond its timeout) only keeps it from the other members.
  try {
    if (note) shared_->NoteSession(user, peer, now);
    if (sweep) shared_->DropSessionsBefore(now - lifetimeMs_);
  } catch (const std::exception&) {
  }
}

bool TLiveSessions::Live(const std::string& user, const std::string& peer) const {
  const int64_t now = Now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = last_.find({user, peer});
    if (it != last_.end() && now - it->second.lastMs <= lifetimeMs_) return true;
  }
  if (!shared_) return false;
  try {
    const std::optional<int64_t> seen = shared_->SessionSeen(user, peer);
    return seen && now - *seen <= lifetimeMs_;
  } catch (const std::exception&) {
    return false;
  }
}

size_t TLiveSessions::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_.size();
}

// ------------------------------------------------------------------ state

struct TExchangeServer::TAddress {
  std::string Text;
  TExchangeFaults Faults;  // guarded by the server's mutex_
  TFd Udp;
};

// What an event of the event loop points at: the wake-up eventfd or a
// listener.
struct TExchangeServer::TWatched {
  enum TKind { Wake, Listener } WatchKind = Wake;
};

struct TExchangeServer::TListener : TWatched {
  TListener() { WatchKind = Listener; }
  TPortKind Kind = TPortKind::Message;
  TAddress* Address = nullptr;  // null for the control port
  std::string Text;             // the address listened on
  uint16_t Port = 0;
  TFd Fd;                 // guarded by mutex_ once serving
  bool Refusing = false;  // Fd is bound but does not listen; guarded by mutex_
  // The socket the event loop watches (and the change count of Fd when it
  // was added), so that a socket made anew is watched anew.
  int WatchedFd = -1;
  uint64_t Generation = 0, WatchedGeneration = 0;
};

struct TExchangeServer::TConnection {
  // Waiting: watched for its next request (by the workers that wait for
  // work). Busy: a worker serves it. Closed: gone, to be removed by the event
  // loop.
  enum TState { Waiting, Busy, Closed };

  uint64_t Id = 0;  // what its events carry (never reused, unlike the socket's number)
  TListener* Listener = nullptr;
  std::string Peer;
  TFd Fd;                  // guarded by mutex_; invalid once closed
  TState State = Waiting;  // guarded by mutex_
  int64_t AcceptedMs = 0;
  int64_t WaitingSinceMs = 0;  // guarded by mutex_: when it last began to wait
  // A request of it was read whole (set by its worker, read by the event
  // loop while it waits).
  bool Answered = false;
  bool LoggedIn = false;  // a session exists; guarded by mutex_
  // When the running read or write must be over (ms on the steady clock), 0
  // while none runs; the event loop shuts the socket down once it passed.
  std::atomic<int64_t> DeadlineMs{0};
  std::atomic<bool> DeadlineHit{false};
  // What lives from one request to the next (only the serving worker touches
  // them): the stream keeps bytes of a request that came early.
  std::unique_ptr<TBorrowedHandler> Handler;
  std::unique_ptr<TRequestStream> Stream;
  TExchangeSession Session;
  TGarbageBytes Garbage;

  // "ADDR:PORT PEER" for its log lines.
  std::string Where() const { return Endpoint(Listener->Text, Listener->Port) + " " + Peer; }
};

struct TExchangeServer::TWorker {
  std::thread Thread;
  bool Done = false;  // guarded by mutex_: the thread ended and may be joined
};

// One request as read from a connection.
struct TExchangeServer::TIncoming {
  TMPPacketHeader Head;
  std::unique_ptr<TMPRequest> Request;
  int64_t StartMs = 0;  // when its first byte was there
  int64_t Bytes = 0;    // its size on the wire
};

// The store's answer to it.
struct TExchangeServer::TOutgoing {
  std::string Bytes;   // the response as it goes out
  std::string Result;  // the store's text for the log line
};

namespace {

// How long a worker with nothing to do waits before it ends (the pool keeps
// a few).
constexpr int kWorkerLingerMs = 10000;
constexpr int32_t kKeptWorkers = 4;
// A waiting connection wakes one worker once, when its next request begins
// to arrive (or it closes); the worker arms it again when it waits anew.
constexpr uint32_t kWaitEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
constexpr uint64_t kStopEvent = 0;  // the stop eventfd's (connection ids start at 1)

}  // namespace

TExchangeServer::TExchangeServer(TExchangeStore& store, TExchangeServerOptions options)
    : store_(store),
      options_(std::move(options)),
      sessions_(options_.SessionLifetimeMs, options_.SessionClockMs, &store),
      wakeTag_(std::make_unique<TWatched>()) {
  for (const std::string& a : options_.Addresses) {
    addresses_.push_back(std::make_unique<TAddress>());
    addresses_.back()->Text = a;
  }
}

TExchangeServer::~TExchangeServer() {
  Stop();
}

void TExchangeServer::LogLine(std::string_view line) {
  if (options_.Log) {
    options_.Log(line);
    return;
  }
  const std::string text = Timestamp() + " " + std::string(line) + "\n";
  std::lock_guard<std::mutex> lock(logMutex_);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

TExchangeServer::TAddress& TExchangeServer::AddressOf(const std::string& addr) {
  for (auto& a : addresses_)
    if (a->Text == addr) return *a;
  throw Exception("the exchange does not serve " + addr);
}

const TExchangeServer::TAddress& TExchangeServer::AddressOf(const std::string& addr) const {
  return const_cast<TExchangeServer*>(this)->AddressOf(addr);
}

std::string TExchangeServer::ControlAddress() const {
  return !options_.Addresses.empty() && IsLoopback(options_.Addresses.front()) ? options_.Addresses.front()
                                                                               : "127.0.0.1";
}

// ------------------------------------------------------------ start, stop

void TExchangeServer::Start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) throw Exception("the exchange is already started");
  }
  CheckListenAddresses(options_.Addresses, options_.AllowNonLoopback, " (--allow-non-loopback)");
  if (options_.MaxConnections < 1) throw Exception("the connection limit must be at least 1");

  // Those of a start that failed are replaced (and so closed).
  wakeFd_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  stopFd_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  epollFd_.Reset(epoll_create1(EPOLL_CLOEXEC));
  workEpollFd_.Reset(epoll_create1(EPOLL_CLOEXEC));
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.ptr = wakeTag_.get();
  epoll_event stop{};
  stop.events = EPOLLIN;  // never drained: every worker sees it
  stop.data.u64 = kStopEvent;
  if (!wakeFd_.Valid() || !stopFd_.Valid() || !epollFd_.Valid() || !workEpollFd_.Valid() ||
      epoll_ctl(epollFd_.Get(), EPOLL_CTL_ADD, wakeFd_.Get(), &wake) != 0 ||
      epoll_ctl(workEpollFd_.Get(), EPOLL_CTL_ADD, stopFd_.Get(), &stop) != 0) {
    const int e = errno;
    CloseAll();
    throw Exception("eventfd, epoll: " + Errno(e));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      BindAll();
      // Switches set before the start: the addresses that refuse stop listening.
      for (auto& l : listeners_)
        if (l->Address && l->Address->Faults.Refuse) SetRefusing(*l, true);
    } catch (...) {
      CloseAll();
      throw;
    }
    started_ = true;
  }
  stopping_ = false;
  eventThread_ = std::thread([this] { EventLoop(); });
  for (auto& a : addresses_) {
    TAddress* address = a.get();
    probeThreads_.emplace_back([this, address] { ProbeLoop(*address); });
  }
  std::string list;
  for (const std::string& a : options_.Addresses) list += (list.empty() ? "" : ",") + a;
  std::string line = "listening on " + list + ": TCP " + std::to_string(port_) + ", probe UDP " +
                     std::to_string(probePort_) + ", report TCP " + std::to_string(reportPort_);
  if (options_.ControlPort >= 0) line += ", control " + Endpoint(ControlAddress(), controlPort_);
  LogLine(line);
}

void TExchangeServer::BindAll() {
  // A farm on free ports: the first address picks them, the others must get
  // the same; when one of them is taken there, start over.
  BindFarm(
      options_.Port == 0 || options_.ProbePort == 0 || options_.ReportPort == 0,
      [this] { BindOnce(options_.Port, options_.ProbePort, options_.ReportPort); }, [this] { CloseAll(); });
  if (options_.ControlPort >= 0) {
    auto l = std::make_unique<TListener>();
    l->Kind = TPortKind::Control;
    l->Text = ControlAddress();
    l->Port = static_cast<uint16_t>(options_.ControlPort);
    l->Fd = BindSocket(SOCK_STREAM, l->Text, l->Port);
    Listen(l->Fd, l->Text, l->Port);
    controlPort_ = l->Port;
    listeners_.push_back(std::move(l));
  }
}

void TExchangeServer::BindOnce(uint16_t port, uint16_t probePort, uint16_t reportPort) {
  for (auto& a : addresses_) {
    for (TPortKind kind : {TPortKind::Message, TPortKind::Report}) {
      auto l = std::make_unique<TListener>();
      l->Kind = kind;
      l->Address = a.get();
      l->Text = a->Text;
      l->Port = kind == TPortKind::Message ? port : reportPort;
      l->Fd = BindSocket(SOCK_STREAM, l->Text, l->Port);
      Listen(l->Fd, l->Text, l->Port);
      (kind == TPortKind::Message ? port : reportPort) = l->Port;
      listeners_.push_back(std::move(l));
    }
    a->Udp = BindSocket(SOCK_DGRAM, a->Text, probePort);
  }
  port_ = port;
  probePort_ = probePort;
  reportPort_ = reportPort;
}

void TExchangeServer::CloseAll() {
  listeners_.clear();
  for (auto& a : addresses_) a->Udp.Reset();
}

void TExchangeServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) {
      for (TFd* fd : {&wakeFd_, &stopFd_, &epollFd_, &workEpollFd_}) fd->Reset();
      return;
    }
    started_ = false;
    stopping_ = true;
  }
  stopped_.notify_all();
  Signal(stopFd_.Get());
  Signal(wakeFd_.Get());
  if (eventThread_.joinable()) eventThread_.join();
  for (auto& t : probeThreads_) t.join();
  probeThreads_.clear();
  // End every connection: the waiting ones here, the busy ones by their
  // workers (a shut-down socket wakes a worker's waits); the workers see the
  // stop eventfd and end.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (TConnection& c : connections_) {
      if (c.State == TConnection::Waiting)
        CloseLocked(c);
      else if (c.Fd.Valid())
        shutdown(c.Fd.Get(), SHUT_RDWR);
    }
  }
  for (;;) {
    std::list<TWorker> ended;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (workers_.empty()) break;
      ended.splice(ended.end(), workers_);
    }
    for (TWorker& w : ended) w.Thread.join();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (TConnection& c : connections_) CloseLocked(c);  // none should be left open
    connections_.clear();
    byId_.clear();
    perPeer_.clear();
    closed_ = 0;
  }
  CloseAll();
  for (TFd* fd : {&wakeFd_, &stopFd_, &epollFd_, &workEpollFd_}) fd->Reset();
  LogLine("stopped");
}

bool TExchangeServer::Pause(int32_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  stopped_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_.load(); });
  return !stopping_;
}

void TExchangeServer::Wake() {
  if (wakeFd_.Valid()) Signal(wakeFd_.Get());
}

// ---------------------------------------------------------------- faults

void TExchangeServer::SetRefusing(TListener& l, bool refuse) {
  if (refuse == l.Refusing) return;
  if (refuse) {
    // A socket that is bound but does not listen keeps the port ours while
    // every connect to it is refused. The listener stops listening at once
    // (shutdown) even while the accept loop still polls it; only then can
    // the new socket take its port.
    shutdown(l.Fd.Get(), SHUT_RDWR);
    l.Fd.Reset();
    l.Refusing = true;
    ++l.Generation;
    uint16_t port = l.Port;
    l.Fd = BindSocket(SOCK_STREAM, l.Text, port);
  } else {
    if (!l.Fd.Valid()) {
      uint16_t port = l.Port;
      l.Fd = BindSocket(SOCK_STREAM, l.Text, port);
    }
    Listen(l.Fd, l.Text, l.Port);
    l.Refusing = false;
    ++l.Generation;
  }
}

void TExchangeServer::SetFaults(const std::string& addr, const TExchangeFaults& faults) {
  if (!addr.empty()) AddressOf(addr);  // raises for an address not served
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& a : addresses_) {
      if (!addr.empty() && a->Text != addr) continue;
      a->Faults = faults;
      if (!started_) continue;
      for (auto& l : listeners_)
        if (l->Address == a.get()) SetRefusing(*l, faults.Refuse);
    }
  }
  Wake();
  LogLine("faults of " + (addr.empty() ? std::string("every address") : addr) + ": " + faults.ToText());
}

TExchangeFaults TExchangeServer::Faults(const std::string& addr) const {
  return FaultsOf(AddressOf(addr));
}

TExchangeFaults TExchangeServer::FaultsOf(const TAddress& a) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return a.Faults;
}

void TExchangeServer::ApplyFaultSwitches(std::string_view switchText) {
  const TSwitchList list(switchText);
  const std::string addr(list.Target);
  if (list.HasTarget) AddressOf(addr);
  for (const std::string& target : options_.Addresses) {
    if (!addr.empty() && target != addr) continue;
    TExchangeFaults f = Faults(target);
    for (std::string_view sw : list.Switches) ApplyFaultSwitch(sw, f);
    SetFaults(target, f);
  }
}

TExchangeServer::TStats TExchangeServer::Stats() const {
  TStats s;
  s.Accepted = counters_.Accepted;
  s.OverLimit = counters_.OverLimit;
  s.Exchanges = exchanges_;
  s.Rejected = counters_.Rejected;
  s.TimedOut = counters_.TimedOut;
  s.ProbesAnswered = probesAnswered_;
  s.ProbesDropped = probesDropped_;
  s.Reports = reports_;
  s.Open = counters_.Open;
  s.Shed = shed_;
  s.PeerLimited = peerLimited_;
  s.Workers = workerCount_;
  return s;
}

bool TExchangeServer::LiveSession(const std::string& user, const std::string& peer) const {
  return sessions_.Live(user, peer);
}

std::string TExchangeServer::Control(std::string_view line) {
  line = Trim(line);
  const size_t sp = line.find(' ');
  const std::string_view word = line.substr(0, sp);
  const std::string_view rest = sp == std::string_view::npos ? std::string_view() : Trim(line.substr(sp + 1));
  try {
    if (options_.ControlExtension)
      if (std::optional<std::string> reply = options_.ControlExtension(word, rest)) return *reply + "ok\n";
    if (word == "fault" && !rest.empty()) {
      ApplyFaultSwitches(rest);
      return "ok\n";
    }
    if (word == "faults" && rest.empty()) {
      std::string out;
      for (const std::string& a : options_.Addresses) out += a + " " + Faults(a).ToText() + "\n";
      return out + "ok\n";
    }
    if (word == "stats" && rest.empty()) {
      const TStats s = Stats();
      return "accepted=" + std::to_string(s.Accepted) + " over-limit=" + std::to_string(s.OverLimit) +
             " exchanges=" + std::to_string(s.Exchanges) + " rejected=" + std::to_string(s.Rejected) +
             " timed-out=" + std::to_string(s.TimedOut) + " probes=" + std::to_string(s.ProbesAnswered) +
             " probes-dropped=" + std::to_string(s.ProbesDropped) + " open=" + std::to_string(s.Open) +
             " reports=" + std::to_string(s.Reports) + " shed=" + std::to_string(s.Shed) +
             " peer-limited=" + std::to_string(s.PeerLimited) + " workers=" + std::to_string(s.Workers) +
             (options_.StatsExtension ? options_.StatsExtension() : std::string()) + "\nok\n";
    }
    return "error: unknown control command \"" + LogText(line) + "\"\n";
  } catch (const Exception& e) {
    return "error: " + LogText(e.Message()) + "\n";
  }
}

// ------------------------------------------------------------ event loop

void TExchangeServer::EventLoop() {
  std::array<epoll_event, 256> events;
  while (!stopping_) {
    SyncListeners();
    // The time limits are checked at least four times a second.
    const int n = epoll_wait(epollFd_.Get(), events.data(), static_cast<int>(events.size()), 250);
    if (stopping_) break;
    for (int i = 0; i < n; ++i) {
      TWatched& w = *static_cast<TWatched*>(events[static_cast<size_t>(i)].data.ptr);
      if (w.WatchKind == TWatched::Wake)
        Drain(wakeFd_.Get());
      else
        Accept(static_cast<TListener&>(w));
    }
    WatchDeadlines();
    ReapFinished();
  }
}

void TExchangeServer::SyncListeners() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& l : listeners_) {
    const int want = l->Fd.Valid() && !l->Refusing ? l->Fd.Get() : -1;
    // Unchanged since it was added: the watched socket is still this one.
    // Otherwise the watched socket was closed, which ended its watch (its
    // number may belong to a connection by now: it is never removed).
    const bool same = l->Generation == l->WatchedGeneration;
    if (same && want == l->WatchedFd) continue;
    if (same && l->WatchedFd >= 0) epoll_ctl(epollFd_.Get(), EPOLL_CTL_DEL, l->WatchedFd, nullptr);
    l->WatchedFd = -1;
    l->WatchedGeneration = l->Generation;
    if (want < 0) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = static_cast<TWatched*>(l.get());
    if (epoll_ctl(epollFd_.Get(), EPOLL_CTL_ADD, want, &ev) == 0) l->WatchedFd = want;
  }
}

void TExchangeServer::Accept(TListener& l) {
  std::lock_guard<std::mutex> lock(mutex_);
  // At most a batch per wake-up, so that one port cannot starve the others.
  for (int batch = 0; batch < 64; ++batch) {
    if (!l.Fd.Valid() || l.Refusing) return;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    TFd fd(accept4(l.Fd.Get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
    if (!fd.Valid()) return;  // nothing waiting (or the client gave up)
    const std::string peerText = PeerText(peer);
    const bool control = l.Kind == TPortKind::Control;
    if (!control) ++counters_.Accepted;
    const int64_t now = NowMs();
    if (!control && options_.MaxPerPeer > 0) {
      const auto it = perPeer_.find(peerText);
      bool atCap = it != perPeer_.end() && it->second >= options_.MaxPerPeer;
      // The address's own silent connection makes room: the newcomer may be
      // a real client behind the same gateway as a flood.
      if (atCap) {
        if (TConnection* silent = SilentLocked(&peerText)) {
          ShedLocked(*silent, now, peerText + "'s cap (" + std::to_string(options_.MaxPerPeer) + ")");
          atCap = false;
        }
      }
      if (atCap) {
        ++peerLimited_;  // and the new connection closes as it goes
        if (peerLimitedLog_.Count(now))
          LogLine(Endpoint(l.Text, l.Port) + " " + peerText + " has " + std::to_string(options_.MaxPerPeer) +
                  " connections, the most one address may have: closed " +
                  std::to_string(peerLimitedLog_.Since()) + " connection(s)");
        continue;
      }
    }
    if (counters_.Open >= options_.MaxConnections && !MakeRoom(now)) {
      ++counters_.OverLimit;
      // One line a second at most: a flood of connections must not flood the log.
      if (overLimitLog_.Count(now))
        LogLine(Endpoint(l.Text, l.Port) + " connection limit (" + std::to_string(options_.MaxConnections) +
                ") reached: closed " + std::to_string(overLimitLog_.Since()) +
                " connection(s), the last from " + peerText);
      continue;
    }
    connections_.emplace_back();
    TConnection& c = connections_.back();
    c.Id = ++nextId_;
    c.Listener = &l;
    c.Peer = peerText;
    c.Fd = std::move(fd);
    c.AcceptedMs = c.WaitingSinceMs = now;
    byId_[c.Id] = &c;
    ++counters_.Open;
    ++perPeer_[peerText];
    // Someone must wait for its request.
    if (idleWorkers_ == 0) StartWorker();
    epoll_event ev{};
    ev.events = kWaitEvents;
    ev.data.u64 = c.Id;
    if (epoll_ctl(workEpollFd_.Get(), EPOLL_CTL_ADD, c.Fd.Get(), &ev) != 0) {
      LogLine(c.Where() + " closed: cannot watch it: " + Errno(errno));
      CloseLocked(c);
    }
  }
}

bool TExchangeServer::MakeRoom(int64_t now) {
  TConnection* silent = SilentLocked(nullptr);
  if (!silent) return false;
  ShedLocked(*silent, now, "connection limit (" + std::to_string(options_.MaxConnections) + ")");
  return true;
}

TExchangeServer::TConnection* TExchangeServer::SilentLocked(const std::string* peer) {
  // The list is in the order of acceptance and a silent connection has been
  // silent since then, so the first one found is the longest-silent. A
  // client that just connected is the youngest, so it is the last to go: it
  // has the moment it needs to send its login, after which it is never shed.
  for (TConnection& c : connections_) {
    if (c.State != TConnection::Waiting || c.Answered || c.LoggedIn || c.Listener->Kind == TPortKind::Control)
      continue;
    if (peer && c.Peer != *peer) continue;
    // Bytes of a first request that no worker has taken yet.
    int pending = 0;
    if (!c.Fd.Valid() || ioctl(c.Fd.Get(), FIONREAD, &pending) != 0 || pending > 0) continue;
    return &c;
  }
  return nullptr;
}

bool TExchangeServer::TakesLocked(const std::string& peer) {
  if (options_.MaxPerPeer > 0) {
    const auto it = perPeer_.find(peer);
    // At the cap only the address's own silent connection makes room.
    if (it != perPeer_.end() && it->second >= options_.MaxPerPeer) return SilentLocked(&peer) != nullptr;
  }
  return counters_.Open < options_.MaxConnections || SilentLocked(nullptr) != nullptr;
}

void TExchangeServer::ShedLocked(TConnection& c, int64_t now, const std::string& why) {
  ++shed_;
  // One line a second at most: a flood of connections must not flood the log.
  if (shedLog_.Count(now))
    LogLine(Endpoint(c.Listener->Text, c.Listener->Port) + " " + why + " reached: closed " +
            std::to_string(shedLog_.Since()) + " silent connection(s) for new ones, the last from " + c.Peer +
            " after " + std::to_string(now - c.AcceptedMs) + " ms");
  CloseLocked(c);
}

void TExchangeServer::WatchDeadlines() {
  const int64_t now = NowMs();
  if (now - lastWatchMs_ < 100) return;
  lastWatchMs_ = now;
  std::lock_guard<std::mutex> lock(mutex_);
  for (TConnection& c : connections_) {
    if (c.State == TConnection::Waiting) {
      // Waiting for a request: the idle limit, and for a connection that has
      // sent nothing yet the first-request limit when that comes first.
      int64_t due = c.WaitingSinceMs + options_.IdleTimeoutMs;
      bool first = false;
      if (c.Listener->Kind != TPortKind::Control && !c.Answered &&
          c.AcceptedMs + options_.FirstRequestTimeoutMs < due) {
        due = c.AcceptedMs + options_.FirstRequestTimeoutMs;
        first = true;
      }
      if (now < due) continue;
      ++counters_.TimedOut;
      LogLine(c.Where() + " closed: " +
              (first ? "no request within " + std::to_string(options_.FirstRequestTimeoutMs) + " ms"
                     : "idle for " + std::to_string(options_.IdleTimeoutMs) + " ms"));
      CloseLocked(c);
    } else if (c.State == TConnection::Busy) {
      // A read or write under way: its socket is shut down, which ends the
      // worker's wait.
      const int64_t d = c.DeadlineMs;
      if (d != 0 && now >= d && c.Fd.Valid() && !c.DeadlineHit) {
        c.DeadlineHit = true;
        shutdown(c.Fd.Get(), SHUT_RDWR);
      }
    }
  }
}

void TExchangeServer::ReapFinished() {
  std::list<TWorker> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ > 0) {
      for (auto it = connections_.begin(); it != connections_.end();)
        it = it->State == TConnection::Closed ? connections_.erase(it) : std::next(it);
      closed_ = 0;
    }
    for (auto it = workers_.begin(); it != workers_.end();) {
      const auto next = std::next(it);
      if (it->Done) ended.splice(ended.end(), workers_, it);
      it = next;
    }
  }
  for (TWorker& w : ended) w.Thread.join();
}

void TExchangeServer::CloseLocked(TConnection& c) {
  c.Fd.Reset();  // which also ends its watch
  if (c.State == TConnection::Closed) return;
  c.State = TConnection::Closed;
  byId_.erase(c.Id);  // an event of it that a worker already took finds nothing
  --counters_.Open;
  ++closed_;
  const auto it = perPeer_.find(c.Peer);
  if (it != perPeer_.end() && --it->second <= 0) perPeer_.erase(it);
}

// ------------------------------------------------------------ workers

void TExchangeServer::StartWorker() {
  workers_.emplace_back();
  TWorker& w = workers_.back();
  try {
    w.Thread = std::thread([this, &w] { WorkerLoop(w); });
    ++workerCount_;
    ++idleWorkers_;  // until it takes its first connection
  } catch (const std::exception& e) {
    workers_.pop_back();
    LogLine(std::string("cannot start a worker: ") + e.what());
  }
}

void TExchangeServer::WorkerLoop(TWorker& w) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    lock.unlock();
    epoll_event ev{};
    const int n = epoll_wait(workEpollFd_.Get(), &ev, 1, kWorkerLingerMs);
    lock.lock();
    if (stopping_ || (n == 1 && ev.data.u64 == kStopEvent)) break;
    // The pool shrinks, as long as another worker waits.
    if (n == 0 && workerCount_ > kKeptWorkers && idleWorkers_ > 1) break;
    if (n != 1) continue;
    const auto it = byId_.find(ev.data.u64);
    if (it == byId_.end() || it->second->State != TConnection::Waiting) continue;  // closed meanwhile
    TConnection& c = *it->second;
    c.State = TConnection::Busy;
    --idleWorkers_;
    // The others still need someone to wait for their requests.
    if (idleWorkers_ == 0) StartWorker();
    lock.unlock();
    Serve(c);
    lock.lock();
    ++idleWorkers_;
  }
  --idleWorkers_;
  --workerCount_;
  w.Done = true;
}

void TExchangeServer::Serve(TConnection& c) {
  TListener& l = *c.Listener;
  bool keep = false;
  try {
    if (!c.Stream) {
      c.Handler = std::make_unique<TBorrowedHandler>(c.Fd.Get());
      if (l.Kind != TPortKind::Control) c.Handler->SetNoDelay();
      c.Stream = std::make_unique<TRequestStream>(c.Handler.get());
      c.Stream->SetTimeout(l.Kind == TPortKind::Control ? options_.IdleTimeoutMs : options_.RequestTimeoutMs);
      c.Session.peerAddress = c.Peer;
      c.Session.localAddress = l.Text;
      c.Garbage = TGarbageBytes(++connectionSerial_);
    }
    // Requests that came early are answered at once, one after the other.
    do {
      keep = !stopping_ && (l.Kind == TPortKind::Control ? ServeControl(c) : ServeRequest(c));
    } while (keep && c.Stream->ReadBuffered() > 0);
  } catch (const std::exception& e) {
    keep = false;
    LogLine(c.Where() + " connection ended: " + LogText(e.what()));
  } catch (...) {
    keep = false;
    LogLine(c.Where() + " connection ended by an unknown failure");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!keep || stopping_) {
    CloseLocked(c);
    return;
  }
  // Back to the event loop until its next request.
  c.State = TConnection::Waiting;
  c.WaitingSinceMs = NowMs();
  c.LoggedIn = c.Session.userId != 0;
  epoll_event ev{};
  ev.events = kWaitEvents;
  ev.data.u64 = c.Id;
  if (epoll_ctl(workEpollFd_.Get(), EPOLL_CTL_MOD, c.Fd.Get(), &ev) != 0) CloseLocked(c);
}

// ------------------------------------------------------------ requests

void TExchangeServer::Ended(const TConnection& c, const std::string& why, std::atomic<uint64_t>& counter) {
  ++counter;
  LogLine(c.Where() + " closed: " + why);
}

bool TExchangeServer::ServeRequest(TConnection& c) {
  TIncoming in;
  switch (ReadRequest(c, in)) {
    case TRead::Closed:
      return false;
    case TRead::Nothing:
      return true;
    case TRead::Whole:
      break;
  }
  TOutgoing out;
  return Dispatch(c, in, out) && Deliver(c, in, out);
}

TExchangeServer::TRead TExchangeServer::ReadRequest(TConnection& c, TIncoming& in) {
  TRequestStream& stream = *c.Stream;
  if (stream.ReadBuffered() == 0) {
    // Readable at the end of the stream too: the client closed (or the
    // server stops). Peek, so that the bytes stay for the stream.
    char first;
    const ssize_t n = recv(c.Fd.Get(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return TRead::Closed;
    if (n < 0)  // nothing after all, or a broken connection
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? TRead::Nothing : TRead::Closed;
  }
  // The first request must be complete within the first-request limit,
  // every other one within the request limit.
  in.StartMs = NowMs();
  int64_t deadline = in.StartMs + options_.RequestTimeoutMs;
  bool firstLimit = false;
  if (!c.Answered && c.AcceptedMs + options_.FirstRequestTimeoutMs < deadline) {
    deadline = c.AcceptedMs + options_.FirstRequestTimeoutMs;
    firstLimit = true;
  }
  c.DeadlineMs = deadline;
  try {
    in.Head = MPReadPacketHeader(stream);
    in.Request = MPNewRequest(in.Head.Command, in.Head.Version);
    const bool reportPort = c.Listener->Kind == TPortKind::Report;
    const bool isReport = in.Request && in.Request->Command() == TMPUserReport02Request::kCommand;
    if (!in.Request || reportPort != isReport) {
      Ended(c,
            "unknown command " + Hex2(in.Head.Command) + " version " + std::to_string(in.Head.Version) +
                (in.Request ? " on this port" : ""),
            counters_.Rejected);
      return TRead::Closed;
    }
    in.Request->LoadFromStream(stream);
  } catch (const EMPBadPacket&) {
    Ended(c, "bad packet (no \">\" marker)", counters_.Rejected);
    return TRead::Closed;
  } catch (const Exception&) {
    // The cache stream's refill may give up before the event loop's watch
    // does: both mean the request took too long.
    if (c.DeadlineHit || NowMs() >= deadline)
      Ended(c,
            firstLimit
                ? "no complete first request within " + std::to_string(options_.FirstRequestTimeoutMs) + " ms"
                : "request not complete within " + std::to_string(options_.RequestTimeoutMs) + " ms",
            counters_.TimedOut);
    else if (!stopping_)
      Ended(c,
            in.Request ? std::string("request cut short: ") + RequestName(in.Head.Command, in.Head.Version)
                       : std::string("packet cut short"),
            counters_.Rejected);
    return TRead::Closed;
  }
  c.DeadlineMs = 0;
  c.Answered = true;
  in.Bytes = stream.TakeConsumed();
  return TRead::Whole;
}

bool TExchangeServer::Dispatch(TConnection& c, const TIncoming& in, TOutgoing& out) {
  try {
    std::unique_ptr<TMPResponse> response = store_.Handle(c.Session, *in.Request, out.Result);
    if (!response) throw Exception("no response");
    response->SaveToString(out.Bytes);
  } catch (const std::exception& e) {
    Ended(c, std::string(RequestName(in.Head.Command, in.Head.Version)) + " refused: " + LogText(e.what()),
          counters_.Rejected);
    return false;
  }
  // A login that succeeded, or a request of a session: the session is live.
  if (c.Session.userId != 0) sessions_.Touch(c.Session.userName, c.Peer);
  return true;
}

bool TExchangeServer::Deliver(TConnection& c, const TIncoming& in, TOutgoing& out) {
  const TFaultPlan plan(FaultsOf(*c.Listener->Address));
  if (plan.DelayMs() > 0 && !Pause(plan.DelayMs())) return false;
  ++exchanges_;
  if (c.Listener->Kind == TPortKind::Report) ++reports_;  // the store has recorded it
  if (plan.Withheld()) {
    LogExchange(c, in, out, "0 (silent)");
    return true;
  }
  const TFaultPlan::TShaped shaped = plan.Shape(out.Bytes, c.Garbage);
  c.DeadlineMs = NowMs() + options_.RequestTimeoutMs;
  try {
    c.Handler->SendString(out.Bytes);
  } catch (const Exception&) {
    if (c.DeadlineHit)
      Ended(c, "response not taken within " + std::to_string(options_.RequestTimeoutMs) + " ms",
            counters_.TimedOut);
    else if (!stopping_)
      Ended(c, "client gone while the response was sent", counters_.Rejected);
    return false;
  }
  c.DeadlineMs = 0;
  LogExchange(c, in, out, std::to_string(out.Bytes.size()) + shaped.Note);
  if (shaped.Cut) {
    LogLine(c.Where() + " closed: close-after fault");
    return false;
  }
  return true;
}

void TExchangeServer::LogExchange(const TConnection& c, const TIncoming& in, const TOutgoing& out,
                                  std::string_view sent) {
  // Before a login's session exists the name comes from the request.
  std::string user = c.Session.userName;
  if (user.empty())
    if (auto* login = dynamic_cast<const TMPLogin03Request*>(in.Request.get())) user = login->UserName;
  if (user.empty())
    if (auto* report = dynamic_cast<const TMPUserReport02Request*>(in.Request.get())) user = report->UserName;
  LogLine(c.Where() + " user=\"" + LogText(user) + "\" " + Hex2(in.Head.Command) + " " +
          RequestName(in.Head.Command, in.Head.Version) + " result=\"" + LogUtf8(out.Result) +
          "\" in=" + std::to_string(in.Bytes) + " out=" + std::string(sent) +
          " ms=" + std::to_string(NowMs() - in.StartMs));
}

bool TExchangeServer::ServeControl(TConnection& c) {
  std::string line;
  try {
    line = c.Stream->ReadUntil("\n", 512);
  } catch (const Exception&) {
    return false;  // closed, idle or a line too long
  }
  c.Handler->SendString(Control(line));
  return true;
}

// ------------------------------------------------------------------ probe

void TExchangeServer::ProbeLoop(TAddress& a) {
  const std::string where = Endpoint(a.Text, probePort_);
  while (!stopping_) {
    pollfd fds[2] = {{stopFd_.Get(), POLLIN, 0}, {a.Udp.Get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_ || fds[0].revents) return;
    if (!fds[1].revents) continue;
    char buf[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        recvfrom(a.Udp.Get(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n != static_cast<ssize_t>(MsgConst::ProbeRequest.size()) ||
        std::memcmp(buf, MsgConst::ProbeRequest.data(), MsgConst::ProbeRequest.size()) != 0)
      continue;  // not a probe: no answer
    const std::string peer = Endpoint(PeerText(from), ntohs(from.sin_port));
    const TFaultPlan plan(FaultsOf(a));
    if (plan.DropsProbes()) {
      ++probesDropped_;
      LogLine(where + " " + peer + " probe dropped (fault)");
      continue;
    }
    if (plan.DelayMs() > 0 && !Pause(plan.DelayMs())) return;
    std::array<uint8_t, MsgConst::ProbeReplySize> answer{};
    // The flag says whether this server takes a client from that address
    // now, making room when it can.
    bool takes;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      takes = TakesLocked(PeerText(from));
    }
    answer[MsgConst::ProbeReplyFlag] = takes ? 1 : 0;
    answer[MsgConst::ProbeReplyPort] = static_cast<uint8_t>(port_ & 0xFF);
    answer[MsgConst::ProbeReplyPort + 1] = static_cast<uint8_t>(port_ >> 8);
    ++probesAnswered_;
    sendto(a.Udp.Get(), answer.data(), answer.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), len);
    LogLine(where + " " + peer + " probe answered" + (takes ? "" : " (full)"));
  }
}
