// Streams over a connected TCP handler, so that decoders read replies
// straight from the connection. The handler is not owned: freeing a stream
// leaves the handler and its socket alone. A stream lives for one exchange
// and is used by one thread at a time. Streams are forward-only: size and
// position are refused.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "zrbase/ZRClasses.h"
#include "zrnet/ZRSocketHandler.h"

class TZRTCPStream : public TStream {
 public:
  static constexpr int32_t kDefaultTimeout = 30000;

  explicit TZRTCPStream(TZRTCPIOHandler* handler) : handler_(handler) {}

  // Receives up to Count bytes within Timeout for the whole read; fewer when
  // the time ran out or the peer closed (never raised).
  int32_t Read(void* buffer, int32_t count) override;
  // Sends every byte at once; returns Count.
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t GetSize() override;                               // "不能确定大小"
  void SetSize(int64_t newSize) override;                   // "不允许改变大小"
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;  // "不支持任何定位操作"
  const char* ClassName() const override { return "TZRTCPStream"; }

  TZRTCPIOHandler* Handler() const { return handler_; }
  // Receive time limit in milliseconds (-1: none).
  int32_t Timeout() const { return timeout_; }
  void SetTimeout(int32_t value) { timeout_ = value; }

 protected:
  // "处理器不存在" without a handler, "处理器未初始化" without a socket.
  void CheckHandler() const;

 private:
  TZRTCPIOHandler* handler_;
  int32_t timeout_ = kDefaultTimeout;
};

// A TCP stream with a 4096-byte buffer in each direction. Reads are served
// from the read buffer, refilled with one receive of at most 4096 bytes (each
// refill waits up to Timeout); a refill that times out or meets a closed peer
// ends the read short, quietly, and ReadEnd tells which of the two it was.
// Writes collect in the write buffer and go out when it is full or before the
// next read; writes of 4096 bytes or more are sent straight from the caller's
// buffer. The destructor sends what is left and swallows any failure of that
// send.
//
// The buffered bytes are the stream's read window (TStream): while nothing
// waits to be sent, ReadBuffer takes a field the buffer holds whole without
// a call, and so does Read. Consumed counts what readers have taken.
class TZRTCPCacheStream : public TZRTCPStream {
 public:
  static constexpr int32_t kBufferSize = 4096;

  explicit TZRTCPCacheStream(TZRTCPIOHandler* handler) : TZRTCPStream(handler) {
    windowNext_ = windowEnd_ = readLimit_ = readBuf_.data();
  }
  ~TZRTCPCacheStream() override;

  // A read that the buffer serves whole, with nothing waiting to be sent,
  // stays inline: decoders read replies in fields of a few bytes.
  int32_t Read(void* buffer, int32_t count) override {
    if (count > 0 && count <= windowEnd_ - windowNext_) {
      std::memcpy(buffer, windowNext_, static_cast<size_t>(count));
      windowNext_ += count;
      return count;
    }
    return ReadSlow(buffer, count);
  }
  int32_t Write(const void* buffer, int32_t count) override;
  const char* ClassName() const override { return "TZRTCPCacheStream"; }

  // Sends the bytes waiting in the write buffer.
  void FlushWrite();
  // Reads up to and including Terminator and returns the text before it
  // (at most MaxLen bytes); the bytes after the terminator stay buffered.
  // MaxLen <= 0 returns an empty text without reading. Raises Exception
  // "在达到最大长度时未接收到结束符" when MaxLen bytes and the terminator's
  // length went by without it (the read position is then undefined), and
  // "等待结束符时遇到读取超时或连接关闭" on time-out or close.
  std::string ReadUntil(std::string_view terminator, int32_t maxLen);

  // Why the last refill brought nothing: rePending while none has come up
  // short, reTimedOut or reClosed (the peer closed its side).
  enum TReadEnd { rePending, reTimedOut, reClosed };
  TReadEnd ReadEnd() const { return readEnd_; }
  // Bytes received from the connection so far (buffered ones included).
  int64_t Received() const { return received_; }
  // Bytes readers have taken so far (received, no longer buffered).
  int64_t Consumed() const { return received_ - ReadBuffered(); }

  // An end for every wait of the stream: a refill waits at most until then
  // (and at most Timeout), and one asked for after it comes back empty at
  // once (reTimedOut). So a peer that trickles a byte within each wait
  // cannot hold the reader past the end. No end by default.
  void SetDeadline(std::chrono::steady_clock::time_point end) {
    deadline_ = end;
    hasDeadline_ = true;
  }

  // For tests: bytes waiting in each buffer.
  int32_t ReadBuffered() const { return static_cast<int32_t>(readLimit_ - windowNext_); }
  int32_t WriteBuffered() const { return writeCount_; }

 private:
  int32_t ReadSlow(void* buffer, int32_t count);
  // One receive into the read buffer (replacing what it held); 0 on
  // time-out or a closed peer. Only the stream's own reads may refill it.
  int32_t FillBuffer();
  // The read window shows the buffered bytes [windowNext_, readLimit_) while
  // nothing waits to be sent, and nothing else (so that a read sends first).
  void ShowWindow() { windowEnd_ = writeCount_ == 0 ? readLimit_ : windowNext_; }
  // The buffer holds the N bytes just received, none taken.
  void Refilled(int32_t n) {
    windowNext_ = readBuf_.data();
    readLimit_ = readBuf_.data() + n;
    ShowWindow();
  }

  std::array<char, kBufferSize> readBuf_;
  std::array<char, kBufferSize> writeBuf_;
  const char* readLimit_;  // end of the buffered bytes (windowNext_ is the next one)
  uint16_t writeCount_ = 0;
  TReadEnd readEnd_ = rePending;
  int64_t received_ = 0;
  bool hasDeadline_ = false;
  std::chrono::steady_clock::time_point deadline_{};
};

// Writes the bytes of S with the stream's WriteBuffer; nothing for an empty S.
void WriteString(TStream& stream, std::string_view s);
// WriteString(S1), then WriteString(S2): a header line and its line end.
void WriteStrings(TStream& stream, std::string_view s1, std::string_view s2);
