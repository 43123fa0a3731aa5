/*
 * Implements the forward-only cache streams, the memory stream over memory the stream does not
 * own, and two copy loops. Read and Write handle requests that fit the cached bytes inline.
 * Otherwise ReadThrough and WriteThrough reach a descendant's DoRead/DoWrite between BeginTransfer
 * and EndTransfer, calling Progress after each piece. Buffers are dropped as soon as they empty or
 * a large transfer bypasses them, and ReadThrough writes out pending output before it fetches
 * input.
 */
#include "zrbase/ZRStream.h"

#include <algorithm>
#include <cstring>

namespace {
// The message is the class name followed by the converted text.
std::string ClassError(const char* className, const char* utf8Text) {
  return std::string(className) + Utf8ToGbk(utf8Text);
}
constexpr int64_t kMemoryPiece = 16 * 1024 * 1024;  // memory streams move data in 16 MiB pieces

// A cache buffer; its bytes are always written before they are read.
std::unique_ptr<char[]> NewBuffer() {
  return std::make_unique_for_overwrite<char[]>(TZRCustomCacheStream::kBufferSize);
}

// Copies a coder's field: the common sizes become single moves.
inline void CopySmall(char* dst, const char* src, int32_t count) {
  switch (count) {
    case 1: *dst = *src; break;
    case 2: std::memcpy(dst, src, 2); break;
    case 4: std::memcpy(dst, src, 4); break;
    case 8: std::memcpy(dst, src, 8); break;
    default: std::memcpy(dst, src, static_cast<size_t>(count)); break;
  }
}
}  // namespace

// ---------------------------------------------------- TZRCustomSequenceStream

int64_t TZRCustomSequenceStream::Seek(int64_t, TSeekOrigin) {
  throw EInvalidOperation(ClassError(ClassName(), "不支持任何定位操作"));
}

int64_t TZRCustomSequenceStream::GetSize() {
  throw EInvalidOperation(ClassError(ClassName(), "不能确定大小"));
}

void TZRCustomSequenceStream::SetSize(int64_t) {
  throw EInvalidOperation(ClassError(ClassName(), "不允许改变大小"));
}

// ------------------------------------------------------- TZRCustomCacheStream

void TZRCustomCacheStream::FreeReadBuffer() {
  readBuf_.reset();
  readFill_ = 0;
  readPos_ = 0;
}

void TZRCustomCacheStream::FreeWriteBuffer() {
  writeBuf_.reset();
  writeFill_ = 0;
}

// The buffer is freed whether DoWrite succeeds or raises, so the cached bytes of a failed flush
// are dropped, not kept for a retry.
void TZRCustomCacheStream::FlushWriteCache() {
  if (writeFill_ > 0) {
    int32_t fill = writeFill_;
    try {
      DoWrite(writeBuf_.get(), fill);
    } catch (...) {
      FreeWriteBuffer();
      throw;
    }
  }
  FreeWriteBuffer();
}

int32_t TZRCustomCacheStream::Read(void* buffer, int32_t count) {
  if (count < 1) return 0;
  char* out = static_cast<char*>(buffer);
  // A request for more than is cached goes the long way; for example, 100 bytes cached and Count
  // 200.
  if (readFill_ - readPos_ < count) return ReadThrough(out, count);
  CopySmall(out, readBuf_.get() + readPos_, count);
  readPos_ += count;
  // Freeing the emptied buffer keeps an idle stream without one.
  if (readPos_ == readFill_) FreeReadBuffer();
  return count;
}

int32_t TZRCustomCacheStream::ReadThrough(char* out, int32_t count) {
  int32_t cached = readFill_ - readPos_;
  int32_t done = 0;
  if (cached > 0) {
    std::memcpy(out, readBuf_.get() + readPos_, static_cast<size_t>(cached));
    done = cached;
  }
  readFill_ = readPos_ = 0;
  // When 4096 bytes or more are still wanted, the following reads go straight into the caller's
  // buffer, so the cache buffer is released; for example, 100 cached and Count 5000 leaves 4900.
  if (count - done >= kBufferSize) readBuf_.reset();

  // Pending output goes out before any input is fetched.
  FlushWriteCache();

  BeginTransfer(TZRTransferDirection::Read, count);
  try {
    while (done < count) {
      int32_t missing = count - done;
      // A short remainder is filled by reading a whole 4096-byte piece into the cache. For
      // example, missing 300 and DoRead returning 4096 copies 300 and leaves readFill_ 4096 and
      // readPos_ 300 for later reads.
      if (missing < kBufferSize) {
        if (!readBuf_) readBuf_ = NewBuffer();
        int32_t n;
        try {
          n = DoRead(readBuf_.get(), kBufferSize);
        } catch (...) {
          FreeReadBuffer();
          throw;
        }
        // The source has ended, so the read returns fewer bytes than asked.
        if (n <= 0) {
          FreeReadBuffer();
          break;
        }
        if (n <= missing) {
          std::memcpy(out + done, readBuf_.get(), static_cast<size_t>(n));
          done += n;
          FreeReadBuffer();
        } else {
          std::memcpy(out + done, readBuf_.get(), static_cast<size_t>(missing));
          done += missing;
          readFill_ = n;
          readPos_ = missing;
        }
      } else {
        // Missing is at least 4096 here, so reading 4096 bytes directly into the caller's buffer
        // stays inside it.
        int32_t n = DoRead(out + done, kBufferSize);
        if (n <= 0) break;
        done += n;
      }
      Progress(done);
    }
  } catch (...) {
    EndTransfer();
    throw;
  }
  EndTransfer();
  return done;
}

int32_t TZRCustomCacheStream::Write(const void* buffer, int32_t count) {
  if (count < 1) return 0;
  const char* in = static_cast<const char*>(buffer);
  // Goes the long way when the bytes do not fit strictly below the buffer's end or no buffer
  // exists yet; for example, 4000 cached and Count 96 fills the buffer exactly, and WriteThrough
  // writes it out.
  if (count >= kBufferSize - writeFill_ || !writeBuf_) return WriteThrough(in, count);
  CopySmall(writeBuf_.get() + writeFill_, in, count);
  writeFill_ += count;
  return count;
}

int32_t TZRCustomCacheStream::WriteThrough(const char* in, int32_t count) {
  int32_t space = kBufferSize - writeFill_;
  if (count < space) {
    if (!writeBuf_) writeBuf_ = NewBuffer();
    std::memcpy(writeBuf_.get() + writeFill_, in, static_cast<size_t>(count));
    writeFill_ += count;
    return count;
  }

  BeginTransfer(TZRTransferDirection::Write, count);
  try {
    int32_t done = 0;
    if (writeFill_ > 0) {
      // Tops the cache up to exactly 4096 bytes and writes it as one piece.
      std::memcpy(writeBuf_.get() + writeFill_, in, static_cast<size_t>(space));
      try {
        DoWrite(writeBuf_.get(), kBufferSize);
      } catch (...) {
        FreeWriteBuffer();
        throw;
      }
      writeFill_ = 0;
      done = space;
      // Another full piece follows straight from the caller, so the buffer is released until a
      // tail needs it.
      if (count - done >= kBufferSize) writeBuf_.reset();
      Progress(done);
    }
    while (count - done >= kBufferSize) {
      DoWrite(in + done, kBufferSize);
      done += kBufferSize;
      Progress(done);
    }
    int32_t rest = count - done;
    // A tail shorter than 4096 is cached; with no tail, the buffer is released.
    if (rest > 0) {
      if (!writeBuf_) writeBuf_ = NewBuffer();
      std::memcpy(writeBuf_.get(), in + done, static_cast<size_t>(rest));
      writeFill_ = rest;
    } else {
      writeBuf_.reset();
    }
  } catch (...) {
    EndTransfer();
    throw;
  }
  EndTransfer();
  return count;
}

// ------------------------------------------------ read and write cache streams

TZRReadCacheStream::TZRReadCacheStream(TStream* source) : source_(source) {
  if (!source) throw EInvalidPointer(Utf8ToGbk("参数为nil"));
}

int32_t TZRReadCacheStream::DoRead(void* buffer, int32_t count) { return source_->Read(buffer, count); }

void TZRReadCacheStream::DoWrite(const void*, int32_t) {
  throw EInvalidOperation(ClassError(ClassName(), "不支持写操作"));
}

TZRWriteCacheStream::TZRWriteCacheStream(TStream* target) : target_(target) {
  if (!target) throw EInvalidPointer(Utf8ToGbk("参数为nil"));
}

TZRWriteCacheStream::~TZRWriteCacheStream() {
  try {
    // Any error from writing out the rest is swallowed here.
    FlushWriteCache();
  } catch (...) {
    // A destructor cannot report; callers that must know call Flush() first.
  }
}

int32_t TZRWriteCacheStream::DoRead(void*, int32_t) {
  throw EInvalidOperation(ClassError(ClassName(), "不支持读操作"));
}

void TZRWriteCacheStream::DoWrite(const void* buffer, int32_t count) { target_->WriteBuffer(buffer, count); }

// ------------------------------------------------------ TZRCustomMemoryStream

int32_t TZRCustomMemoryStream::Read(void* buffer, int32_t count) {
  // Returns 0 for a position before the start or at or past the end, as well as for a non-positive
  // Count.
  if (count <= 0 || position_ < 0 || position_ >= size_) return 0;
  int32_t n = std::min(size_ - position_, count);
  std::memcpy(buffer, memory_ + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TZRCustomMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == soCurrent ? position_ : origin == soEnd ? size_ : 0;
  int64_t pos = base + offset;
  // Not clamped, but kept inside the 32-bit range the position is held in.
  pos = std::clamp<int64_t>(pos, INT32_MIN, INT32_MAX);
  position_ = static_cast<int32_t>(pos);
  return position_;
}

void TZRCustomMemoryStream::LoadFromStream(TStream& source) {
  // A source already past its end gives a negative count, so the size becomes 0 and the loop does
  // not run.
  int64_t count = source.GetSize() - source.GetPosition();
  SetSize(count < 0 ? 0 : count);
  // SetSize of a descendant that owns memory points memory_ at it.
  int64_t done = 0;
  while (done < count) {
    // Pieces of at most 16 MiB always fit the 32-bit count that ReadBuffer takes.
    int32_t n = static_cast<int32_t>(std::min(count - done, kMemoryPiece));
    source.ReadBuffer(const_cast<char*>(memory_) + done, n);
    done += n;
  }
}

void TZRCustomMemoryStream::SaveToStream(TStream& target) {
  int64_t done = 0;
  while (done < size_) {
    int32_t n = static_cast<int32_t>(std::min<int64_t>(size_ - done, kMemoryPiece));
    target.WriteBuffer(memory_ + done, n);
    done += n;
  }
}

// ---------------------------------------------------- TZRReadOnlyMemoryStream

int32_t TZRReadOnlyMemoryStream::Write(const void*, int32_t) {
  throw Exception(Utf8ToGbk("只读流不支持写操作"));
}

void TZRReadOnlyMemoryStream::SetSize(int64_t) { throw Exception(Utf8ToGbk("只读流不允许改变大小")); }

void TZRReadOnlyMemoryStream::Clear() { throw Exception(Utf8ToGbk("只读流不支持清除")); }

void TZRReadOnlyMemoryStream::LoadFromStream(TStream&) { throw Exception(Utf8ToGbk("只读流不支持载入")); }

// ------------------------------------------------------------- copy routines

void CopyStream(TStream& source, TStream& target, int64_t count) {
  char buf[1024];
  // A Count of 0 or below copies nothing.
  while (count > 0) {
    int32_t n = static_cast<int32_t>(std::min<int64_t>(count, sizeof buf));
    source.ReadBuffer(buf, n);
    target.WriteBuffer(buf, n);
    count -= n;
  }
}

int64_t CopyAvailable(TStream& source, TStream& target, int64_t count) {
  char buf[1024];
  int64_t copied = 0;
  // A negative Count copies until a Read returns less than 1 byte.
  while (count < 0 || copied < count) {
    int32_t want = count < 0 ? static_cast<int32_t>(sizeof buf)
                             : static_cast<int32_t>(std::min<int64_t>(count - copied, sizeof buf));
    int32_t n = source.Read(buf, want);
    // A short but non-empty read does not end the loop; only a read of nothing does.
    if (n < 1) break;
    target.WriteBuffer(buf, n);
    copied += n;
  }
  return copied;
}
