// The message-server client: one TCP connection to one server of a farm,
// chosen afresh whenever no connection exists.
//
// Servers come from three sources: the service host name (looked up and
// compared with the answer for a probe name that has no address, so that a
// resolver that answers every name is recognised and ignored), a list of
// added IPv4 addresses, and a spare host used only when every other server
// has been tried. The candidate list is rebuilt at most once per DNSCT ms.
//
// A failed connect never locks the user out: it only orders the candidates.
// Servers that never failed (or whose failure is older than CEARUI ms) come
// first, in their order, and ChooseServer (the UDP probe) picks among them
// when there are several; the servers that failed within CEARUI follow, the
// oldest failure first. So after an outage of the whole farm the next
// attempt tries the server that failed longest ago instead of refusing. A
// successful connect forgets the server's failure. One Connect tries each
// candidate at most once, then the spare host (when set), and then gives
// up with "网络错误，无可用服务器"; each connect attempt waits at most
// ConnectTimeout ms. All intervals are taken on the wrapping 32-bit
// millisecond tick counter as (now - then), so the counter's wrap neither
// keeps a failure fresh nor skips a rebuild.
//
// Requests go out as one frame (">" + command + version + body); the response
// has no header and is read field by field from a TZRTCPCacheStream by a
// reader that knows its layout. A connection carries one outstanding request
// at a time; an exchange that fails ends the connection, and the next one
// selects a server anew. Servers close connections that sit idle: a request
// that is safe to repeat and finds its held connection closed before any
// byte of the answer came is sent once more on a new connection (see
// ExchangeFrame).
//
// Threads: the client is shared by several threads. Every whole exchange
// (connect when needed, send, read the response) runs under the client's
// exchange lock (ExchangeFrame takes it), so two threads never interleave on
// the connection. The lock is recursive: a new-connection hook that runs
// inside an exchange may perform exchanges of its own. Code that needs
// several steps as one unit (connect, then read Current) holds LockExchange()
// around them. Open and Close take the lock too. Status is atomic; everything
// else of the handler is touched only under the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zrbase/ZRClasses.h"
#include "zrnet/ZRSocketClient.h"
#include "zrnet/ZRSocketHandler.h"

class TZRTCPMSClientHandler;

// An exchange or connect that another thread cut short (CutExchange). Silent:
// whoever cut it knows why.
class EZRExchangeCut : public EAbort {
 public:
  EZRExchangeCut();
};

// The connection states reported through SetStatus.
enum : int32_t {
  kMSStatusDisconnected = 0,  // Disconnect finished
  kMSStatusAttempt = 1,       // a connection attempt begins
  kMSStatusSelecting = 2,     // the server is being selected
  kMSStatusConnecting = 3,    // a socket was created and the connect begins
  kMSStatusConnected = 4,     // the connect succeeded
  kMSStatusReady = 5,         // Connect returns with a connection (also an existing one)
};

// The settings and the overridable steps of a message-server client.
// Host, ProbeHost, AddonAddresses and Port change only while inactive
// ("不能在激活时执行"); SpareHost, DNSCT, CEARUI and ConnectTimeout are read
// at each selection or attempt.
class TZRCustomTCPMSClient : public TZRCustomSocketClient {
 public:
  static constexpr uint32_t kDefaultDNSCT = 180000;
  static constexpr uint32_t kDefaultCEARUI = 180000;
  static constexpr uint32_t kDefaultConnectTimeout = 5000;

  TZRCustomTCPMSClient() = default;

  // The service host name, or an IPv4 text used as it is (no look-up).
  const std::string& Host() const { return host_; }
  void SetHost(const std::string& value);
  // A name under the service's domain that has no address: a resolver that
  // answers it with Host's addresses answers every name, and Host is then
  // ignored. Empty: no look-up, taken as "no address".
  const std::string& ProbeHost() const { return probeHost_; }
  void SetProbeHost(const std::string& value);
  // Further servers: comma-separated IPv4 texts. Blanks around an entry and
  // empty entries are ignored.
  const std::string& AddonAddresses() const { return addonAddresses_; }
  void SetAddonAddresses(const std::string& value);
  // A host name or IPv4 text used only when every other server has been
  // tried in the running Connect.
  const std::string& SpareHost() const { return spareHost_; }
  void SetSpareHost(const std::string& value) { spareHost_ = value; }
  // The TCP port of every server.
  uint16_t Port() const { return port_; }
  void SetPort(uint16_t value);
  // Least time between two rebuilds of the candidate list, ms.
  uint32_t DNSCT() const { return dnsct_; }
  void SetDNSCT(uint32_t value) { dnsct_ = value; }
  // How long a failed connect puts its server behind the others, ms; after
  // that the failure is forgotten.
  uint32_t CEARUI() const { return cearui_; }
  void SetCEARUI(uint32_t value) { cearui_ = value; }
  // How long one connect attempt may wait for the server, ms (at least 1).
  // An attempt that runs out fails like a refused one.
  uint32_t ConnectTimeout() const { return connectTimeout_.load(); }
  void SetConnectTimeout(uint32_t value) { connectTimeout_.store(value); }

  // The last status set (kMSStatus...); any thread may read it.
  int32_t Status() const { return status_.load(); }
  // Whether the last selection fell back to SpareHost (read it under the
  // exchange lock).
  bool SpareUsed() const { return spareUsed_; }

  // --- steps a descendant may replace; all run under the exchange lock.

  virtual void SetStatus(int32_t value) { status_.store(value); }
  // Called at the start of every connection attempt.
  virtual void BeforeAttempt() {}
  // Every IPv4 address of Name as dotted text joined by ","; empty when the
  // name does not resolve. The default asks the socket entity.
  virtual std::string ResolveHost(const std::string& name);
  // Picks the server among two or more candidates; the default takes the first.
  virtual std::string ChooseServer(const std::vector<std::string>& candidates);
  // Called after a successful connect and after Disconnect.
  virtual void Connected(TZRTCPMSClientHandler& handler) { (void)handler; }
  virtual void Disconnected(TZRTCPMSClientHandler& handler) { (void)handler; }
  // The millisecond tick counter the selection runs on (GetTickCount);
  // tests replace it to start near the wrap.
  virtual uint32_t TickCount() const;

  // Any thread: ends the connect, send or receive in progress at once (its
  // socket is shut down; the exchange then fails with EZRExchangeCut and
  // the connection is closed), and makes a connect loop under way give up
  // before its next attempt. No effect on a connection nobody is using.
  void CutExchange();
  // How many cuts were asked for so far: an operation that read it before
  // it started knows whether it was cut.
  uint32_t CutCount() const { return cuts_.load(); }

 protected:
  // The socket a cut shuts down: set while a connect or an exchange uses it,
  // cleared (Disarm) before that socket is closed.
  void ArmCut(TZRSocketHandler& socket);
  void DisarmCut();

 private:
  friend class TZRTCPMSClientHandler;

  std::string host_;
  std::string probeHost_;
  std::string addonAddresses_;
  std::string spareHost_;
  uint16_t port_ = 0;
  uint32_t dnsct_ = kDefaultDNSCT;
  uint32_t cearui_ = kDefaultCEARUI;
  std::atomic<uint32_t> connectTimeout_{kDefaultConnectTimeout};
  std::atomic<int32_t> status_{kMSStatusDisconnected};
  bool spareUsed_ = false;
  std::mutex cutMutex_;
  TZRSocketHandler* cutTarget_ = nullptr;  // guarded by cutMutex_
  std::atomic<uint32_t> cuts_{0};
};

// One connection to the current server plus the selection state, which
// survives disconnects (only the client's Close and Open discard it). Owned by
// its client; used under the client's exchange lock.
class TZRTCPMSClientHandler : public TZRTCPClientHandler {
 public:
  // A server whose last connect failed, with the tick of that failure.
  struct TFailedServer {
    std::string Addr;
    uint32_t Tick = 0;
  };

  // Client is not owned and must outlive the handler. The first selection
  // rebuilds the candidate list (LastResolve starts DNSCT in the past).
  explicit TZRTCPMSClientHandler(TZRCustomTCPMSClient& client);
  // Disconnects when a socket is held (errors of the notifications are
  // swallowed).
  ~TZRTCPMSClientHandler() override;

  // Makes sure a connection exists: while none is held, selects a server and
  // connects to it (TCP_NODELAY set) within ConnectTimeout, moving on to the
  // next server when a connect fails. Each candidate is tried at most once
  // per call, then the spare host. NewConnection tells whether this call
  // opened one. Raises Exception "网络错误，无可用服务器" when every server
  // has been tried and no spare host is set, and the socket layer's error
  // when a spare-host server fails; EZRExchangeCut when another thread cut
  // the attempt short (the server is not counted as failed).
  void Connect(bool& newConnection);
  using TZRTCPClientHandler::Connect;
  // Closes the socket, tells the client (Disconnected) and sets status 0.
  void Disconnect();

  // The selection step of Connect: rebuilds the candidates when DNSCT has
  // passed, forgets failures older than CEARUI, and sets Current to the
  // first server by the order above that is not in Tried; when every
  // candidate is in Tried, to a spare-host server not in Tried (SpareUsed);
  // empty when none is left.
  void SelectServer(bool& spareUsed, const std::vector<std::string>& tried = {});

  // The server of the running or last attempt (dotted text).
  const std::string& Current() const { return current_; }
  const std::vector<std::string>& Candidates() const { return candidates_; }
  // Oldest failure first; each server at most once.
  const std::vector<TFailedServer>& Failed() const { return failed_; }
  uint32_t LastResolve() const { return lastResolve_; }

  // Told after every failed connect attempt; its exceptions are swallowed.
  std::function<void(TZRTCPMSClientHandler&)> OnConnectError;

 private:
  void RebuildCandidates();
  // Adds the addresses of Host to List (an IPv4 text as it is, a name
  // through the resolver unless it answers like the probe name).
  void AddHostAddresses(const std::string& host, std::vector<std::string>& list);
  // Picks among Eligible: the only one, or ChooseServer's choice.
  std::string Pick(const std::vector<std::string>& eligible);

  TZRCustomTCPMSClient& client_;
  uint32_t lastResolve_;
  std::vector<std::string> candidates_;
  std::vector<TFailedServer> failed_;
  std::string current_;
};

// Reads one response from the connection's cache stream.
using TMSResponseReader = std::function<void(TStream& stream)>;
// Runs inside an exchange when it had to open a new connection, before the
// request goes out (the place to log in again). It holds the exchange lock
// and may itself call ExchangeFrame (the lock is recursive; the connection
// it finds is then not new). Its exception fails the exchange.
using TMSNewConnectionHook = std::function<void()>;

// Whether an exchange may send its request once more on a new connection
// when the held one turns out closed before any byte of the answer came.
enum class TMSResend {
  Never,               // the request changes data: its outcome would be unknown
  IfClosedUnanswered,  // the request is safe to repeat
};

// The exchange's own failures: no answer within the response time-out, and
// a connection the server closed (or reset) during the exchange. Both are
// raised as plain Exceptions with these texts in GBK, like every message of
// the library.
inline constexpr std::string_view kMSNoAnswerText = "服务器没有应答，请稍后再试";
inline constexpr std::string_view kMSClosedText = "服务器断开了连接";

// The client with its connection handler, the status notification and the
// exchange lock.
class TZRCustomTCPMSSyncClient : public TZRCustomTCPMSClient {
 public:
  static constexpr int32_t kDefaultResponseTimeout = 30000;

  TZRCustomTCPMSSyncClient() = default;
  ~TZRCustomTCPMSSyncClient() override;

  // Active exactly when a handler exists.
  bool GetActive() const override { return handler_ != nullptr; }
  // Close, then a new handler with a fresh selection state; no connect.
  void Open() override;
  // Frees the handler (disconnecting it).
  void Close() override;

  // Status, then OnStatusChanged (its exceptions swallowed).
  void SetStatus(int32_t value) override;
  // Called on every status change with the client; runs under the exchange
  // lock, so it must not wait for another thread that uses the client.
  std::function<void(TZRCustomTCPMSSyncClient&)> OnStatusChanged;

  // The connection handler; null while inactive. Use it under LockExchange().
  TZRTCPMSClientHandler* Handler() const { return handler_.get(); }

  // Holds the exchange lock for a caller's sequence of steps.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> LockExchange() {
    return std::unique_lock<std::recursive_mutex>(exchangeMutex_);
  }

  // Handler.Connect under the exchange lock; "必须激活才能执行" while
  // inactive. A descendant may recast the errors it raises.
  virtual void EnsureConnected(bool& newConnection);

  // One whole exchange under the exchange lock: EnsureConnected; when the
  // connection is new, OnNewConnection; send Frame with one write; let
  // ReadResponse read the response from a cache stream with
  // ResponseTimeout. Any failure disconnects (the next exchange selects a
  // server anew) and passes on: EnsureConnected's and the hook's errors as
  // they are raised; a response that does not come, or stops coming, within
  // ResponseTimeout as Exception kMSNoAnswerText; a connection that the
  // server closed or reset as Exception kMSClosedText; the reader's own
  // errors (a malformed answer) unchanged; EZRExchangeCut when another
  // thread cut it short (CutExchange).
  //
  // With Resend = IfClosedUnanswered, a connection that this exchange did not
  // open and that turns out closed before any byte of the answer arrived
  // (the send fails, or the first read meets the end of the stream or a
  // reset) is closed and the exchange runs once more on a new connection
  // (new-connection hooks included). A time-out is not a closed connection
  // and is never resent, nor is an exchange that was cut.
  void ExchangeFrame(std::string_view frame, const TMSResponseReader& readResponse,
                     const TMSNewConnectionHook& onNewConnection = {}, TMSResend resend = TMSResend::Never);

  // How long each refill of the response stream may wait, ms.
  int32_t ResponseTimeout() const { return responseTimeout_; }
  void SetResponseTimeout(int32_t value) { responseTimeout_ = value; }

 private:
  // Disconnects when a handler exists; errors of the notifications are
  // swallowed.
  void DisconnectQuietly();

  std::recursive_mutex exchangeMutex_;
  std::unique_ptr<TZRTCPMSClientHandler> handler_;  // guarded by exchangeMutex_
  std::atomic<int32_t> responseTimeout_{kDefaultResponseTimeout};
};
