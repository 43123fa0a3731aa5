// A socket entity for tests: passes every operation to the POSIX entity,
// counts the calls and the sizes sent and received, and can be told to fail
// chosen operations with a given error code. Install it for one scope with
// ScopedSocketEntity. Counters are atomic: peers on other threads do not use
// the entity (they are plain POSIX), but a test may read while a client runs.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "zrnet/ZRSocketHandler.h"
#include "zrnet/ZRSocketHandlerV2.h"

namespace testsupport {

class RecordingSocketEntity : public TSocketEntityV2 {
 public:
  enum class Op { CreateSocket, CloseSocket, Bind, SelectRead, Connect, SendAll, Recv, SendTo, RecvFrom };

  // Makes every later call of Op fail with ErrorCode (errno) until Heal.
  void FailWith(Op op, int errorCode);
  void Heal();

  std::atomic<int> recvCalls{0};
  std::atomic<int> selectCalls{0};
  // The length of every SendAll and every positive Recv, in order.
  std::vector<int32_t> SendSizes() const;
  std::vector<int32_t> RecvSizes() const;

  TSocket CreateSocket(int socketType, int protocol) override;
  bool CloseSocket(TSocket handle) override;
  bool Bind(TSocket handle, const std::string& addr, uint16_t port) override;
  int32_t SelectRead(TSocket handle, int32_t timeoutMs) override;
  bool Connect(TSocket handle, const std::string& addr, uint16_t port, int32_t timeoutMs) override;
  bool SendAll(TSocket handle, const void* buffer, int32_t len) override;
  int32_t Recv(TSocket handle, void* buffer, int32_t len) override;
  // Counted, recorded and failed as a Recv (Op::Recv).
  int32_t RecvNoWait(TSocket handle, void* buffer, int32_t len) override;
  bool SendTo(TSocket handle, const void* buffer, int32_t len, uint32_t addr, uint16_t port) override;
  int32_t RecvFrom(TSocket handle, void* buffer, int32_t len, uint32_t& addr, uint16_t& port) override;

 private:
  // True (with errno set) when Op is told to fail.
  bool Failing(Op op) const;

  // A receive's result, its size kept when bytes came.
  int32_t RecordReceived(int32_t n);

  std::atomic<int> failOp_{-1};
  std::atomic<int> failCode_{0};

  mutable std::mutex mutex_;
  std::vector<int32_t> sendSizes_;  // guarded by mutex_
  std::vector<int32_t> recvSizes_;  // guarded by mutex_
};

// Installs an entity (or none) for the life of the guard, then restores the
// one that was current.
class ScopedSocketEntity {
 public:
  explicit ScopedSocketEntity(TZRSocketEntity* entity) : previous_(SetCurrentSocketEntity(entity)) {}
  ~ScopedSocketEntity() { SetCurrentSocketEntity(previous_); }
  ScopedSocketEntity(const ScopedSocketEntity&) = delete;
  ScopedSocketEntity& operator=(const ScopedSocketEntity&) = delete;

 private:
  TZRSocketEntity* previous_;
};

}  // namespace testsupport
