/*
 * Each override first asks Failing whether its operation is the one chosen to fail. If so, it
 * returns that operation's failure value with errno set; otherwise it passes the call on to
 * TSocketEntityV2. SelectRead, Recv and RecvNoWait count their calls before that check, so failed
 * calls are counted too. SendAll records its length before the check, and receives record only
 * positive results, through RecordReceived. Only one operation can fail at a time, because a later
 * FailWith replaces the earlier choice.
 */
#include "tests/support/RecordingSocketEntity.h"

#include <cerrno>

namespace testsupport {

// The code is stored before the operation, so a thread that sees the new operation also reads the
// new code under the default sequentially consistent atomics.
void RecordingSocketEntity::FailWith(Op op, int errorCode) {
  failCode_ = errorCode;
  failOp_ = static_cast<int>(op);
}

// -1 matches no Op value, so no operation fails.
void RecordingSocketEntity::Heal() { failOp_ = -1; }

bool RecordingSocketEntity::Failing(Op op) const {
  if (failOp_.load() != static_cast<int>(op)) return false;
  errno = failCode_.load();
  return true;
}

// A copy is returned under the lock, so a test can read it while a client thread is still sending.
std::vector<int32_t> RecordingSocketEntity::SendSizes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sendSizes_;
}

std::vector<int32_t> RecordingSocketEntity::RecvSizes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return recvSizes_;
}

TSocket RecordingSocketEntity::CreateSocket(int socketType, int protocol) {
  if (Failing(Op::CreateSocket)) return kInvalidSocket;
  return TSocketEntityV2::CreateSocket(socketType, protocol);
}

bool RecordingSocketEntity::CloseSocket(TSocket handle) {
  if (Failing(Op::CloseSocket)) return false;
  return TSocketEntityV2::CloseSocket(handle);
}

bool RecordingSocketEntity::Bind(TSocket handle, const std::string& addr, uint16_t port) {
  if (Failing(Op::Bind)) return false;
  return TSocketEntityV2::Bind(handle, addr, port);
}

int32_t RecordingSocketEntity::SelectRead(TSocket handle, int32_t timeoutMs) {
  ++selectCalls;
  if (Failing(Op::SelectRead)) return -1;
  return TSocketEntityV2::SelectRead(handle, timeoutMs);
}

bool RecordingSocketEntity::Connect(TSocket handle, const std::string& addr, uint16_t port, int32_t timeoutMs) {
  if (Failing(Op::Connect)) return false;
  return TSocketEntityV2::Connect(handle, addr, port, timeoutMs);
}

// The length is kept even when the call then fails, and zero lengths are kept too.
bool RecordingSocketEntity::SendAll(TSocket handle, const void* buffer, int32_t len) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sendSizes_.push_back(len);
  }
  if (Failing(Op::SendAll)) return false;
  return TSocketEntityV2::SendAll(handle, buffer, len);
}

int32_t RecordingSocketEntity::Recv(TSocket handle, void* buffer, int32_t len) {
  ++recvCalls;
  if (Failing(Op::Recv)) return -1;
  return RecordReceived(TSocketEntityV2::Recv(handle, buffer, len));
}

// Shares Op::Recv and recvCalls with Recv, so one FailWith(Op::Recv) fails both kinds of receive.
int32_t RecordingSocketEntity::RecvNoWait(TSocket handle, void* buffer, int32_t len) {
  ++recvCalls;
  if (Failing(Op::Recv)) return -1;
  return RecordReceived(TSocketEntityV2::RecvNoWait(handle, buffer, len));
}

// Zero (peer closed) and negative results are passed through without being recorded.
int32_t RecordingSocketEntity::RecordReceived(int32_t n) {
  if (n > 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    recvSizes_.push_back(n);
  }
  return n;
}

// Datagram calls can be failed but are neither counted nor recorded.
bool RecordingSocketEntity::SendTo(TSocket handle, const void* buffer, int32_t len, uint32_t addr, uint16_t port) {
  if (Failing(Op::SendTo)) return false;
  return TSocketEntityV2::SendTo(handle, buffer, len, addr, port);
}

int32_t RecordingSocketEntity::RecvFrom(TSocket handle, void* buffer, int32_t len, uint32_t& addr, uint16_t& port) {
  if (Failing(Op::RecvFrom)) return -1;
  return TSocketEntityV2::RecvFrom(handle, buffer, len, addr, port);
}

}  // namespace testsupport
