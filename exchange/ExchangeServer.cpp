#include "exchange/ExchangeServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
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

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

std::string Errno(int e) {
  return std::strerror(e);
}

// Binding a port that someone else holds: the bind of a farm on free ports
// starts over with other ports.
class EPortTaken : public Exception {
 public:
  using Exception::Exception;
};

std::string Endpoint(const std::string& addr, uint16_t port) {
  return addr + ":" + std::to_string(port);
}

sockaddr_in MakeAddr(const std::string& addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) throw Exception("not an IPv4 address: " + addr);
  return sa;
}

std::string PeerText(const sockaddr_in& sa) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  return buf;
}

// A socket of Type bound to Addr:Port (0: a free one); Port receives the port
// bound. TCP sockets may reuse a port whose old connections linger in
// TIME_WAIT, so that a restarted exchange gets its fixed ports back.
int BindSocket(int type, const std::string& addr, uint16_t& port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Exception("socket: " + Errno(errno));
  if (type == SOCK_STREAM) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in sa = MakeAddr(addr, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int e = errno;
    close(fd);
    const std::string what = "cannot bind " + std::string(type == SOCK_STREAM ? "TCP " : "UDP ") +
                             Endpoint(addr, port) + ": " + Errno(e);
    if (e == EADDRINUSE) throw EPortTaken(what);
    throw Exception(what);
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// Starts listening on a bound TCP socket; accepts never block.
void ListenOn(int fd, const std::string& addr, uint16_t port) {
  if (listen(fd, SOMAXCONN) != 0) {
    const std::string what = "cannot listen on " + Endpoint(addr, port) + ": " + Errno(errno);
    if (errno == EADDRINUSE) throw EPortTaken(what);
    throw Exception(what);
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

bool IsLoopback(const std::string& addr) {
  in_addr a{};
  return inet_pton(AF_INET, addr.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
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

int64_t ParseInt(std::string_view text, std::string_view what) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty())
    throw Exception("bad value for " + std::string(what) + ": \"" + std::string(text) + "\"");
  return v;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The request stream of a connection: the cache stream, counting the bytes
// the decoders take from it.
class TRequestStream : public TZRTCPCacheStream {
 public:
  using TZRTCPCacheStream::TZRTCPCacheStream;
  int32_t Read(void* buffer, int32_t count) override {
    const int32_t n = TZRTCPCacheStream::Read(buffer, count);
    consumed_ += n > 0 ? n : 0;
    return n;
  }
  int64_t TakeConsumed() { return std::exchange(consumed_, 0); }

 private:
  int64_t consumed_ = 0;
};

// A handler over an accepted socket that it does not close: the server closes
// the socket itself, under its lock (see Serve).
class TBorrowedHandler : public TZRTCPIOHandler {
 public:
  explicit TBorrowedHandler(int fd) { SetHandle(fd); }
  ~TBorrowedHandler() override { SetHandle(kInvalidSocket); }
};

}  // namespace

// ------------------------------------------------------------------ faults

std::string TExchangeFaults::ToText() const {
  std::string s;
  auto add = [&](const std::string& part) { s += (s.empty() ? "" : " ") + part; };
  if (DelayMs > 0) add("delay=" + std::to_string(DelayMs));
  if (CloseAfterBytes >= 0) add("close-after=" + std::to_string(CloseAfterBytes));
  if (Refuse) add("refuse");
  if (Silent) add("silent");
  if (DropProbes) add("drop-probes");
  if (Garbage) add("garbage");
  return s.empty() ? "none" : s;
}

void ApplyFaultSwitch(std::string_view sw, TExchangeFaults& faults) {
  sw = Trim(sw);
  const size_t eq = sw.find('=');
  const std::string_view name = sw.substr(0, eq);
  const std::string_view value = eq == std::string_view::npos ? std::string_view() : sw.substr(eq + 1);
  auto flag = [&](bool& f) {
    if (value.empty() || value == "1")
      f = true;
    else if (value == "0")
      f = false;
    else
      throw Exception("bad value for " + std::string(name) + ": \"" + std::string(value) + "\" (0 or 1)");
  };
  if (name == "delay") {
    const int64_t v = ParseInt(value, name);
    if (v < 0 || v > 3600000) throw Exception("delay out of range (0 to 3600000 ms)");
    faults.DelayMs = static_cast<int32_t>(v);
  } else if (name == "close-after") {
    const int64_t v = ParseInt(value, name);
    if (v < -1) throw Exception("close-after out of range (-1 or more)");
    faults.CloseAfterBytes = v;
  } else if (name == "refuse") {
    flag(faults.Refuse);
  } else if (name == "silent") {
    flag(faults.Silent);
  } else if (name == "drop-probes") {
    flag(faults.DropProbes);
  } else if (name == "garbage") {
    flag(faults.Garbage);
  } else if (name == "none" && value.empty()) {
    faults = TExchangeFaults();
  } else {
    throw Exception("unknown fault switch \"" + std::string(sw) + "\"");
  }
}

// ------------------------------------------------------------------ state

struct TExchangeServer::TAddress {
  std::string Text;
  TExchangeFaults Faults;  // guarded by the server's mutex_
  int UdpFd = -1;
};

struct TExchangeServer::TListener {
  TPortKind Kind = TPortKind::Message;
  TAddress* Address = nullptr;  // null for the control port
  std::string Text;             // the address listened on
  uint16_t Port = 0;
  int Fd = -1;            // guarded by mutex_ once serving
  bool Refusing = false;  // Fd is bound but does not listen; guarded by mutex_
};

struct TExchangeServer::TConnection {
  TListener* Listener = nullptr;
  std::string Peer;
  int Fd = -1;  // guarded by mutex_; -1 once closed
  std::thread Thread;
  // When the running read or write must be over (ms on the steady clock), 0
  // while none runs; the accept loop shuts the socket down once it passed.
  std::atomic<int64_t> DeadlineMs{0};
  std::atomic<bool> DeadlineHit{false};
  std::atomic<bool> Done{false};
};

TExchangeServer::TExchangeServer(TExchangeStore& store, TExchangeServerOptions options)
    : store_(store), options_(std::move(options)) {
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
  if (options_.Addresses.empty()) throw Exception("no address to listen on");
  for (size_t i = 0; i < options_.Addresses.size(); ++i) {
    const std::string& a = options_.Addresses[i];
    MakeAddr(a, 0);  // raises for text that is not an address
    if (!options_.AllowNonLoopback && !IsLoopback(a))
      throw Exception("refusing to listen on " + a +
                      ", which is not a loopback address (--allow-non-loopback)");
    for (size_t j = 0; j < i; ++j)
      if (options_.Addresses[j] == a) throw Exception("address listed twice: " + a);
  }
  if (options_.MaxConnections < 1) throw Exception("the connection limit must be at least 1");

  for (int* fd : {&wakeFd_, &stopFd_})
    if (*fd >= 0) close(std::exchange(*fd, -1));  // left by a start that failed
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0 || stopFd_ < 0) {
    CloseAll();
    throw Exception("eventfd: " + Errno(errno));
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
  acceptThread_ = std::thread([this] { AcceptLoop(); });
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
  const bool free = options_.Port == 0 || options_.ProbePort == 0 || options_.ReportPort == 0;
  // A farm on free ports: the first address picks them, the others must get
  // the same; when one of them is taken there, start over.
  for (int attempt = 0;; ++attempt) {
    try {
      BindOnce(options_.Port, options_.ProbePort, options_.ReportPort);
      break;
    } catch (const EPortTaken&) {
      CloseAll();
      if (!free || attempt >= 50) throw;
    }
  }
  if (options_.ControlPort >= 0) {
    auto l = std::make_unique<TListener>();
    l->Kind = TPortKind::Control;
    l->Text = ControlAddress();
    l->Port = static_cast<uint16_t>(options_.ControlPort);
    l->Fd = BindSocket(SOCK_STREAM, l->Text, l->Port);
    listeners_.push_back(std::move(l));
    ListenOn(listeners_.back()->Fd, listeners_.back()->Text, listeners_.back()->Port);
    controlPort_ = listeners_.back()->Port;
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
      listeners_.push_back(std::move(l));
      TListener& b = *listeners_.back();
      ListenOn(b.Fd, b.Text, b.Port);
      (kind == TPortKind::Message ? port : reportPort) = b.Port;
    }
    a->UdpFd = BindSocket(SOCK_DGRAM, a->Text, probePort);
  }
  port_ = port;
  probePort_ = probePort;
  reportPort_ = reportPort;
}

void TExchangeServer::CloseAll() {
  for (auto& l : listeners_)
    if (l->Fd >= 0) close(l->Fd);
  listeners_.clear();
  for (auto& a : addresses_) {
    if (a->UdpFd >= 0) close(a->UdpFd);
    a->UdpFd = -1;
  }
}

void TExchangeServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) {
      for (int* fd : {&wakeFd_, &stopFd_})
        if (*fd >= 0) close(std::exchange(*fd, -1));
      return;
    }
    started_ = false;
    stopping_ = true;
  }
  stopped_.notify_all();
  Signal(stopFd_);
  Signal(wakeFd_);
  if (acceptThread_.joinable()) acceptThread_.join();
  for (auto& t : probeThreads_) t.join();
  probeThreads_.clear();
  // End every connection: a shut-down socket wakes its thread's waits.
  std::vector<TConnection*> conns;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (TConnection& c : connections_) {
      if (c.Fd >= 0) shutdown(c.Fd, SHUT_RDWR);
      conns.push_back(&c);
    }
  }
  for (TConnection* c : conns)
    if (c->Thread.joinable()) c->Thread.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.clear();
  }
  CloseAll();
  for (int* fd : {&wakeFd_, &stopFd_})
    if (*fd >= 0) close(std::exchange(*fd, -1));
  LogLine("stopped");
}

bool TExchangeServer::Pause(int32_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  stopped_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_.load(); });
  return !stopping_;
}

void TExchangeServer::Wake() {
  if (wakeFd_ >= 0) Signal(wakeFd_);
}

// ---------------------------------------------------------------- faults

void TExchangeServer::SetRefusing(TListener& l, bool refuse) {
  if (refuse == l.Refusing) return;
  if (refuse) {
    // A socket that is bound but does not listen keeps the port ours while
    // every connect to it is refused. The listener stops listening at once
    // (shutdown) even while the accept loop still polls it; only then can
    // the new socket take its port.
    shutdown(l.Fd, SHUT_RDWR);
    close(l.Fd);
    l.Fd = -1;
    l.Refusing = true;
    uint16_t port = l.Port;
    l.Fd = BindSocket(SOCK_STREAM, l.Text, port);
  } else {
    if (l.Fd < 0) {
      uint16_t port = l.Port;
      l.Fd = BindSocket(SOCK_STREAM, l.Text, port);
    }
    ListenOn(l.Fd, l.Text, l.Port);
    l.Refusing = false;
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
  const TAddress& a = AddressOf(addr);
  std::lock_guard<std::mutex> lock(mutex_);
  return a.Faults;
}

void TExchangeServer::ApplyFaultSpec(std::string_view switchText) {
  switchText = Trim(switchText);
  std::string addr;
  const size_t colon = switchText.find(':');
  if (colon != std::string_view::npos) {
    addr = std::string(Trim(switchText.substr(0, colon)));
    switchText = switchText.substr(colon + 1);
    AddressOf(addr);
  }
  std::vector<std::string_view> switches;
  for (size_t pos = 0; pos <= switchText.size();) {
    size_t comma = switchText.find(',', pos);
    if (comma == std::string_view::npos) comma = switchText.size();
    switches.push_back(switchText.substr(pos, comma - pos));
    pos = comma + 1;
  }
  for (const std::string& target : options_.Addresses) {
    if (!addr.empty() && target != addr) continue;
    TExchangeFaults f = Faults(target);
    for (std::string_view sw : switches) ApplyFaultSwitch(sw, f);
    SetFaults(target, f);
  }
}

TExchangeServer::TStats TExchangeServer::Stats() const {
  TStats s;
  s.Accepted = accepted_;
  s.OverLimit = overLimit_;
  s.Exchanges = exchanges_;
  s.Rejected = rejected_;
  s.TimedOut = timedOut_;
  s.ProbesAnswered = probesAnswered_;
  s.ProbesDropped = probesDropped_;
  s.Reports = reports_;
  s.Open = open_;
  return s;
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
      ApplyFaultSpec(rest);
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
             " reports=" + std::to_string(s.Reports) +
             (options_.StatsExtension ? options_.StatsExtension() : std::string()) + "\nok\n";
    }
    return "error: unknown control command \"" + LogText(line) + "\"\n";
  } catch (const Exception& e) {
    return "error: " + LogText(e.Message()) + "\n";
  }
}

// ---------------------------------------------------------------- accepting

void TExchangeServer::AcceptLoop() {
  std::vector<pollfd> fds;
  std::vector<TListener*> owners;
  while (!stopping_) {
    fds.clear();
    owners.clear();
    fds.push_back({wakeFd_, POLLIN, 0});
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& l : listeners_) {
        if (l->Fd < 0 || l->Refusing) continue;
        fds.push_back({l->Fd, POLLIN, 0});
        owners.push_back(l.get());
      }
    }
    // The time limits are checked at least four times a second.
    const int n = poll(fds.data(), fds.size(), 250);
    if (stopping_) break;
    if (n > 0) {
      if (fds[0].revents) Drain(wakeFd_);
      for (size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents) Accept(*owners[i - 1]);
    }
    WatchDeadlines();
    ReapFinished(false);
  }
}

void TExchangeServer::Accept(TListener& l) {
  std::lock_guard<std::mutex> lock(mutex_);
  // At most a batch per wake-up, so that one port cannot starve the others.
  for (int batch = 0; batch < 64; ++batch) {
    if (l.Fd < 0 || l.Refusing) return;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = accept4(l.Fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) return;  // nothing waiting (or the client gave up)
    const std::string peerText = PeerText(peer);
    if (l.Kind != TPortKind::Control) ++accepted_;
    if (open_ >= options_.MaxConnections) {
      ++overLimit_;
      close(fd);
      // One line a second at most: a flood of connections must not flood the log.
      const int64_t now = NowMs();
      if (now - overLimitLogMs_ >= 1000) {
        LogLine(Endpoint(l.Text, l.Port) + " connection limit (" + std::to_string(options_.MaxConnections) +
                ") reached: closed " + std::to_string(overLimit_ - overLimitLogged_) +
                " connection(s), the last from " + peerText);
        overLimitLogged_ = overLimit_;
        overLimitLogMs_ = now;
      }
      continue;
    }
    connections_.emplace_back();
    TConnection& c = connections_.back();
    c.Listener = &l;
    c.Peer = peerText;
    c.Fd = fd;
    ++open_;
    try {
      c.Thread = std::thread([this, &c] { Serve(c, *c.Listener); });
    } catch (const std::exception& e) {
      close(fd);
      --open_;
      connections_.pop_back();
      LogLine(Endpoint(l.Text, l.Port) + " cannot start a connection thread: " + e.what());
      return;
    }
  }
}

void TExchangeServer::WatchDeadlines() {
  const int64_t now = NowMs();
  std::lock_guard<std::mutex> lock(mutex_);
  for (TConnection& c : connections_) {
    const int64_t d = c.DeadlineMs;
    if (d != 0 && now >= d && c.Fd >= 0 && !c.DeadlineHit) {
      c.DeadlineHit = true;
      shutdown(c.Fd, SHUT_RDWR);
    }
  }
}

void TExchangeServer::ReapFinished(bool all) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (all || it->Done) {
      if (it->Thread.joinable()) it->Thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

// ------------------------------------------------------------ connections

void TExchangeServer::Serve(TConnection& c, TListener& l) {
  try {
    if (l.Kind == TPortKind::Control)
      ServeControl(c);
    else
      ServeRequests(c, l);
  } catch (const std::exception& e) {
    LogLine(Endpoint(l.Text, l.Port) + " " + c.Peer + " connection ended: " + LogText(e.what()));
  } catch (...) {
    LogLine(Endpoint(l.Text, l.Port) + " " + c.Peer + " connection ended by an unknown failure");
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    close(c.Fd);
    c.Fd = -1;
  }
  --open_;
  c.Done = true;
}

void TExchangeServer::ServeRequests(TConnection& c, TListener& l) {
  TBorrowedHandler handler(c.Fd);
  handler.SetNoDelay();
  TRequestStream stream(&handler);
  stream.SetTimeout(options_.RequestTimeoutMs);
  TExchangeSession session;
  session.peerAddress = c.Peer;
  session.localAddress = l.Text;
  const std::string where = Endpoint(l.Text, l.Port) + " " + c.Peer;
  uint64_t garbageState = 0x9E3779B97F4A7C15ull ^ (++connectionSerial_ * 0xBF58476D1CE4E5B9ull);

  auto ended = [&](const std::string& why, std::atomic<uint64_t>& counter) {
    ++counter;
    LogLine(where + " closed: " + why);
  };

  while (!stopping_) {
    // Idle: wait for the first byte of the next request.
    if (stream.ReadBuffered() == 0) {
      try {
        handler.WaitForData(options_.IdleTimeoutMs);
      } catch (const EZRSocketSelectTimeout&) {
        ended("idle for " + std::to_string(options_.IdleTimeoutMs) + " ms", timedOut_);
        return;
      }
      // Readable at the end of the stream too: the client closed (or the
      // server stops). Peek, so that the bytes stay for the stream.
      char first;
      if (recv(c.Fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
    }
    const int64_t start = NowMs();
    c.DeadlineMs = start + options_.RequestTimeoutMs;
    std::unique_ptr<TMPRequest> request;
    TMPPacketHeader head;
    try {
      head = MPReadPacketHeader(stream);
      request = MPNewRequest(head.Command, head.Version);
      const bool reportPort = l.Kind == TPortKind::Report;
      const bool isReport = request && request->Command() == TMPUserReport02Request::kCommand;
      if (!request || reportPort != isReport) {
        ended("unknown command " + Hex2(head.Command) + " version " + std::to_string(head.Version) +
                  (request ? " on this port" : ""),
              rejected_);
        return;
      }
      request->LoadFromStream(stream);
    } catch (const EMPBadPacket&) {
      ended("bad packet (no \">\" marker)", rejected_);
      return;
    } catch (const Exception&) {
      // The cache stream's refill may give up before the accept loop's
      // watch does: both mean the request took too long.
      if (c.DeadlineHit || NowMs() - start >= options_.RequestTimeoutMs)
        ended("request not complete within " + std::to_string(options_.RequestTimeoutMs) + " ms", timedOut_);
      else if (!stopping_)
        ended(request ? std::string("request cut short: ") + RequestName(head.Command, head.Version)
                      : std::string("packet cut short"),
              rejected_);
      return;
    }
    c.DeadlineMs = 0;
    const int64_t in = stream.TakeConsumed();

    std::string result;
    std::string bytes;
    try {
      std::unique_ptr<TMPResponse> response = store_.Handle(session, *request, result);
      if (!response) throw Exception("no response");
      response->SaveToString(bytes);
    } catch (const std::exception& e) {
      ended(std::string(RequestName(head.Command, head.Version)) + " refused: " + LogText(e.what()),
            rejected_);
      return;
    }

    TExchangeFaults faults;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      faults = l.Address->Faults;
    }
    if (faults.DelayMs > 0 && !Pause(faults.DelayMs)) return;
    ++exchanges_;
    if (l.Kind == TPortKind::Report) ++reports_;  // the store has recorded it
    std::string user = session.userName;
    if (user.empty())
      if (auto* login = dynamic_cast<const TMPLogin03Request*>(request.get())) user = login->UserName;
    if (user.empty())
      if (auto* report = dynamic_cast<const TMPUserReport02Request*>(request.get())) user = report->UserName;
    std::string line = where + " user=\"" + LogText(user) + "\" " + Hex2(head.Command) + " " +
                       RequestName(head.Command, head.Version) + " result=\"" + LogUtf8(result) + "\"";
    if (faults.Silent) {
      LogLine(line + " in=" + std::to_string(in) + " out=0 (silent) ms=" + std::to_string(NowMs() - start));
      continue;
    }
    std::string note;
    if (faults.Garbage) {
      for (char& ch : bytes) {
        garbageState ^= garbageState << 13;
        garbageState ^= garbageState >> 7;
        garbageState ^= garbageState << 17;
        ch = static_cast<char>(garbageState >> 24);
      }
      note = " (garbage)";
    }
    const bool cut =
        faults.CloseAfterBytes >= 0 && static_cast<int64_t>(bytes.size()) > faults.CloseAfterBytes;
    if (cut) {
      note += " (cut from " + std::to_string(bytes.size()) + ")";
      bytes.resize(static_cast<size_t>(faults.CloseAfterBytes));
    }
    c.DeadlineMs = NowMs() + options_.RequestTimeoutMs;
    try {
      handler.SendString(bytes);
    } catch (const Exception&) {
      if (c.DeadlineHit)
        ended("response not taken within " + std::to_string(options_.RequestTimeoutMs) + " ms", timedOut_);
      else if (!stopping_)
        ended("client gone while the response was sent", rejected_);
      return;
    }
    c.DeadlineMs = 0;
    LogLine(line + " in=" + std::to_string(in) + " out=" + std::to_string(bytes.size()) + note +
            " ms=" + std::to_string(NowMs() - start));
    if (cut) {
      LogLine(where + " closed: close-after fault");
      return;
    }
  }
}

void TExchangeServer::ServeControl(TConnection& c) {
  TBorrowedHandler handler(c.Fd);
  TZRTCPCacheStream stream(&handler);
  stream.SetTimeout(options_.IdleTimeoutMs);
  while (!stopping_) {
    std::string line;
    try {
      line = stream.ReadUntil("\n", 512);
    } catch (const Exception&) {
      return;  // closed, idle or a line too long
    }
    const std::string reply = Control(line);
    handler.SendString(reply);
  }
}

// ------------------------------------------------------------------ probe

void TExchangeServer::ProbeLoop(TAddress& a) {
  const std::string where = Endpoint(a.Text, probePort_);
  while (!stopping_) {
    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {a.UdpFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_ || fds[0].revents) return;
    if (!fds[1].revents) continue;
    char buf[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        recvfrom(a.UdpFd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n != static_cast<ssize_t>(MsgConst::ProbeRequest.size()) ||
        std::memcmp(buf, MsgConst::ProbeRequest.data(), MsgConst::ProbeRequest.size()) != 0)
      continue;  // not a probe: no answer
    const std::string peer = Endpoint(PeerText(from), ntohs(from.sin_port));
    TExchangeFaults faults;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      faults = a.Faults;
    }
    if (faults.DropProbes) {
      ++probesDropped_;
      LogLine(where + " " + peer + " probe dropped (fault)");
      continue;
    }
    if (faults.DelayMs > 0 && !Pause(faults.DelayMs)) return;
    std::array<uint8_t, MsgConst::ProbeReplySize> answer{};
    // The flag says whether this server takes clients now.
    const bool takes = open_ < options_.MaxConnections;
    answer[MsgConst::ProbeReplyFlag] = takes ? 1 : 0;
    answer[MsgConst::ProbeReplyPort] = static_cast<uint8_t>(port_ & 0xFF);
    answer[MsgConst::ProbeReplyPort + 1] = static_cast<uint8_t>(port_ >> 8);
    ++probesAnswered_;
    sendto(a.UdpFd, answer.data(), answer.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), len);
    LogLine(where + " " + peer + " probe answered" + (takes ? "" : " (full)"));
  }
}
