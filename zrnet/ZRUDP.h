// A UDP client component: an unconnected datagram socket that sends byte
// blocks to IPv4 addresses and receives one datagram at a time within
// RecvTimeOut. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "zrnet/ZRSocketClient.h"
#include "zrnet/ZRSocketHandler.h"

class TUDPHandler : public TZRUDPIOHandler {};

class TZRUDP : public TZRCustomSocketClient {
 public:
  static constexpr uint32_t kDefaultRecvTimeOut = 5000;

  TZRUDP();
  ~TZRUDP() override;

  bool GetActive() const override { return handler_ != nullptr; }
  // Closes, then creates a datagram socket and binds when asked. No connect.
  void Open() override;
  void Close() override;

  // Addr is dotted text, converted with IPv4TextToLong (no lookup; a text
  // that is not an address is converted as far as it goes).
  // "必须激活才能执行" while inactive; EZRSocketEntity("SendTo") on failure.
  void SendTo(const void* buffer, int32_t len, const std::string& addr, uint16_t port);
  // One datagram of at most 512 bytes within RecvTimeOut; Data and FromAddr
  // are emptied first. An empty datagram gives an empty Data.
  // EZRSocketSelectTimeout when nothing arrives in time.
  void RecvFrom(std::string& data, std::string& fromAddr, uint16_t& fromPort);

  // The socket; null while inactive. Owned by the component.
  TUDPHandler* Handler() const { return handler_.get(); }

 private:
  std::unique_ptr<TUDPHandler> handler_;
};
