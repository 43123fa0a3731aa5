/*
 * Stores the bound address and port, each after a CheckInactive call.
 */
#include "zrnet/ZRSocketClient.h"

void TZRCustomSocketClient::SetBoundAddr(const std::string& value) {
  CheckInactive();
  boundAddr_ = value;
}

void TZRCustomSocketClient::SetBoundPort(uint16_t value) {
  CheckInactive();
  boundPort_ = value;
}
