// The small network base of the exchange's two servers (the message server,
// ExchangeServer.h, and the HTTP sites, ExchangeHttp.h): an owning
// descriptor, listening sockets on a farm of addresses that share their
// ports, the peer's text, the loopback rule, the steady clock, the
// "name[=value]" switches of their fault plans, and the counters every
// server keeps of its connections. Plain POSIX, IPv4 only.
//
// Thread-safety: the functions are; a TFd belongs to one owner at a time;
// TConnectionCounters may be read and counted from any thread.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zrbase/ZRSysUtils.h"

namespace ExchangeNet {

// ------------------------------------------------------------- descriptor

// Owns one file descriptor (a socket, an eventfd, an epoll set, a file) and
// closes it when it is destroyed or given another one. Move-only.
class TFd {
 public:
  TFd() = default;
  explicit TFd(int fd) : fd_(fd) {}
  TFd(TFd&& o) noexcept : fd_(o.Release()) {}
  TFd& operator=(TFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and holds Fd instead.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// -------------------------------------------------------------- addresses

// Milliseconds on the steady clock (shared by every process of the machine).
int64_t NowMs();

// "ADDR:PORT".
std::string Endpoint(const std::string& addr, uint16_t port);
// The IPv4 socket address of dotted text; raises Exception "not an IPv4
// address: ADDR" for anything else.
sockaddr_in MakeAddr(const std::string& addr, uint16_t port);
// The dotted text of a peer's address (no port).
std::string PeerText(const sockaddr_in& peer);
// Whether Addr is dotted IPv4 text in 127.0.0.0/8.
bool IsLoopback(const std::string& addr);

// Checks the addresses a server is asked to listen on: each must be dotted
// IPv4 text, in 127.0.0.0/8 unless AllowNonLoopback, and listed once.
// Raises Exception "no address to listen on", "not an IPv4 address: A",
// "refusing to listen on A, which is not a loopback address" + NonLoopbackHint,
// or "address listed twice: A".
void CheckListenAddresses(const std::vector<std::string>& addresses, bool allowNonLoopback,
                          std::string_view nonLoopbackHint = {});

// -------------------------------------------------------------- listeners

// A port that another socket holds: a farm bound on free ports starts over.
class EPortTaken : public Exception {
 public:
  using Exception::Exception;
};

// A socket of Type (SOCK_STREAM or SOCK_DGRAM, with SOCK_NONBLOCK when
// asked) bound to Addr:Port; Port 0 takes a free one, and Port receives the
// port bound. TCP sockets may take a port whose old connections linger in
// TIME_WAIT, so that a restarted server gets its fixed ports back. Raises
// EPortTaken ("cannot bind TCP|UDP ADDR:PORT: REASON") when the port is
// taken, Exception (the same text) for any other failure.
TFd BindSocket(int type, const std::string& addr, uint16_t& port);
// Starts listening on a bound TCP socket, whose accepts then never block.
// Raises EPortTaken or Exception "cannot listen on ADDR:PORT: REASON".
void Listen(const TFd& socket, const std::string& addr, uint16_t port);
// BindSocket and Listen in one, every failure worded as Listen's.
TFd ListenTcp(const std::string& addr, uint16_t& port);

// Binds the sockets of a farm: BindOnce binds every socket of every
// address, the first of each kind taking the port asked for (0: a free
// one) and the others the port it got. When a free port is taken on a later
// address (EPortTaken), Undo closes what was bound and the bind starts
// over, up to 50 times; any other failure, or a taken port that was asked
// for by number (AnyFree false), runs Undo and passes on.
void BindFarm(bool anyFree, const std::function<void()>& bindOnce, const std::function<void()>& undo);

// --------------------------------------------------------------- switches

// One switch "name[=value]" of a fault plan, blanks around it dropped.
struct TSwitch {
  std::string_view Text;  // the whole switch, trimmed
  std::string_view Name;
  std::string_view Value;  // empty when there is no "="

  explicit TSwitch(std::string_view text);
  // A flag: "" or "1" on, "0" off; raises Exception "bad value for NAME:
  // "VALUE" (0 or 1)" for anything else.
  bool Flag() const;
  // A whole decimal number; raises Exception "bad value for NAME: "VALUE""
  // followed by " " + Hint when Hint is given.
  int64_t Number(std::string_view hint = {}) const;
};

// "[TARGET:]SWITCH[,SWITCH...]" split up, blanks around the target
// dropped; Switches keeps empty ones (a switch of its own, which the plans
// refuse).
struct TSwitchList {
  bool HasTarget = false;  // a ":" names a target (which may be empty)
  std::string_view Target;
  std::vector<std::string_view> Switches;

  explicit TSwitchList(std::string_view text);
};

// --------------------------------------------------------------- counters

// What every server counts of its connections; readable from any thread.
struct TConnectionCounters {
  std::atomic<uint64_t> Accepted{0};
  std::atomic<uint64_t> OverLimit{0};  // closed at once: the connection limit was reached
  std::atomic<uint64_t> Rejected{0};   // closed for a request it could not take
  std::atomic<uint64_t> TimedOut{0};   // closed by a time limit
  std::atomic<int32_t> Open{0};        // open now
};

// A count of events that are logged at most once a second, the line telling
// how many happened since the last one. Not thread-safe: the owner's lock
// guards it.
class TThrottledLog {
 public:
  // Counts one event at NowMs; true when a line is due, Since() then tells
  // how many events it stands for.
  bool Count(int64_t nowMs);
  uint64_t Since() const { return since_; }

 private:
  uint64_t count_ = 0, logged_ = 0, since_ = 0;
  int64_t lastMs_ = 0;
};

}  // namespace ExchangeNet
