// A socket entity without a network, for tests and fuzz targets of readers
// that take their bytes from a TCP stream (the HTTP head reader, say).
//
// Every socket it makes is "connected" to one in-memory source stream: a
// receive hands out the source's next bytes, at most PieceSize at a time as
// TCP segments would arrive, and reports a closed peer (0) once the source
// is exhausted. Waits return at once. A receive that does not wait finds
// nothing every other time, so that readers take both of their paths: the
// one for bytes already there and the one that waits first. Bytes sent are
// collected in Sent. Datagram and server operations fail. Install it with ScopedSocketEntity
// (tests/support/RecordingSocketEntity.h).
#pragma once

#include <cstdint>
#include <string>

#include "zrbase/ZRClasses.h"
#include "zrnet/ZRSocketHandler.h"

class TMemorySocketEntity : public TZRSocketEntity {
 public:
  // Source is not owned and must outlive the entity.
  explicit TMemorySocketEntity(TStream& source, int32_t pieceSize = 4096)
      : source_(source), pieceSize_(pieceSize > 0 ? pieceSize : 1) {}

  // Every byte that went out through SendAll.
  std::string Sent;

  TSocket CreateSocket(int socketType, int protocol) override;
  bool CloseSocket(TSocket) override { return true; }
  bool Bind(TSocket, const std::string&, uint16_t) override { return true; }
  bool GetSockName(TSocket, uint32_t&, uint16_t&) override { return false; }
  bool SetSendBufSize(TSocket, int32_t) override { return true; }
  bool SetRecvBufSize(TSocket, int32_t) override { return true; }
  bool SetSendTimeout(TSocket, int32_t) override { return true; }
  bool SetRecvTimeout(TSocket, int32_t) override { return true; }
  int32_t Shutdown(TSocket) override { return 0; }
  int32_t SelectRead(TSocket, int32_t) override { return 1; }
  int32_t SelectReadMany(TSocket*, int32_t count, int32_t) override { return count; }
  bool Listen(TSocket) override { return false; }
  TSocket Accept(TSocket) override { return kInvalidSocket; }
  bool Connect(TSocket, const std::string&, uint16_t, int32_t) override { return true; }
  bool SetDontLinger(TSocket) override { return true; }
  bool SetNoDelay(TSocket) override { return true; }
  bool SetKeepAlive(TSocket, uint32_t, uint32_t) override { return true; }
  uint32_t GetConnectTime(TSocket) override { return 0; }
  bool GetPeerName(TSocket, uint32_t&, uint16_t&) override { return false; }
  bool SendAll(TSocket, const void* buffer, int32_t len) override;
  int32_t Recv(TSocket, void* buffer, int32_t len) override;
  int32_t RecvNoWait(TSocket handle, void* buffer, int32_t len) override;
  bool SendTo(TSocket, const void*, int32_t, uint32_t, uint16_t) override { return false; }
  int32_t RecvFrom(TSocket, void*, int32_t, uint32_t&, uint16_t&) override { return -1; }
  int32_t GetLastError() override { return 0; }
  std::string ResolveHost(const std::string&, bool) override { return std::string(); }
  std::string GetLocalAddresses() override { return std::string(); }

 private:
  TStream& source_;
  int32_t pieceSize_;
  bool arrived_ = false;  // whether the next receive without a wait finds bytes
};
