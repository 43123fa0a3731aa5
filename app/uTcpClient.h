// The application's message-server client TTcpClient: the library client
// with the UDP probe that picks among several eligible servers, the entry
// point that callers use to obtain a connection, and the typed exchange
// that every sender on the session's connection uses (request object in,
// response object out).
//
// One TTcpClient is shared by the main thread, the login thread, the refresh
// thread and the usage-report thread. Each exchange runs under the client's
// exchange lock (zrnet/ZRTCPMSClient.h); a sequence that must stay one unit
// (EnsureConnected, then Handler()->Current()) holds LockExchange() around it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "protocol/uMsgBase.h"
#include "protocol/uMsgConst.h"
#include "protocol/uMsgPack.h"
#include "zrnet/ZRTCPMSClient.h"

class TTcpClient : public TZRCustomTCPMSSyncClient {
 public:
  // The TCP port of the message servers.
  static constexpr uint16_t kDefaultPort = MsgConst::MessagePort;
  // The UDP port the servers answer the probe on, and how long the probe
  // waits for an answer in all.
  static constexpr uint16_t kDefaultProbePort = MsgConst::ProbePort;
  static constexpr uint32_t kDefaultProbeWindow = 5000;

  TTcpClient();
  ~TTcpClient() override;

  uint16_t ProbePort() const { return probePort_; }
  void SetProbePort(uint16_t value) { probePort_ = value; }
  uint32_t ProbeWindow() const { return probeWindow_; }
  void SetProbeWindow(uint32_t value) { probeWindow_ = value; }

  // The UDP probe: sends the probe datagram to every candidate, then takes
  // the sender of the first acceptable answer (47 bytes, from a candidate,
  // byte 40 not 0, bytes 41-42 = Port little-endian). No acceptable answer
  // within ProbeWindow: the first candidate. Failures to send or receive do
  // not end the probe early.
  std::string ChooseServer(const std::vector<std::string>& candidates) override;

  // Makes sure a connection exists (the library's EnsureConnected). Its
  // errors arrive as a plain Exception carrying the message (GBK, as every
  // message here; MessageUtf8() gives the text to show), so callers need
  // not know the socket layer's classes. When the connection is new, the
  // session hook runs next, still under the exchange lock, whoever asked
  // for the connection; its failure disconnects and passes on unchanged.
  void EnsureConnected(bool& newConnection) override;

  // What every new connection runs before its first request (the data
  // module's silent re-login). Set once before the client is shared.
  void SetSessionHook(std::function<void()> hook) { sessionHook_ = std::move(hook); }

  // One exchange: the request's packet (MPPacket) out, the response read
  // with its LoadFromStream, all under the exchange lock. OnNewConnection
  // runs first when the connection is new (the log-in again of a signed-in
  // session); it may call Exchange itself. A request that is safe to repeat
  // (TMPRequest::SafeToRepeat) goes out once more on a new connection when
  // the held one turns out closed before any answer came. Any failure
  // disconnects and passes on (see ExchangeFrame).
  void Exchange(const TMPRequest& request, TMsgBase& response,
                const TMSNewConnectionHook& onNewConnection = {});

 private:
  uint16_t probePort_ = kDefaultProbePort;
  uint32_t probeWindow_ = kDefaultProbeWindow;
  std::function<void()> sessionHook_;
};
