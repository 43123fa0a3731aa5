/*
 * Owns at most one TUDPHandler: Open swaps in a new socket, bound only when NeedsBind says so, and
 * Close frees it.
 */
#include "zrnet/ZRUDP.h"

TZRUDP::TZRUDP() { SetRecvTimeOut(kDefaultRecvTimeOut); }

TZRUDP::~TZRUDP() { Close(); }

void TZRUDP::Open() {
  Close();
  auto handler = std::make_unique<TUDPHandler>();
  handler->CreateHandle();
  if (NeedsBind()) handler->Bind(BoundAddr(), BoundPort());
  // The handler is stored only once creation and binding succeed, so a failure leaves the
  // component inactive.
  handler_ = std::move(handler);
}

void TZRUDP::Close() { handler_.reset(); }

void TZRUDP::SendTo(const void* buffer, int32_t len, const std::string& addr, uint16_t port) {
  CheckActive();
  handler_->SendTo(buffer, len, IPv4TextToLong(addr), port);
}

void TZRUDP::RecvFrom(std::string& data, std::string& fromAddr, uint16_t& fromPort) {
  data.clear();
  fromAddr.clear();
  CheckActive();
  uint32_t addr = 0;
  data = handler_->RecvFromString(addr, fromPort, static_cast<int32_t>(RecvTimeOut()));
  fromAddr = LongToIPv4Text(addr);
}
