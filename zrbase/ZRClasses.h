// The platform's stream layer: the abstract byte stream and its file and
// growable memory implementations, plus a string list. The library's own
// streams (ZRStream.h) and every coder build on TStream.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "zrbase/ZRSysUtils.h"

enum TSeekOrigin : int { soBeginning = 0, soCurrent = 1, soEnd = 2 };

// An abstract byte stream. Read and Write transfer up to Count bytes and
// return how many moved; ReadBuffer and WriteBuffer transfer exactly Count
// bytes with a single Read or Write and raise EReadError / EWriteError on a
// short transfer. A stream is used by one thread at a time.
//
// A buffering stream may show the bytes it holds ready in a read window
// (windowNext_ .. windowEnd_): ReadBuffer takes what the window serves whole
// straight from it, without a call, so that decoders reading a reply field
// by field pay a copy per field. Such a stream's Read takes from the same
// window first; a subclass that must see every read does not show one.
class TStream {
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  virtual int32_t Read(void* buffer, int32_t count) = 0;
  virtual int32_t Write(const void* buffer, int32_t count) = 0;
  // Returns the new position. The default raises EInvalidOperation.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin);
  // The default measures the size by seeking to the end and back.
  virtual int64_t GetSize();
  // The default raises EInvalidOperation.
  virtual void SetSize(int64_t newSize);
  // Bytes that reads can still give, or -1 when the stream cannot tell
  // (forward-only streams, sockets, pipes). Never raises. Decoders check a
  // length read from outside against it before they reserve memory.
  virtual int64_t Remaining() { return -1; }

  int64_t GetPosition() { return Seek(0, soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, soBeginning); }

  void ReadBuffer(void* buffer, int32_t count) {
    if (count > 0 && count <= windowEnd_ - windowNext_) {
      std::memcpy(buffer, windowNext_, static_cast<size_t>(count));
      windowNext_ += count;
      return;
    }
    if (count > 0 && Read(buffer, count) != count) RaiseReadError();
  }
  void WriteBuffer(const void* buffer, int32_t count) {
    if (count > 0 && Write(buffer, count) != count) RaiseWriteError();
  }

  // Copies Count bytes from Source (all from its position to its end when
  // Count is 0) with ReadBuffer/WriteBuffer; returns the bytes copied.
  int64_t CopyFrom(TStream& source, int64_t count);

  // The class name used in error messages ("TZRReadCacheStream不支持写操作").
  virtual const char* ClassName() const { return "TStream"; }

 protected:
  // The read window (empty unless the stream shows one).
  const char* windowNext_ = nullptr;
  const char* windowEnd_ = nullptr;

 private:
  [[noreturn]] static void RaiseReadError();
  [[noreturn]] static void RaiseWriteError();
};

// File open modes, after the platform's: one access mode, optionally a share
// mode (kept for the callers' intent; Linux has no mandatory sharing).
enum : uint32_t {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmShareExclusive = 0x0010,
  fmShareDenyWrite = 0x0020,
  fmShareDenyNone = 0x0040,
  fmCreate = 0xFF00,  // create or truncate, read and write; may be combined with a share mode
};

// A stream over a file descriptor it owns.
class TFileStream : public TStream {
 public:
  // Raises EFCreateError (fmCreate) or EFOpenError naming the file and the reason.
  TFileStream(const std::string& fileName, uint32_t mode, uint32_t permissions = 0644);
  ~TFileStream() override;

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;
  int64_t Remaining() override;
  const char* ClassName() const override { return "TFileStream"; }

  int Handle() const { return fd_; }
  const std::string& FileName() const { return fileName_; }
  // Flushes the file's data to the device (fsync); raises EWriteError on failure.
  void Flush();

 private:
  std::string fileName_;
  int fd_ = -1;
};

// A growable memory stream that owns its bytes.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;

  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return static_cast<int64_t>(data_.size()); }
  void SetSize(int64_t newSize) override;
  int64_t Remaining() override { return position_ < 0 ? 0 : std::max<int64_t>(0, GetSize() - position_); }
  const char* ClassName() const override { return "TMemoryStream"; }

  void Clear();
  // Replaces the content with Source's bytes from its position to its end.
  void LoadFromStream(TStream& source);
  void SaveToStream(TStream& target);

  const char* Memory() const { return data_.data(); }
  char* Memory() { return data_.data(); }
  std::string_view View() const { return {data_.data(), data_.size()}; }
  std::string ToString() const { return std::string(data_.data(), data_.size()); }

 private:
  std::vector<char> data_;
  int64_t position_ = 0;
};

// An ordered list of byte-string lines.
class TStringList {
 public:
  int Count() const { return static_cast<int>(lines_.size()); }
  const std::string& operator[](int i) const { return lines_.at(i); }
  std::string& operator[](int i) { return lines_.at(i); }
  void Add(std::string line) { lines_.push_back(std::move(line)); }
  void Insert(int i, std::string line) { lines_.insert(lines_.begin() + i, std::move(line)); }
  void Delete(int i) { lines_.erase(lines_.begin() + i); }
  void Clear() { lines_.clear(); }
  int IndexOf(std::string_view line) const;
  const std::vector<std::string>& Lines() const { return lines_; }

  // Every line followed by CR LF.
  std::string GetText() const;
  // Splits at CR LF, LF or a lone CR; a final line break adds no empty line.
  void SetText(std::string_view text);

 private:
  std::vector<std::string> lines_;
};
