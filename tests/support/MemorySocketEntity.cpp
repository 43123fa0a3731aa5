#include "tests/support/MemorySocketEntity.h"

#include <algorithm>

TSocket TMemorySocketEntity::CreateSocket(int socketType, int /*protocol*/) {
  // Any small descriptor number will do; nothing is opened.
  return socketType == kSocketTypeStream ? 3 : kInvalidSocket;
}

bool TMemorySocketEntity::SendAll(TSocket, const void* buffer, int32_t len) {
  if (len > 0) Sent.append(static_cast<const char*>(buffer), static_cast<size_t>(len));
  return true;
}

int32_t TMemorySocketEntity::Recv(TSocket, void* buffer, int32_t len) {
  // 0 once the source is exhausted: the peer closed.
  return source_.Read(buffer, std::min(len, pieceSize_));
}

int32_t TMemorySocketEntity::RecvNoWait(TSocket handle, void* buffer, int32_t len) {
  arrived_ = !arrived_;
  return arrived_ ? Recv(handle, buffer, len) : kRecvWouldWait;
}
