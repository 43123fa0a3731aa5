/*
 * Implements the network helpers as thin wrappers over POSIX calls, turning failures into
 * Exception texts. TryBind makes and binds one socket and reports the errno on failure. BindSocket
 * and ListenTcp word that failure through Fail, which raises EPortTaken for EADDRINUSE so that
 * BindFarm can undo a farm and bind it again. The switch parsers only split text at '=', ':' and
 * ',', and leave judging the values to Flag and Number. TThrottledLog keeps plain counters and
 * relies on its owner's lock.
 */
#include "exchange/ExchangeNet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

namespace ExchangeNet {

void TFd::Reset(int fd) {
  // Resetting to the descriptor already held does not close it, so Reset(Get()) keeps a working
  // descriptor open.
  if (fd_ >= 0 && fd_ != fd) close(fd_);
  fd_ = fd;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Endpoint(const std::string& addr, uint16_t port) {
  return addr + ":" + std::to_string(port);
}

sockaddr_in MakeAddr(const std::string& addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // inet_pton returns 1 only for dotted IPv4 text, so host names are refused rather than resolved.
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) throw Exception("not an IPv4 address: " + addr);
  return sa;
}

std::string PeerText(const sockaddr_in& peer) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, buf, sizeof buf);
  return buf;
}

bool IsLoopback(const std::string& addr) {
  in_addr a{};
  return inet_pton(AF_INET, addr.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

void CheckListenAddresses(const std::vector<std::string>& addresses, bool allowNonLoopback,
                          std::string_view nonLoopbackHint) {
  if (addresses.empty()) throw Exception("no address to listen on");
  for (size_t i = 0; i < addresses.size(); ++i) {
    const std::string& a = addresses[i];
    // Port 0 is passed only so the text gets parsed; the result is discarded.
    MakeAddr(a, 0);  // raises for text that is not an address
    if (!allowNonLoopback && !IsLoopback(a))
      throw Exception("refusing to listen on " + a + ", which is not a loopback address" +
                      std::string(nonLoopbackHint));
    for (size_t j = 0; j < i; ++j)
      if (addresses[j] == a) throw Exception("address listed twice: " + a);
  }
}

// ------------------------------------------------------------------ listeners

namespace {

bool IsStream(int type) {
  // Masks the flag bits first, so SOCK_STREAM | SOCK_NONBLOCK still counts as TCP.
  return (type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC)) == SOCK_STREAM;
}

// Binds a new socket; on failure an invalid one, with the failure's errno
// in Error. Raises Exception when no socket can be made at all.
TFd TryBind(int type, const std::string& addr, uint16_t& port, int& error) {
  TFd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) throw Exception(std::string("socket: ") + std::strerror(errno));
  if (IsStream(type)) {
    int one = 1;
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in sa = MakeAddr(addr, port);
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // errno is saved before the socket is closed, so the reported reason is the bind's and not the
    // close's.
    error = errno;
    fd.Reset();
    return fd;
  }
  socklen_t len = sizeof sa;
  // Reads back the bound address, which is how a request for port 0 learns the free port it got.
  getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

[[noreturn]] void Fail(int error, const std::string& what) {
  const std::string text = what + ": " + std::strerror(error);
  // Only EADDRINUSE becomes EPortTaken, the one failure BindFarm retries.
  if (error == EADDRINUSE) throw EPortTaken(text);
  throw Exception(text);
}

}  // namespace

TFd BindSocket(int type, const std::string& addr, uint16_t& port) {
  int error = 0;
  const uint16_t asked = port;
  TFd fd = TryBind(type, addr, port, error);
  if (!fd.Valid())
    Fail(error, "cannot bind " + std::string(IsStream(type) ? "TCP " : "UDP ") + Endpoint(addr, asked));
  return fd;
}

void Listen(const TFd& socket, const std::string& addr, uint16_t port) {
  if (listen(socket.Get(), SOMAXCONN) != 0) Fail(errno, "cannot listen on " + Endpoint(addr, port));
  // Non-blocking is set only after listen succeeds, so accepts on this socket return at once.
  fcntl(socket.Get(), F_SETFL, fcntl(socket.Get(), F_GETFL) | O_NONBLOCK);
}

TFd ListenTcp(const std::string& addr, uint16_t& port) {
  int error = 0;
  const uint16_t asked = port;
  TFd fd = TryBind(SOCK_STREAM, addr, port, error);
  if (!fd.Valid()) Fail(error, "cannot listen on " + Endpoint(addr, asked));
  // Port now holds the bound port, so the listen error names the real one when 0 was asked.
  Listen(fd, addr, port);
  return fd;
}

void BindFarm(bool anyFree, const std::function<void()>& bindOnce, const std::function<void()>& undo) {
  // Attempt 0 is the first try and the cap is 50, so BindOnce runs at most 51 times.
  for (int attempt = 0;; ++attempt) {
    try {
      bindOnce();
      return;
    } catch (const EPortTaken&) {
      // Undo runs before the rethrow check, so no half-bound farm is left whether or not the bind
      // is retried.
      undo();
      if (!anyFree || attempt >= 50) throw;
    } catch (...) {
      undo();
      throw;
    }
  }
}

// ------------------------------------------------------------------- switches

TSwitch::TSwitch(std::string_view text) : Text(Trim(text)) {
  const size_t eq = Text.find('=');
  // Splits at the first '=', so "a=b=c" gives Name "a" and Value "b=c"; with no '=', substr(0,
  // npos) keeps the whole text.
  Name = Text.substr(0, eq);
  Value = eq == std::string_view::npos ? std::string_view() : Text.substr(eq + 1);
}

bool TSwitch::Flag() const {
  if (Value.empty() || Value == "1") return true;
  if (Value == "0") return false;
  throw Exception("bad value for " + std::string(Name) + ": \"" + std::string(Value) + "\" (0 or 1)");
}

int64_t TSwitch::Number(std::string_view hint) const {
  int64_t v = 0;
  const auto [p, ec] = std::from_chars(Value.data(), Value.data() + Value.size(), v);
  // from_chars accepts a leading '-' but not '+', and stops at trailing characters, which the end
  // check refuses; out-of-range values set ec.
  if (ec != std::errc() || p != Value.data() + Value.size() || Value.empty())
    throw Exception("bad value for " + std::string(Name) + ": \"" + std::string(Value) + "\"" +
                    (hint.empty() ? "" : " " + std::string(hint)));
  return v;
}

TSwitchList::TSwitchList(std::string_view text) {
  text = Trim(text);
  // Only the first colon splits; the target is trimmed here, while each switch is trimmed by
  // TSwitch.
  if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
    HasTarget = true;
    Target = Trim(text.substr(0, colon));
    text = text.substr(colon + 1);
  }
  // Using "<=" yields a final piece after a trailing comma: "a,,b," gives "a", "", "b", "", and
  // empty text gives one empty switch.
  for (size_t pos = 0; pos <= text.size();) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    Switches.push_back(text.substr(pos, comma - pos));
    pos = comma + 1;
  }
}

// ------------------------------------------------------------------- counters

bool TThrottledLog::Count(int64_t nowMs) {
  ++count_;
  // Events within a second of the last line are only counted; after counts at 1000 ms and three
  // more before 2000 ms, a count at 2000 ms returns true with Since() 4.
  if (nowMs - lastMs_ < 1000) return false;
  since_ = count_ - logged_;
  logged_ = count_;
  lastMs_ = nowMs;
  return true;
}

}  // namespace ExchangeNet
