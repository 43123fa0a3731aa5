// A TCP client component: one connection to a remote IPv4 address and port
// for short request/response exchanges. The address must be dotted text:
// callers resolve names first (ResolveHost). Used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zrnet/ZRSocketClient.h"
#include "zrnet/ZRSocketHandler.h"

class TTCPClientHandler : public TZRTCPClientHandler {};

class TZRTCPClient : public TZRCustomSocketClient {
 public:
  static constexpr uint32_t kDefaultRecvTimeOut = 30000;

  TZRTCPClient();
  ~TZRTCPClient() override;

  const std::string& RemoteAddr() const { return remoteAddr_; }
  void SetRemoteAddr(const std::string& value);
  uint16_t RemotePort() const { return remotePort_; }
  void SetRemotePort(uint16_t value);

  // Active exactly when a handler exists.
  bool GetActive() const override { return handler_ != nullptr; }
  // Closes, then creates a socket, binds when asked and connects. A failure
  // (EZRSocketEntity "[Connect]...") leaves the client inactive.
  void Open() override;
  // Closes the socket and frees the handler.
  void Close() override;
  void Connect(const std::string& addr, uint16_t port);
  void Disconnect() { Close(); }
  // How long a connect may take, ms; -1 (the default): the system's limit.
  int32_t ConnectTimeout() const { return connectTimeout_; }
  void SetConnectTimeout(int32_t value) { connectTimeout_ = value; }

  // One receive of at most 4096 bytes within RecvTimeOut (whatever arrives
  // first). "必须激活才能执行" while inactive.
  std::string RecvString();
  // Sends every byte. "必须激活才能执行" while inactive.
  void SendString(std::string_view s);

  // The connection, for callers that wrap it in a TZRTCPStream; null while
  // inactive. Owned by the client.
  TTCPClientHandler* Handler() const { return handler_.get(); }

 private:
  std::string remoteAddr_;
  uint16_t remotePort_ = 0;
  int32_t connectTimeout_ = -1;
  std::unique_ptr<TTCPClientHandler> handler_;
};
