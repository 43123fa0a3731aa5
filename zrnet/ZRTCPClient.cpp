/*
 * Holds one optional TCP connection. Open closes any old one, then builds a handler that creates,
 * binds when asked and connects its socket. The handler is stored only after all of that succeeds,
 * so a failure leaves the client inactive. Sends and receives go through the stored handler.
 */
#include "zrnet/ZRTCPClient.h"

TZRTCPClient::TZRTCPClient() { SetRecvTimeOut(kDefaultRecvTimeOut); }

TZRTCPClient::~TZRTCPClient() { Close(); }

void TZRTCPClient::SetRemoteAddr(const std::string& value) {
  CheckInactive();
  remoteAddr_ = value;
}

void TZRTCPClient::SetRemotePort(uint16_t value) {
  CheckInactive();
  remotePort_ = value;
}

void TZRTCPClient::Open() {
  Close();
  // A failure anywhere frees the new handler (and its socket) on the way out.
  auto handler = std::make_unique<TTCPClientHandler>();
  handler->CreateHandle();
  if (NeedsBind()) handler->Bind(BoundAddr(), BoundPort());
  handler->Connect(remoteAddr_, remotePort_, connectTimeout_);
  handler_ = std::move(handler);
}

void TZRTCPClient::Close() { handler_.reset(); }

void TZRTCPClient::Connect(const std::string& addr, uint16_t port) {
  // The fields are set directly after Close, so CheckInactive is never hit here.
  Close();
  remoteAddr_ = addr;
  remotePort_ = port;
  Open();
}

std::string TZRTCPClient::RecvString() {
  CheckActive();
  // The unsigned time-out, 30000 ms by default, is narrowed to the handler's int32_t.
  return handler_->RecvString(static_cast<int32_t>(RecvTimeOut()));
}

void TZRTCPClient::SendString(std::string_view s) {
  CheckActive();
  handler_->SendString(s);
}
