// The socket entity over POSIX sockets, the process's current entity.
//
// Sockets are created close-on-exec and stay blocking. Waits use poll() and
// resume after a signal with the time that is left; sends never raise
// SIGPIPE (MSG_NOSIGNAL). The error code is errno, its text strerror's.
// The entity keeps no state and may be called from any thread.
#pragma once

#include "zrnet/ZRSocketHandler.h"

class TSocketEntityV2 : public TZRSocketEntity {
 public:
  // The process's single instance.
  static TSocketEntityV2& Instance();

  TSocket CreateSocket(int socketType, int protocol) override;
  bool CloseSocket(TSocket handle) override;
  bool Bind(TSocket handle, const std::string& addr, uint16_t port) override;
  bool GetSockName(TSocket handle, uint32_t& addr, uint16_t& port) override;
  bool SetSendBufSize(TSocket handle, int32_t size) override;
  bool SetRecvBufSize(TSocket handle, int32_t size) override;
  bool SetSendTimeout(TSocket handle, int32_t ms) override;
  bool SetRecvTimeout(TSocket handle, int32_t ms) override;
  int32_t Shutdown(TSocket handle) override;
  int32_t SelectRead(TSocket handle, int32_t timeoutMs) override;
  int32_t SelectReadMany(TSocket* handles, int32_t count, int32_t timeoutMs) override;
  bool Listen(TSocket handle) override;
  TSocket Accept(TSocket handle) override;
  // Non-blocking connect and a poll for its outcome within TimeoutMs; the
  // socket's blocking mode is restored afterwards.
  bool Connect(TSocket handle, const std::string& addr, uint16_t port, int32_t timeoutMs) override;
  bool SetDontLinger(TSocket handle) override;
  bool SetNoDelay(TSocket handle) override;
  // SO_KEEPALIVE with the idle time and probe interval in whole seconds (at least 1).
  bool SetKeepAlive(TSocket handle, uint32_t timeMs, uint32_t intervalMs) override;
  // Linux keeps no connection age for a socket: always 0 ("unknown").
  uint32_t GetConnectTime(TSocket handle) override;
  bool GetPeerName(TSocket handle, uint32_t& addr, uint16_t& port) override;
  bool SendAll(TSocket handle, const void* buffer, int32_t len) override;
  int32_t Recv(TSocket handle, void* buffer, int32_t len) override;
  int32_t RecvNoWait(TSocket handle, void* buffer, int32_t len) override;
  bool SendTo(TSocket handle, const void* buffer, int32_t len, uint32_t addr, uint16_t port) override;
  int32_t RecvFrom(TSocket handle, void* buffer, int32_t len, uint32_t& addr, uint16_t& port) override;
  int32_t GetLastError() override;
  // getaddrinfo for IPv4; duplicate addresses are dropped, order is kept.
  std::string ResolveHost(const std::string& name, bool all) override;
  std::string GetLocalAddresses() override;
};
