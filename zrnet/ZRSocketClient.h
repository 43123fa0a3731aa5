// The base of the socket clients: the local address and port to bind to and
// the receive time limit. BoundAddr and BoundPort change only while inactive.
#pragma once

#include <cstdint>
#include <string>

#include "zrnet/ZRSocketComponent.h"

class TZRCustomSocketClient : public TZRCustomSocketComponent {
 public:
  // Dotted IPv4 text; empty binds to any local address.
  const std::string& BoundAddr() const { return boundAddr_; }
  void SetBoundAddr(const std::string& value);
  // 0 lets the system choose.
  uint16_t BoundPort() const { return boundPort_; }
  void SetBoundPort(uint16_t value);
  // Receive time limit in milliseconds; may change at any time.
  uint32_t RecvTimeOut() const { return recvTimeOut_; }
  void SetRecvTimeOut(uint32_t value) { recvTimeOut_ = value; }

 protected:
  // Whether Open must bind before use.
  bool NeedsBind() const { return !boundAddr_.empty() || boundPort_ != 0; }

 private:
  std::string boundAddr_;
  uint16_t boundPort_ = 0;
  uint32_t recvTimeOut_ = 0;
};
