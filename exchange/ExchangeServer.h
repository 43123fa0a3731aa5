// The local exchange's network side: the message-server port, the UDP probe
// and the usage-report port on one or several loopback addresses (a farm
// sharing one store), with fault switches for tests.
//
// Every address of the farm serves the same ports: the message-server TCP
// port (every command of the catalogue except the usage report), the UDP
// probe port (the 3-byte probe answered with the 47-byte datagram) and the
// usage-report TCP port (the usage report only). A request is read through a
// cache stream with the catalogue's request class for its command; its
// response is written back without header. One request is answered before
// the next is read. A connection that sends a bad packet, an unknown command
// or a request that the store refuses is logged and closed; the server goes
// on serving the others.
//
// Bounds, so that no client can take the server down: at most
// MaxConnections connections at once (further ones are accepted and closed
// at once, and the probe answer says the server takes no clients); a
// connection idle for IdleTimeoutMs is closed; a request must arrive whole,
// and its response must be taken whole, within RequestTimeoutMs; a request's
// size is bounded by its format (every text carries a 16-bit length).
//
// Threads: one thread accepts on every TCP port and watches the time limits;
// one thread per address answers probes; every connection runs on a thread
// of its own. Start, Stop, the fault switches and the read-outs may be called
// from any thread. The store must outlive the server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class TExchangeStore;

// What an address does wrong on purpose (all off by default).
struct TExchangeFaults {
  int32_t DelayMs = 0;  // every response and probe answer waits this long first
  // A response longer than this is cut to it and the connection closed (-1: off).
  int64_t CloseAfterBytes = -1;
  bool Refuse = false;      // the address's TCP ports refuse connections (nothing listens)
  bool Silent = false;      // requests are read and never answered
  bool DropProbes = false;  // probe datagrams go unanswered
  bool Garbage = false;     // every response is replaced by as many pseudo-random bytes

  bool operator==(const TExchangeFaults&) const = default;
  // "delay=500 close-after=10 refuse ..." (the switches that are on), or "none".
  std::string ToText() const;
};

// Applies one switch "name[=value]" to Faults: delay=MS, close-after=N
// (-1 off), refuse[=0|1], silent[=0|1], drop-probes[=0|1], garbage[=0|1], or
// none (everything off). Raises Exception for an unknown name or a bad value.
void ApplyFaultSwitch(std::string_view sw, TExchangeFaults& faults);

struct TExchangeServerOptions {
  // The loopback addresses of the farm, dotted IPv4.
  std::vector<std::string> Addresses = {"127.0.0.1"};
  // Addresses outside 127.0.0.0/8 are refused unless this is set.
  bool AllowNonLoopback = false;
  // The ports every address serves; 0 asks for a free port, the same on every
  // address of the farm (read it back from the server once started).
  uint16_t Port = 27262;
  uint16_t ProbePort = 6299;
  uint16_t ReportPort = 25717;
  // A line-based control port on the first address (127.0.0.1 when that is
  // not loopback): -1 none, 0 a free port. See TExchangeServer::Control.
  int32_t ControlPort = -1;
  int32_t MaxConnections = 1024;
  int32_t IdleTimeoutMs = 30000;
  int32_t RequestTimeoutMs = 30000;
  // Receives every log line (UTF-8, no line end); empty: standard error.
  std::function<void(std::string_view line)> Log;
  // Control commands of the sites served beside the ports (the upgrade
  // site): asked first with the command's word and the rest of the line;
  // returns the reply's lines without the final "ok", or nullopt for a word
  // it does not know. Raises Exception for "error: TEXT".
  std::function<std::optional<std::string>(std::string_view word, std::string_view rest)> ControlExtension;
  // More " name=value" counters for the stats line (the sites').
  std::function<std::string()> StatsExtension;
};

class TExchangeServer {
 public:
  struct TStats {
    uint64_t Accepted = 0;   // connections accepted on the TCP ports (control port aside)
    uint64_t OverLimit = 0;  // connections closed at once because the limit was reached
    uint64_t Exchanges = 0;  // requests answered (or deliberately not, by a fault)
    uint64_t Rejected = 0;   // connections closed for a bad packet, unknown command or refused request
    uint64_t TimedOut = 0;   // connections closed by the idle or request time limit
    uint64_t ProbesAnswered = 0;
    uint64_t ProbesDropped = 0;  // by the fault switch
    uint64_t Reports = 0;        // usage reports received and recorded
    int32_t Open = 0;            // connections open now
  };

  TExchangeServer(TExchangeStore& store, TExchangeServerOptions options);
  ~TExchangeServer();
  TExchangeServer(const TExchangeServer&) = delete;
  TExchangeServer& operator=(const TExchangeServer&) = delete;

  // Binds every port on every address and starts serving. Raises Exception
  // for a non-loopback address (unless allowed), a bad address or a port that
  // cannot be bound; nothing is left open then.
  void Start();
  // Stops accepting, ends every connection and joins every thread. Called by
  // the destructor; calling it twice does nothing.
  void Stop();

  const std::vector<std::string>& Addresses() const { return options_.Addresses; }
  // The ports bound (valid after Start).
  uint16_t Port() const { return port_; }
  uint16_t ProbePort() const { return probePort_; }
  uint16_t ReportPort() const { return reportPort_; }
  uint16_t ControlPort() const { return controlPort_; }
  std::string ControlAddress() const;

  // The fault switches of an address; an empty Addr sets every address.
  // Raises Exception for an address the farm does not serve. A change of
  // Refuse is in force when the call returns.
  void SetFaults(const std::string& addr, const TExchangeFaults& faults);
  TExchangeFaults Faults(const std::string& addr) const;
  // Applies "[ADDR:]switch[,switch...]" (see ApplyFaultSwitch), to every
  // address when ADDR is missing.
  void ApplyFaultSpec(std::string_view switchText);

  TStats Stats() const;

  // One line of the control protocol, answered with the reply's lines:
  //   fault SWITCHES -> "ok"                    (ApplyFaultSpec)
  //   faults       -> "ADDR SWITCHES" per address, then "ok"
  //   stats        -> "accepted=... open=... reports=...", then "ok"
  //   anything else, or a failure -> "error: TEXT"
  std::string Control(std::string_view line);

 private:
  struct TListener;
  struct TAddress;
  struct TConnection;
  enum class TPortKind { Message, Report, Control };

  void BindAll();
  void BindOnce(uint16_t port, uint16_t probePort, uint16_t reportPort);
  void CloseAll();
  void AcceptLoop();
  void ProbeLoop(TAddress& address);
  void Accept(TListener& listener);
  void Serve(TConnection& conn, TListener& listener);
  void ServeRequests(TConnection& conn, TListener& listener);
  void ServeControl(TConnection& conn);
  void WatchDeadlines();
  void ReapFinished(bool all);
  void SetRefusing(TListener& listener, bool refuse);
  // Sleeps MS milliseconds; false when the server stopped meanwhile.
  bool Pause(int32_t ms);
  void Wake();
  void LogLine(std::string_view line);
  TAddress& AddressOf(const std::string& addr);
  const TAddress& AddressOf(const std::string& addr) const;

  TExchangeStore& store_;
  TExchangeServerOptions options_;
  uint16_t port_ = 0;
  uint16_t probePort_ = 0;
  uint16_t reportPort_ = 0;
  uint16_t controlPort_ = 0;

  std::vector<std::unique_ptr<TAddress>> addresses_;
  std::vector<std::unique_ptr<TListener>> listeners_;  // listening sockets: guarded by mutex_
  // An eventfd that wakes the accept loop (which drains it), and one that
  // Stop sets once and nobody drains (every loop watches it).
  int wakeFd_ = -1;
  int stopFd_ = -1;

  mutable std::mutex mutex_;
  std::condition_variable stopped_;  // notified when stopping_ is set
  bool started_ = false;             // guarded by mutex_
  std::atomic<bool> stopping_{false};
  std::list<TConnection> connections_;  // guarded by mutex_
  std::thread acceptThread_;
  std::vector<std::thread> probeThreads_;

  std::mutex logMutex_;           // keeps log lines whole
  uint64_t overLimitLogged_ = 0;  // guarded by mutex_: OverLimit at the last "limit reached" line
  int64_t overLimitLogMs_ = 0;    // guarded by mutex_

  std::atomic<uint64_t> accepted_{0}, overLimit_{0}, exchanges_{0}, rejected_{0}, timedOut_{0};
  std::atomic<uint64_t> probesAnswered_{0}, probesDropped_{0}, reports_{0};
  std::atomic<int32_t> open_{0};
  std::atomic<uint64_t> connectionSerial_{0};
};
