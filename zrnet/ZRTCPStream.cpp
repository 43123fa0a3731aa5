/*
 * Implements the two TCP streams: the plain one passes each Read and Write straight to the
 * handler, and the cached one stages bytes in a read buffer and a write buffer. In the cached
 * stream, each read path (ReadSlow, ReadUntil) first calls FlushWrite so that a pending request
 * leaves before its answer is awaited. It then refills through FillBuffer and resets the read
 * window with Refilled. Write and FlushWrite end with ShowWindow, which opens the inline Read path
 * only while no bytes wait to be sent.
 */
#include "zrnet/ZRTCPStream.h"

#include <algorithm>
#include <cstring>

// ---------------------------------------------------------------------------
// TZRTCPStream

void TZRTCPStream::CheckHandler() const {
  if (!handler_) throw Exception(Utf8ToGbk("处理器不存在"));
  if (!handler_->HandleAllocated()) throw Exception(Utf8ToGbk("处理器未初始化"));
}

int32_t TZRTCPStream::Read(void* buffer, int32_t count) {
  CheckHandler();
  return handler_->RecvFull(buffer, count, timeout_);
}

int32_t TZRTCPStream::Write(const void* buffer, int32_t count) {
  CheckHandler();
  handler_->SendBuffer(buffer, count);
  // SendBuffer returns nothing, so Count is reported as written.
  return count;
}

int64_t TZRTCPStream::GetSize() { throw Exception(Utf8ToGbk("不能确定大小")); }

void TZRTCPStream::SetSize(int64_t) { throw Exception(Utf8ToGbk("不允许改变大小")); }

int64_t TZRTCPStream::Seek(int64_t, TSeekOrigin) { throw Exception(Utf8ToGbk("不支持任何定位操作")); }

// ---------------------------------------------------------------------------
// TZRTCPCacheStream

TZRTCPCacheStream::~TZRTCPCacheStream() {
  try {
    FlushWrite();
  } catch (...) {
    // A destructor cannot report the failed send; the caller's next
    // exchange on the connection will.
  }
}

void TZRTCPCacheStream::FlushWrite() {
  if (writeCount_ == 0) return;
  CheckHandler();
  Handler()->SendBuffer(writeBuf_.data(), writeCount_);
  writeCount_ = 0;
  // With the write buffer empty again, the inline read window reopens over the bytes still
  // buffered.
  ShowWindow();
}

int32_t TZRTCPCacheStream::FillBuffer() {
  CheckHandler();
  int32_t wait = Timeout();
  if (hasDeadline_) {
    const int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now()).count();
    // A deadline already passed ends the read as a time-out without touching the socket.
    if (left <= 0) {
      readEnd_ = reTimedOut;
      return 0;
    }
    // The wait is cut to the time left: Timeout 30000 with 1200 ms left waits 1200 ms, and a
    // negative Timeout (no limit) is replaced by the time left too.
    if (wait < 0 || left < wait) wait = static_cast<int32_t>(left);
  }
  try {
    // What has arrived is taken without a wait; only an empty socket is
    // waited on (a wait and a receive per refill would double the calls).
    int32_t n = Handler()->RecvBufferNoWait(readBuf_.data(), kBufferSize);
    if (n == 0) n = Handler()->RecvBuffer(readBuf_.data(), kBufferSize, wait);
    // Counts each byte taken from the socket, so Consumed can subtract what is still buffered.
    received_ += n;
    return n;
  } catch (const EZRSocketClosed&) {
    readEnd_ = reClosed;
    return 0;
  } catch (const EZRSocketSlient&) {
    readEnd_ = reTimedOut;
    return 0;
  }
}

int32_t TZRTCPCacheStream::ReadSlow(void* buffer, int32_t count) {
  if (count <= 0) return 0;
  // A request written through the stream must be on the wire before its
  // answer is awaited.
  FlushWrite();
  char* out = static_cast<char*>(buffer);
  const int32_t asked = count;
  const int32_t avail = ReadBuffered();
  if (avail >= count) {
    std::memcpy(out, windowNext_, static_cast<size_t>(count));
    windowNext_ += count;
    return count;
  }
  if (avail > 0) {
    std::memcpy(out, windowNext_, static_cast<size_t>(avail));
    out += avail;
    count -= avail;
  }
  // Marks the drained buffer empty before refilling, so the window stops showing bytes already
  // copied out.
  Refilled(0);
  while (count > 0) {
    const int32_t n = FillBuffer();
    Refilled(n);
    // An empty refill (time-out or close) ends the read short: if 10 bytes were asked and 4
    // copied, it returns 4.
    if (n == 0) return asked - count;
    const int32_t m = std::min(n, count);
    std::memcpy(out, windowNext_, static_cast<size_t>(m));
    windowNext_ += m;
    out += m;
    count -= m;
  }
  return asked;
}

int32_t TZRTCPCacheStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  const char* in = static_cast<const char*>(buffer);
  int32_t rest = count;
  if (writeCount_ > 0) {
    int32_t space = kBufferSize - writeCount_;
    // Strictly greater: input that exactly fills the buffer takes the send path below.
    if (space > rest) {
      std::memcpy(writeBuf_.data() + writeCount_, in, static_cast<size_t>(rest));
      writeCount_ = static_cast<uint16_t>(writeCount_ + rest);
      return count;  // the window is hidden already
    }
    // With 100 bytes waiting and 5000 written, 3996 complete the buffer for one 4096-byte send,
    // and the last 1004 are kept below.
    std::memcpy(writeBuf_.data() + writeCount_, in, static_cast<size_t>(space));
    CheckHandler();
    Handler()->SendBuffer(writeBuf_.data(), kBufferSize);
    writeCount_ = 0;
    in += space;
    rest -= space;
  }
  while (rest >= kBufferSize) {
    CheckHandler();
    Handler()->SendBuffer(in, kBufferSize);
    in += kBufferSize;
    rest -= kBufferSize;
  }
  if (rest > 0) {
    std::memcpy(writeBuf_.data(), in, static_cast<size_t>(rest));
    writeCount_ = static_cast<uint16_t>(rest);
  }
  // The window closes while bytes wait, so the next read flushes them first.
  ShowWindow();
  return count;
}

std::string TZRTCPCacheStream::ReadUntil(std::string_view terminator, int32_t maxLen) {
  if (maxLen <= 0) return {};
  FlushWrite();
  const size_t termLen = terminator.size();
  // Up to MaxLen bytes of text plus the terminator are copied: MaxLen 80 with a two-byte
  // terminator allows 82.
  const size_t limit = static_cast<size_t>(maxLen) + termLen;
  std::string s;
  s.reserve(std::min<size_t>(limit, 4 * kBufferSize));
  // Searches the bytes copied so far from From on; the position just after
  // the terminator, or npos.
  auto search = [&](size_t from) -> size_t {
    size_t p = s.find(terminator, from);
    return p == std::string::npos ? p : p + termLen;
  };

  // What is buffered already.
  size_t take = std::min<size_t>(static_cast<size_t>(ReadBuffered()), limit);
  s.append(windowNext_, take);
  size_t end = search(0);
  if (end != std::string::npos) {
    // Only the bytes through the terminator are consumed; the rest stay buffered for later reads.
    windowNext_ += end;
    s.resize(end - termLen);
    return s;
  }
  windowNext_ += take;

  // Refills until the terminator shows (it may span two refills) or the
  // length limit is reached.
  while (s.size() < limit) {
    const int32_t n = FillBuffer();
    Refilled(n);
    if (n == 0) break;
    const size_t before = s.size();
    const size_t m = std::min(limit - before, static_cast<size_t>(n));
    s.append(readBuf_.data(), m);
    // The search restarts termLen-1 bytes before the new data, so a terminator split across
    // refills is found: with a two-byte terminator and 50 bytes before, it starts at 49.
    end = search(before >= termLen ? before - termLen + 1 : 0);
    if (end != std::string::npos) {
      // end - before is the offset in the fresh buffer just past the terminator.
      windowNext_ = readBuf_.data() + (end - before);
      s.resize(end - termLen);
      return s;
    }
    windowNext_ = readBuf_.data() + m;
  }
  if (s.size() >= limit) throw Exception(Utf8ToGbk("在达到最大长度时未接收到结束符"));
  throw Exception(Utf8ToGbk("等待结束符时遇到读取超时或连接关闭"));
}

void WriteString(TStream& stream, std::string_view s) {
  if (!s.empty()) stream.WriteBuffer(s.data(), static_cast<int32_t>(s.size()));
}

void WriteStrings(TStream& stream, std::string_view s1, std::string_view s2) {
  WriteString(stream, s1);
  WriteString(stream, s2);
}
