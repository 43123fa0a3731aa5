// The library's streams: forward-only streams with a 4 KiB read cache and
// write cache over another stream, and a memory stream that reads a caller's
// buffer in place.
//
// Cache buffers are allocated on first use and freed whenever they become
// empty, so an idle cache stream holds no buffer. Small reads and writes are
// served from the caches; transfers of 4096 bytes or more bypass them and
// move whole 4096-byte pieces. A stream is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "zrbase/ZRClasses.h"

// A forward-only stream: size and position are refused with EInvalidOperation.
class TZRCustomSequenceStream : public TStream {
 public:
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override;
  void SetSize(int64_t newSize) override;
  const char* ClassName() const override { return "TZRCustomSequenceStream"; }
};

enum class TZRTransferDirection { Read, Write };

// A forward-only stream with the two caches; descendants say where bytes
// come from (DoRead) and go to (DoWrite).
class TZRCustomCacheStream : public TZRCustomSequenceStream {
 public:
  static constexpr int32_t kBufferSize = 4096;

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  const char* ClassName() const override { return "TZRCustomCacheStream"; }

  // Writes out what the write cache holds (errors of the target pass on).
  void FlushWriteCache();

  // For tests and diagnostics: whether a cache currently holds a buffer.
  bool HasReadBuffer() const { return readBuf_ != nullptr; }
  bool HasWriteBuffer() const { return writeBuf_ != nullptr; }
  // Bytes waiting in the read cache.
  int32_t ReadCached() const { return readFill_ - readPos_; }

 protected:
  // Fetches up to Count bytes from the underlying stream; 0 at its end.
  virtual int32_t DoRead(void* buffer, int32_t count) = 0;
  // Hands Count bytes to the underlying stream.
  virtual void DoWrite(const void* buffer, int32_t count) = 0;
  // Hooks around a transfer that reaches the underlying stream. EndTransfer
  // runs also when the transfer fails.
  virtual void BeginTransfer(TZRTransferDirection, int32_t /*count*/) {}
  virtual void Progress(int32_t /*done*/) {}
  virtual void EndTransfer() {}

 private:
  void FreeReadBuffer();
  void FreeWriteBuffer();
  // The paths of Read and Write that reach the underlying stream or the
  // allocator, kept out of line so that cache hits stay cheap.
  int32_t ReadThrough(char* out, int32_t count);
  int32_t WriteThrough(const char* in, int32_t count);

  std::unique_ptr<char[]> readBuf_;
  int32_t readFill_ = 0;  // bytes in the read buffer
  int32_t readPos_ = 0;   // bytes of it already consumed
  std::unique_ptr<char[]> writeBuf_;
  int32_t writeFill_ = 0;
};

// Reads through a 4 KiB cache from Source (not owned); writing is refused.
class TZRReadCacheStream : public TZRCustomCacheStream {
 public:
  // A null Source raises EInvalidPointer "参数为nil".
  explicit TZRReadCacheStream(TStream* source);
  const char* ClassName() const override { return "TZRReadCacheStream"; }
  // What the source can still give plus what the cache holds.
  int64_t Remaining() override {
    const int64_t rest = source_->Remaining();
    return rest < 0 ? -1 : rest + ReadCached();
  }
  TStream* Source() const { return source_; }

 protected:
  int32_t DoRead(void* buffer, int32_t count) override;
  void DoWrite(const void* buffer, int32_t count) override;

 private:
  TStream* source_;
};

// Writes through a 4 KiB cache to Target (not owned); reading is refused.
// Call Flush() to write out the rest and see its errors; the destructor also
// writes out the rest but cannot report a failure.
class TZRWriteCacheStream : public TZRCustomCacheStream {
 public:
  // A null Target raises EInvalidPointer "参数为nil".
  explicit TZRWriteCacheStream(TStream* target);
  ~TZRWriteCacheStream() override;
  const char* ClassName() const override { return "TZRWriteCacheStream"; }
  void Flush() { FlushWriteCache(); }
  TStream* Target() const { return target_; }

 protected:
  int32_t DoRead(void* buffer, int32_t count) override;
  void DoWrite(const void* buffer, int32_t count) override;

 private:
  TStream* target_;
};

// A stream that can also be cleared, loaded from and saved to another stream.
class TZRAbstractPreservableStream : public TStream {
 public:
  virtual void Clear() = 0;
  virtual void LoadFromStream(TStream& source) = 0;
  virtual void SaveToStream(TStream& target) = 0;
  const char* ClassName() const override { return "TZRAbstractPreservableStream"; }
};

// A stream over memory it does not own. Positions are not clamped: a stream
// positioned outside its bytes reads nothing.
class TZRCustomMemoryStream : public TZRAbstractPreservableStream {
 public:
  int32_t Read(void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return size_; }
  // A stream positioned outside its bytes reads nothing.
  int64_t Remaining() override { return position_ < 0 ? 0 : std::max<int64_t>(0, int64_t{size_} - position_); }
  // Sizes the memory to Source's remaining bytes and reads them (through SetSize).
  void LoadFromStream(TStream& source) override;
  void SaveToStream(TStream& target) override;
  const char* ClassName() const override { return "TZRCustomMemoryStream"; }

  const char* Memory() const { return memory_; }

 protected:
  void SetPointerInternal(const char* data, int32_t size) {
    memory_ = data;
    size_ = size;
    position_ = 0;
  }
  int32_t Position() const { return position_; }

 private:
  const char* memory_ = nullptr;
  int32_t size_ = 0;
  int32_t position_ = 0;
};

// Reads a caller's buffer in place, without copying; the buffer must outlive
// the stream. Every change is refused with a plain Exception.
class TZRReadOnlyMemoryStream : public TZRCustomMemoryStream {
 public:
  TZRReadOnlyMemoryStream() = default;
  TZRReadOnlyMemoryStream(const void* data, int32_t size) { SetPointer(data, size); }
  explicit TZRReadOnlyMemoryStream(std::string_view data)
      : TZRReadOnlyMemoryStream(data.data(), static_cast<int32_t>(data.size())) {}

  // Reads Data in place from position 0.
  void SetPointer(const void* data, int32_t size) {
    SetPointerInternal(static_cast<const char*>(data), size);
  }

  int32_t Write(const void* buffer, int32_t count) override;  // "只读流不支持写操作"
  void SetSize(int64_t newSize) override;                     // "只读流不允许改变大小"
  void Clear() override;                                      // "只读流不支持清除"
  void LoadFromStream(TStream& source) override;              // "只读流不支持载入"
  const char* ClassName() const override { return "TZRReadOnlyMemoryStream"; }
};

// Copies exactly Count bytes (nothing when Count <= 0) in pieces of at most
// 1024 bytes with ReadBuffer/WriteBuffer.
void CopyStream(TStream& source, TStream& target, int64_t count);

// Copies until Count bytes are copied (no limit when Count < 0) or a read
// returns nothing, in pieces of at most 1024 bytes; returns the bytes copied.
int64_t CopyAvailable(TStream& source, TStream& target, int64_t count);
