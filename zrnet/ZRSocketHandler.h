// The socket layer: the socket entity (every operating-system socket call of
// the network library goes through it), the socket handlers that own one
// socket and turn the entity's results into exceptions, the library's socket
// exceptions and the IPv4 helper routines. Only IPv4 is supported.
//
// The entity is a stateless table of operations; exactly one implementation
// is current per process. The POSIX one (TSocketEntityV2,
// zrnet/ZRSocketHandlerV2.h) is installed the first time the current entity
// is asked for; tests may install another (SetCurrentSocketEntity) to inject
// failures. The entity may be called from any thread.
//
// A handler has no lock: one handler is used by one thread at a time.
// Sockets stay blocking; every receive with a time limit first waits for
// data (poll) and only then reads (the cache stream first takes what has
// arrived without waiting, and waits only when nothing has), and a connect
// with a time limit runs non-blocking only until it is done. Addresses
// passed as numbers are in host order, first octet in the top byte; ports
// are in host order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zrbase/ZRSysUtils.h"

// A socket descriptor; kInvalidSocket means no socket.
using TSocket = int32_t;
inline constexpr TSocket kInvalidSocket = -1;

// Socket types and protocols as the handlers report them.
inline constexpr int kSocketTypeStream = 1;
inline constexpr int kSocketTypeDatagram = 2;
inline constexpr int kProtocolTCP = 6;
inline constexpr int kProtocolUDP = 17;

// The entity's operations, in slot order. "ok" results are Booleans; counts
// follow the system calls (-1 error). The error code of a failed call is
// GetLastError(), read in the same thread right after the failure.
class TZRSocketEntity {
 public:
  TZRSocketEntity() = default;
  TZRSocketEntity(const TZRSocketEntity&) = delete;
  TZRSocketEntity& operator=(const TZRSocketEntity&) = delete;
  virtual ~TZRSocketEntity() = default;

  virtual TSocket CreateSocket(int socketType, int protocol) = 0;            // 1
  virtual bool CloseSocket(TSocket handle) = 0;                              // 2
  // An empty Addr binds to any local address; otherwise dotted text (no lookup).
  virtual bool Bind(TSocket handle, const std::string& addr, uint16_t port) = 0;  // 3
  virtual bool GetSockName(TSocket handle, uint32_t& addr, uint16_t& port) = 0;   // 4
  virtual bool SetSendBufSize(TSocket handle, int32_t size) = 0;             // 5
  virtual bool SetRecvBufSize(TSocket handle, int32_t size) = 0;             // 6
  virtual bool SetSendTimeout(TSocket handle, int32_t ms) = 0;               // 7
  virtual bool SetRecvTimeout(TSocket handle, int32_t ms) = 0;               // 8
  virtual int32_t Shutdown(TSocket handle) = 0;                              // 9
  // TimeoutMs = -1: 1 at once without waiting. Otherwise waits up to
  // TimeoutMs (other negative values do not wait): -1 error, 0 time-out,
  // 1 readable (also on close or a pending error).
  virtual int32_t SelectRead(TSocket handle, int32_t timeoutMs) = 0;         // 10
  // Waits on the first 64 handles at most (TimeoutMs = -1: no limit); every
  // entry that is not readable afterwards is set to kInvalidSocket. Returns
  // the number of readable handles, 0 on time-out, -1 on error.
  virtual int32_t SelectReadMany(TSocket* handles, int32_t count, int32_t timeoutMs) = 0;  // 11
  virtual bool Listen(TSocket handle) = 0;                                   // 12
  // The peer's address is discarded; kInvalidSocket on failure.
  virtual TSocket Accept(TSocket handle) = 0;                                // 13
  // Addr is dotted text (no lookup). TimeoutMs bounds the wait for the
  // connection (negative: the system's own limit only); a connect that is not
  // done by then fails with ETIMEDOUT. The socket stays blocking afterwards.
  virtual bool Connect(TSocket handle, const std::string& addr, uint16_t port,
                       int32_t timeoutMs) = 0;                               // 14
  virtual bool SetDontLinger(TSocket handle) = 0;                            // 15
  virtual bool SetNoDelay(TSocket handle) = 0;                               // 16
  virtual bool SetKeepAlive(TSocket handle, uint32_t timeMs, uint32_t intervalMs) = 0;  // 17
  // Milliseconds since the connection was made; 0 when unknown.
  virtual uint32_t GetConnectTime(TSocket handle) = 0;                       // 18
  virtual bool GetPeerName(TSocket handle, uint32_t& addr, uint16_t& port) = 0;  // 19
  // Sends every byte; false as soon as a send fails.
  virtual bool SendAll(TSocket handle, const void* buffer, int32_t len) = 0;  // 20
  // One receive: -1 error, 0 closed by the peer, else the bytes received.
  virtual int32_t Recv(TSocket handle, void* buffer, int32_t len) = 0;       // 21
  virtual bool SendTo(TSocket handle, const void* buffer, int32_t len, uint32_t addr,
                      uint16_t port) = 0;                                    // 22
  // One datagram; when the count is not negative, the sender is returned.
  virtual int32_t RecvFrom(TSocket handle, void* buffer, int32_t len, uint32_t& addr,
                           uint16_t& port) = 0;                              // 23
  virtual int32_t GetLastError() = 0;                                        // 24
  // Name's IPv4 addresses as dotted text joined by "," (All) or only the
  // first; empty when the name does not resolve.
  virtual std::string ResolveHost(const std::string& name, bool all) = 0;    // 25
  // Every address of this host's name, as ResolveHost with All.
  virtual std::string GetLocalAddresses() = 0;                               // 26
  // One receive that does not wait: the bytes received, 0 closed by the
  // peer, -1 error, kRecvWouldWait when nothing has arrived yet. The default
  // always answers kRecvWouldWait, so that an entity without it still
  // serves every receive through SelectRead and Recv.
  static constexpr int32_t kRecvWouldWait = -2;
  virtual int32_t RecvNoWait(TSocket handle, void* buffer, int32_t len);  // 27
};

// The current entity, or null when none is installed. The POSIX entity is
// installed on the first call unless another (or none) was set before.
TZRSocketEntity* CurrentSocketEntity();
// Installs Entity (not owned; null for none) and returns the previous one.
TZRSocketEntity* SetCurrentSocketEntity(TZRSocketEntity* entity);

// ---------------------------------------------------------------------------
// Exceptions. Messages are GBK.

// A handler was created while no entity is current.
class EZRSocketNormal : public Exception {
 public:
  using Exception::Exception;
};

// Silent (never shown): the base of a time-out and a closed peer.
class EZRSocketSlient : public EAbort {
 public:
  using EAbort::EAbort;
};

// An operating-system call failed: "[" + Operation + "]" + the system's text
// for ErrorCode, which is read from the current entity at construction.
class EZRSocketEntity : public Exception {
 public:
  explicit EZRSocketEntity(std::string_view operation);
  EZRSocketEntity(std::string_view operation, int32_t errorCode);
  int32_t ErrorCode() const noexcept { return errorCode_; }

 private:
  int32_t errorCode_;
};

// The peer closed the connection during a receive ("Recv时对方关闭连接").
class EZRSocketClosed : public EZRSocketSlient {
 public:
  EZRSocketClosed();
};

// A wait for data timed out ("Select时等待超时").
class EZRSocketSelectTimeout : public EZRSocketSlient {
 public:
  EZRSocketSelectTimeout();
};

// The system's message for an error code (GBK), trailing blanks and control
// characters removed; empty when the system has none.
std::string SysErrorMessage(int32_t errorCode);

// ---------------------------------------------------------------------------
// Handlers. Order of use: create, CreateHandle, (Bind), Connect (TCP), sends
// and receives, CloseHandle or destruction. Address texts are dotted IPv4;
// handlers never look names up.

class TZRSocketHandler {
 public:
  // Raises EZRSocketNormal when no entity is current; the entity current now
  // serves this handler for its whole life.
  TZRSocketHandler();
  TZRSocketHandler(const TZRSocketHandler&) = delete;
  TZRSocketHandler& operator=(const TZRSocketHandler&) = delete;
  // Closes the socket (CloseHandle).
  virtual ~TZRSocketHandler();

  virtual int SocketType() const = 0;
  virtual int Protocol() const = 0;
  // Takes Value as the held socket (an accepted connection, for example)
  // without closing a socket held before.
  virtual void SetHandle(TSocket value) { handle_ = value; }

  TSocket Handle() const { return handle_; }
  bool HandleAllocated() const { return handle_ != kInvalidSocket; }

  // A new socket of SocketType/Protocol; EZRSocketEntity("CreateHandle").
  // A socket held before is replaced, not closed: call it on a fresh or
  // closed handler.
  void CreateHandle();
  // True when no socket is held or the close succeeded (the handle is then
  // cleared); a failed close keeps the handle. Never raises.
  bool CloseHandle();
  // EZRSocketEntity("Bind") on failure.
  void Bind(const std::string& addr, uint16_t port);
  // The local address and port (after Bind with port 0, the port chosen);
  // EZRSocketEntity("GetSockName") on failure.
  void GetSockName(uint32_t& addr, uint16_t& port);
  // Waits until data (or a close) is readable: TimeoutMs = -1 returns at
  // once. EZRSocketSelectTimeout on time-out, EZRSocketEntity("Select") on error.
  void WaitForData(int32_t timeoutMs);
  // Shuts the held socket down in both directions (a connect, send or
  // receive in progress on it fails at once; the socket stays held until
  // CloseHandle). False when no socket is held or the call failed. Another
  // thread may call it, provided the owner does not close the socket
  // meanwhile (the message-server client guards this with its cut lock).
  bool Shutdown();

 protected:
  TZRSocketEntity& Entity() const { return *entity_; }

 private:
  TZRSocketEntity* entity_;
  TSocket handle_ = kInvalidSocket;
};

// A TCP stream socket.
class TZRTCPHandler : public TZRSocketHandler {
 public:
  int SocketType() const override { return kSocketTypeStream; }
  int Protocol() const override { return kProtocolTCP; }
  // Disables Nagle's delay; returns the entity's result.
  bool SetNoDelay();
  // Server side (the local exchange and test peers): listen on the bound
  // socket, EZRSocketEntity("Listen"); accept one connection, returning its
  // socket for another handler's SetHandle, EZRSocketEntity("Accept").
  void Listen();
  TSocket Accept();
};

// Sends and receives on a connected TCP socket.
class TZRTCPIOHandler : public TZRTCPHandler {
 public:
  // Sends all Len bytes (nothing when Len < 0); EZRSocketEntity("Send").
  void SendBuffer(const void* buffer, int32_t len);
  void SendString(std::string_view s);
  // WaitForData(TimeoutMs), then one receive of at most Len bytes: returns
  // 1..Len. EZRSocketClosed when the peer closed, EZRSocketEntity("Recv") on
  // error. Len <= 0 returns 0 without waiting.
  int32_t RecvBuffer(void* buffer, int32_t len, int32_t timeoutMs);
  // One receive of at most Len bytes that does not wait: 1..Len, or 0 when
  // nothing has arrived yet (RecvBuffer then waits for it). EZRSocketClosed
  // and EZRSocketEntity("Recv") as RecvBuffer. Len <= 0 returns 0.
  int32_t RecvBufferNoWait(void* buffer, int32_t len);
  // One RecvBuffer of at most 4096 bytes.
  std::string RecvString(int32_t timeoutMs);
  // Receives until Len bytes arrived, the peer closed or TimeoutMs ran out:
  // the limit covers the whole read (-1: none). Returns the bytes received,
  // possibly fewer than Len; a time-out or close is not raised, other
  // failures are.
  int32_t RecvFull(void* buffer, int32_t len, int32_t timeoutMs);
};

// The client side of a TCP connection.
class TZRTCPClientHandler : public TZRTCPIOHandler {
 public:
  // Addr is dotted IPv4 text; EZRSocketEntity("Connect") on failure, also
  // when the connection is not made within TimeoutMs (negative: no limit of
  // our own, the system gives up after about two minutes).
  void Connect(const std::string& addr, uint16_t port, int32_t timeoutMs = -1);
};

// A UDP datagram socket.
class TZRUDPHandler : public TZRSocketHandler {
 public:
  int SocketType() const override { return kSocketTypeDatagram; }
  int Protocol() const override { return kProtocolUDP; }
};

class TZRUDPIOHandler : public TZRUDPHandler {
 public:
  // EZRSocketEntity("SendTo") on failure.
  void SendTo(const void* buffer, int32_t len, uint32_t addr, uint16_t port);
  void SendToString(std::string_view s, uint32_t addr, uint16_t port);
  // WaitForData(TimeoutMs), then one datagram of at most Len bytes; an empty
  // datagram returns 0. EZRSocketEntity("RecvFrom") on error.
  int32_t RecvFrom(void* buffer, int32_t len, uint32_t& addr, uint16_t& port, int32_t timeoutMs);
  // One datagram of at most 512 bytes; Addr is 0 until one arrives.
  std::string RecvFromString(uint32_t& addr, uint16_t& port, int32_t timeoutMs);
  // RecvFromString without the sender.
  std::string RecvString(int32_t timeoutMs);
};

// ---------------------------------------------------------------------------
// Free routines.

// True when S holds only digits and dots, exactly three dots and no empty
// group. Group values are not checked (999.1.1.1 passes).
bool IsIPv4Text(std::string_view s);
// Dotted text to a host-order number; scans from the end and stops at the
// first character that does not fit (no error result).
uint32_t IPv4TextToLong(std::string_view s);
// A host-order number as dotted decimal text.
std::string LongToIPv4Text(uint32_t value);
// Reverses the four bytes (network <-> host order).
uint32_t SwapLong(uint32_t value);

// The current entity's ResolveHost and GetLocalAddresses; EZRSocketNormal
// when no entity is current.
std::string ResolveHost(const std::string& name, bool all);
std::string GetLocalAddresses();

// Dotted IPv4 addresses joined by ",": all of them, or only the first.
std::string JoinIPv4List(const uint32_t* addrs, size_t count, bool all);

// The configured DNS servers: the IPv4 "nameserver" lines of a resolver
// configuration, joined by ",". A missing file gives an empty text.
inline constexpr const char* kResolvConfPath = "/etc/resolv.conf";
std::string GetDNSServers(const std::string& resolvConfPath = kResolvConfPath);
std::string ParseResolvConf(std::string_view text);

// The default gateways: the gateway of every default route of the kernel's
// routing table, joined by ",". A missing file gives an empty text.
inline constexpr const char* kRouteTablePath = "/proc/net/route";
std::string GetGateways(const std::string& routeTablePath = kRouteTablePath);
std::string ParseRouteTable(std::string_view text);
