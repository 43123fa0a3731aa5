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
// MaxConnections connections at once; when they are all taken, a new one
// takes the slot of the longest-silent connection: the oldest one that has
// not sent a byte yet (a connection that has sent its first request, or any
// part of it, is never closed for a newcomer). When there is none, the new
// one is accepted and closed at once. At most MaxPerPeer connections from
// one address (when set): a new one beyond that takes the slot of that
// address's longest-silent connection, or is closed at once when the
// address has none. The probe answer says the server takes clients when a
// connection from the asking address would be kept. A new connection
// must send its first request whole within FirstRequestTimeoutMs; a
// connection idle for IdleTimeoutMs is closed; a request must arrive whole,
// and its response must be taken whole, within RequestTimeoutMs; a request's
// size is bounded by its format (every text carries a 16-bit length).
//
// Live sessions: every successful login, and every later request on a
// connection with a session, marks (account, peer address) live for
// SessionLifetimeMs, whether or not the connection stays open (clients log
// in again on new connections and servers close idle ones).
// LiveSession tells the exchange's other sites, which carry no password,
// whether an account is in use from an address; the sessions are kept in
// the store as well, so a farm member's sites know those the other members
// serve.
//
// Threads: one event thread accepts on every TCP port and watches the time
// limits. A connection that waits for its next request holds no thread: it
// sits in an epoll set on which the idle workers of a pool wait; the worker
// that its request wakes reads the request, has the store answer it, sends
// the response and puts the connection back. The pool grows so that one
// worker always waits (a slow request holds only its own worker) and
// shrinks when idle; one thread per address answers probes. Start, Stop, the
// fault switches and the read-outs may be called from any thread. The store
// must outlive the server.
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
#include <unordered_map>
#include <vector>

#include "exchange/ExchangeFaults.h"
#include "exchange/ExchangeNet.h"
#include "protocol/uMsgConst.h"

class TExchangeStore;

// The accounts in use, by peer address: (account, address) is live from a
// login until LifetimeMs after the last Touch. Thread-safe; expired entries
// are dropped as new ones come, so memory follows the live sessions.
//
// With a Shared store, the sessions are noted there too, so that the other
// members of a farm over the same database file (processes of their own)
// see them: a Touch is written at most every tenth of the lifetime for one
// entry, so another member may see a session end up to that much early.
class TLiveSessions {
 public:
  // ClockMs: a steady clock in milliseconds (empty: the steady clock, which
  // every process of the machine shares). Shared may be null.
  explicit TLiveSessions(int64_t lifetimeMs, std::function<int64_t()> clockMs = {},
                         TExchangeStore* shared = nullptr);
  // A login of User (GBK) from Peer, or a request of its session.
  void Touch(const std::string& user, const std::string& peer);
  bool Live(const std::string& user, const std::string& peer) const;
  // Entries kept (live or not yet dropped).
  size_t Size() const;

 private:
  int64_t Now() const;

  struct TEntry {
    int64_t lastMs = 0;
    std::optional<int64_t> notedMs;  // when last written to the shared store
  };

  int64_t lifetimeMs_;
  std::function<int64_t()> clockMs_;
  TExchangeStore* shared_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, TEntry> last_;  // guarded by mutex_
  int64_t lastSweepMs_ = 0;                                      // guarded by mutex_
};

struct TExchangeServerOptions {
  // The loopback addresses of the farm, dotted IPv4.
  std::vector<std::string> Addresses = {"127.0.0.1"};
  // Addresses outside 127.0.0.0/8 are refused unless this is set.
  bool AllowNonLoopback = false;
  // The ports every address serves; 0 asks for a free port, the same on every
  // address of the farm (read it back from the server once started).
  uint16_t Port = MsgConst::MessagePort;
  uint16_t ProbePort = MsgConst::ProbePort;
  uint16_t ReportPort = MsgConst::ReportPort;
  // A line-based control port on the first address (127.0.0.1 when that is
  // not loopback): -1 none, 0 a free port. See TExchangeServer::Control.
  int32_t ControlPort = -1;
  int32_t MaxConnections = 1024;
  int32_t IdleTimeoutMs = 30000;
  int32_t RequestTimeoutMs = 30000;
  // A new connection must have sent its first request whole within this
  // (the control port aside).
  int32_t FirstRequestTimeoutMs = 5000;
  // Connections from one peer address at once (0: no cap). Handsets behind
  // one carrier gateway share an address, so the cap is off unless asked for.
  int32_t MaxPerPeer = 0;
  // How long a session stays live after its last login or request (see
  // LiveSession); the client logs in anew every few minutes.
  int32_t SessionLifetimeMs = 600000;
  // The clock of the live sessions, milliseconds (empty: the steady clock).
  std::function<int64_t()> SessionClockMs;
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
    uint64_t Shed = 0;       // silent connections closed to make room for a new one (limit or cap per peer)
    uint64_t PeerLimited = 0;  // connections closed at once: their peer had MaxPerPeer open, none silent
    uint64_t Exchanges = 0;  // requests answered (or deliberately not, by a fault)
    uint64_t Rejected = 0;   // connections closed for a bad packet, unknown command or refused request
    uint64_t TimedOut = 0;   // connections closed by the idle or request time limit
    uint64_t ProbesAnswered = 0;
    uint64_t ProbesDropped = 0;  // by the fault switch
    uint64_t Reports = 0;        // usage reports received and recorded
    int32_t Open = 0;            // connections open now
    int32_t Workers = 0;         // threads that serve requests, busy or waiting for work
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
  void ApplyFaultSwitches(std::string_view switchText);

  TStats Stats() const;

  // Whether User (GBK, as the login gave it) has a live session from the
  // peer address Peer (dotted IPv4, no port). Thread-safe.
  bool LiveSession(const std::string& user, const std::string& peer) const;

  // One line of the control protocol, answered with the reply's lines:
  //   fault SWITCHES -> "ok"                    (ApplyFaultSwitches)
  //   faults       -> "ADDR SWITCHES" per address, then "ok"
  //   stats        -> "accepted=... open=... reports=...", then "ok"
  //   anything else, or a failure -> "error: TEXT"
  std::string Control(std::string_view line);

 private:
  struct TListener;
  struct TAddress;
  struct TConnection;
  enum class TPortKind { Message, Report, Control };

  struct TWatched;
  struct TWorker;
  struct TIncoming;
  struct TOutgoing;
  enum class TRead { Whole, Nothing, Closed };

  void BindAll();
  void BindOnce(uint16_t port, uint16_t probePort, uint16_t reportPort);
  void CloseAll();
  void EventLoop();
  void SyncListeners();
  void ProbeLoop(TAddress& address);
  void Accept(TListener& listener);
  bool MakeRoom(int64_t now);
  // The longest-silent connection (of Peer only, when given) that may be
  // closed for a newcomer; null when there is none.
  TConnection* SilentLocked(const std::string* peer);
  // Whether a new connection from Peer would be kept.
  bool TakesLocked(const std::string& peer);
  void ShedLocked(TConnection& conn, int64_t now, const std::string& why);
  void StartWorker();
  void WorkerLoop(TWorker& worker);
  void Serve(TConnection& conn);
  // One request of a message or report port: read, dispatch, deliver.
  // False when the connection must close (logged and counted then).
  bool ServeRequest(TConnection& conn);
  // Reads the next request whole within its time limit. Nothing: the
  // connection woke without a request after all.
  TRead ReadRequest(TConnection& conn, TIncoming& in);
  // Has the store answer the request (the response's bytes in Out).
  bool Dispatch(TConnection& conn, const TIncoming& in, TOutgoing& out);
  // Sends the answer as the address's faults shape it, and logs the exchange.
  bool Deliver(TConnection& conn, const TIncoming& in, TOutgoing& out);
  void LogExchange(const TConnection& conn, const TIncoming& in, const TOutgoing& out, std::string_view sent);
  // Counts a connection closed by a request and logs why.
  void Ended(const TConnection& conn, const std::string& why, std::atomic<uint64_t>& counter);
  bool ServeControl(TConnection& conn);
  void CloseLocked(TConnection& conn);
  void WatchDeadlines();
  void ReapFinished();
  void SetRefusing(TListener& listener, bool refuse);
  TExchangeFaults FaultsOf(const TAddress& address) const;
  // Sleeps MS milliseconds; false when the server stopped meanwhile.
  bool Pause(int32_t ms);
  void Wake();
  void LogLine(std::string_view line);
  TAddress& AddressOf(const std::string& addr);
  const TAddress& AddressOf(const std::string& addr) const;

  TExchangeStore& store_;
  TExchangeServerOptions options_;
  TLiveSessions sessions_;
  uint16_t port_ = 0;
  uint16_t probePort_ = 0;
  uint16_t reportPort_ = 0;
  uint16_t controlPort_ = 0;

  std::vector<std::unique_ptr<TAddress>> addresses_;
  std::vector<std::unique_ptr<TListener>> listeners_;  // listening sockets: guarded by mutex_
  // An eventfd that wakes the event loop (which drains it), and one that
  // Stop sets once and nobody drains (every loop watches it).
  ExchangeNet::TFd wakeFd_;
  ExchangeNet::TFd stopFd_;
  ExchangeNet::TFd epollFd_;      // the event loop's: the wake-up eventfd and the listeners
  ExchangeNet::TFd workEpollFd_;  // the workers': the waiting connections and the stop eventfd
  std::unique_ptr<TWatched> wakeTag_;

  mutable std::mutex mutex_;
  std::condition_variable stopped_;  // notified when stopping_ is set
  bool started_ = false;             // guarded by mutex_
  std::atomic<bool> stopping_{false};
  std::list<TConnection> connections_;  // guarded by mutex_
  std::map<std::string, int32_t> perPeer_;  // open connections by peer address; guarded by mutex_
  std::thread eventThread_;
  std::vector<std::thread> probeThreads_;

  // The connections by id, and the worker pool; guarded by mutex_.
  std::unordered_map<uint64_t, TConnection*> byId_;
  uint64_t nextId_ = 0;
  std::list<TWorker> workers_;
  int32_t idleWorkers_ = 0;  // workers waiting for a request to arrive

  std::mutex logMutex_;  // keeps log lines whole
  // The lines of connections closed at once, for the limit and for the cap
  // per peer, and of silent ones closed to make room; guarded by mutex_.
  ExchangeNet::TThrottledLog overLimitLog_, peerLimitedLog_, shedLog_;
  int32_t closed_ = 0;       // guarded by mutex_: connections closed and not yet removed
  int64_t lastWatchMs_ = 0;  // the event loop's: when the time limits were last checked

  ExchangeNet::TConnectionCounters counters_;
  std::atomic<uint64_t> exchanges_{0}, shed_{0}, peerLimited_{0};
  std::atomic<int32_t> workerCount_{0};
  std::atomic<uint64_t> probesAnswered_{0}, probesDropped_{0}, reports_{0};
  std::atomic<uint64_t> connectionSerial_{0};
};
