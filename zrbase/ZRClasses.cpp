/*
 * Implements the stream layer declared in ZRClasses.h: the base TStream defaults, a stream over a
 * file descriptor, a stream over a growable byte vector, and the string list's text conversion.
 * The base class supplies policy only. Seeking and resizing raise EInvalidOperation unless a
 * subclass overrides them. GetSize and CopyFrom are built from Seek, ReadBuffer and WriteBuffer,
 * so they work on any stream that can seek. TFileStream retries system calls that a signal
 * interrupts and turns other failures into short counts or exceptions. TMemoryStream keeps a
 * position that may lie past its end, and a write there grows the buffer and fills the gap with
 * zeros.
 */
#include "zrbase/ZRClasses.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

int64_t TStream::Seek(int64_t, TSeekOrigin) {
  throw EInvalidOperation(std::string(ClassName()) + Utf8ToGbk("不支持任何定位操作"));
}

// Seeks to the end and back to the saved position, so it raises wherever Seek raises. For example,
// at position 10 of a 100-byte stream it returns 100 and leaves the position at 10.
int64_t TStream::GetSize() {
  int64_t pos = Seek(0, soCurrent);
  int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

void TStream::SetSize(int64_t) {
  throw EInvalidOperation(std::string(ClassName()) + Utf8ToGbk("不允许改变大小"));
}

void TStream::RaiseReadError() { throw EReadError(); }

void TStream::RaiseWriteError() { throw EWriteError(); }

// A count of 0 rewinds the source to 0 and takes its whole size, so bytes before its current
// position are copied too. A source shorter than count raises EReadError after the earlier pieces
// have already been written.
int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.GetSize();
  }
  int64_t result = count;
  char buf[16384];
  while (count > 0) {
    // Pieces are at most 16 KiB: a count of 40000 moves 16384, 16384, then 7232.
    int32_t n = static_cast<int32_t>(std::min<int64_t>(count, sizeof buf));
    source.ReadBuffer(buf, n);
    WriteBuffer(buf, n);
    count -= n;
  }
  return result;
}

// ---------------------------------------------------------------- TFileStream

TFileStream::TFileStream(const std::string& fileName, uint32_t mode, uint32_t permissions)
    : fileName_(fileName) {
  // O_CLOEXEC keeps the descriptor out of programs this process starts.
  int flags = O_CLOEXEC;
  // fmCreate counts only when all of its bits are set. It then opens read-write and truncates,
  // whatever the access bits say.
  const bool create = (mode & fmCreate) == fmCreate;
  if (create) {
    flags |= O_RDWR | O_CREAT | O_TRUNC;
  } else {
    // The low two bits pick the access mode. fmOpenRead (0) and the value 3 both fall to
    // read-only.
    switch (mode & 3) {
      case fmOpenWrite: flags |= O_WRONLY; break;
      case fmOpenReadWrite: flags |= O_RDWR; break;
      default: flags |= O_RDONLY; break;
    }
  }
  // The open is retried while a signal interrupts it (EINTR); permissions apply only when the file
  // is created.
  do {
    fd_ = ::open(fileName.c_str(), flags, permissions);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) {
    std::string reason = std::strerror(errno);
    if (create)
      throw EFCreateError("Cannot create file \"" + fileName + "\". " + reason);
    throw EFOpenError("Cannot open file \"" + fileName + "\". " + reason);
  }
}

TFileStream::~TFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops until count bytes arrive, retrying on EINTR. End of file or an error stops the loop early
// with the bytes read so far, so ReadBuffer sees a short count and raises EReadError.
int32_t TFileStream::Read(void* buffer, int32_t count) {
  if (count <= 0) return 0;
  char* p = static_cast<char*>(buffer);
  int32_t done = 0;
  while (done < count) {
    ssize_t n = ::read(fd_, p + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<int32_t>(n);
  }
  return done;
}

// Mirrors Read: a write that fails or transfers 0 bytes ends the loop with a short count, which
// WriteBuffer turns into EWriteError.
int32_t TFileStream::Write(const void* buffer, int32_t count) {
  if (count <= 0) return 0;
  const char* p = static_cast<const char*>(buffer);
  int32_t done = 0;
  while (done < count) {
    ssize_t n = ::write(fd_, p + done, static_cast<size_t>(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<int32_t>(n);
  }
  return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int whence = origin == soCurrent ? SEEK_CUR : origin == soEnd ? SEEK_END : SEEK_SET;
  // lseek returns the new absolute position, or a negative value with errno set on failure.
  off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (r < 0) throw EStreamError(std::string("Seek failed on \"") + fileName_ + "\". " + std::strerror(errno));
  return r;
}

void TFileStream::SetSize(int64_t newSize) {
  if (::ftruncate(fd_, static_cast<off_t>(newSize)) != 0)
    throw EStreamError("Cannot change the size of \"" + fileName_ + "\". " + std::strerror(errno));
  // The position is pulled back to the new end when it lay beyond it, so a later write does not
  // leave a hole of zeros.
  if (GetPosition() > newSize) Seek(newSize, soBeginning);
}

int64_t TFileStream::Remaining() {
  const off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  struct stat st {};
  // Only regular files report a count. A pipe, socket or device, or a failed lseek or fstat, gives
  // -1.
  if (pos < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  // A position past the end gives 0 rather than a negative count.
  return std::max<int64_t>(0, static_cast<int64_t>(st.st_size) - pos);
}

void TFileStream::Flush() {
  if (::fsync(fd_) != 0) throw EWriteError();
}

// -------------------------------------------------------------- TMemoryStream

int32_t TMemoryStream::Read(void* buffer, int32_t count) {
  int64_t size = static_cast<int64_t>(data_.size());
  // A negative position, or one at or past the end, reads nothing. With size 10, position 7 and
  // count 5, it copies 3 bytes and moves the position to 10.
  if (count <= 0 || position_ < 0 || position_ >= size) return 0;
  int32_t n = static_cast<int32_t>(std::min<int64_t>(count, size - position_));
  std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count) {
  if (count <= 0 || position_ < 0) return 0;
  int64_t end = position_ + count;
  if (end > static_cast<int64_t>(data_.size())) {
    // When the vector must reallocate, capacity at least doubles, so a run of small writes costs
    // amortized constant time. resize zero-fills any gap between the old end and the position.
    if (static_cast<size_t>(end) > data_.capacity())
      data_.reserve(std::max<size_t>(static_cast<size_t>(end), data_.capacity() * 2));
    data_.resize(static_cast<size_t>(end));
  }
  std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
  position_ = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    // The position is set without any check; Read, Write and Remaining handle negative or
    // past-the-end values.
    case soBeginning: position_ = offset; break;
    case soCurrent: position_ += offset; break;
    case soEnd: position_ = static_cast<int64_t>(data_.size()) + offset; break;
  }
  return position_;
}

void TMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0) newSize = 0;
  data_.resize(static_cast<size_t>(newSize));
  if (position_ > newSize) position_ = newSize;
}

void TMemoryStream::Clear() {
  data_.clear();
  // shrink_to_fit releases the memory as well as the content.
  data_.shrink_to_fit();
  position_ = 0;
}

void TMemoryStream::LoadFromStream(TStream& source) {
  // Counts from the source's current position to its end. A source at or past its end leaves the
  // stream empty, and the position ends at 0.
  int64_t count = source.GetSize() - source.GetPosition();
  Clear();
  if (count <= 0) return;
  data_.resize(static_cast<size_t>(count));
  int64_t done = 0;
  while (done < count) {
    // Each piece is at most 16 MiB, so each ReadBuffer count fits int32_t.
    int32_t n = static_cast<int32_t>(std::min<int64_t>(count - done, 16 * 1024 * 1024));
    source.ReadBuffer(data_.data() + done, n);
    done += n;
  }
}

void TMemoryStream::SaveToStream(TStream& target) {
  // Writes every byte whatever the position, and leaves the position unchanged.
  int64_t done = 0, count = static_cast<int64_t>(data_.size());
  while (done < count) {
    int32_t n = static_cast<int32_t>(std::min<int64_t>(count - done, 16 * 1024 * 1024));
    target.WriteBuffer(data_.data() + done, n);
    done += n;
  }
}

// ---------------------------------------------------------------- TStringList

int TStringList::IndexOf(std::string_view line) const {
  // Exact, case-sensitive comparison; returns the first match.
  for (size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i] == line) return static_cast<int>(i);
  return -1;
}

std::string TStringList::GetText() const {
  std::string text;
  for (const auto& l : lines_) {
    text += l;
    // For example, {"a", "b"} gives "a\r\nb\r\n", and an empty list gives an empty string.
    text += "\r\n";
  }
  return text;
}

void TStringList::SetText(std::string_view text) {
  lines_.clear();
  size_t start = 0;
  // For example, "a\r\nb\rc\n\nd" gives a, b, c, an empty line, then d. Empty text leaves the list
  // empty.
  while (start < text.size()) {
    size_t i = start;
    while (i < text.size() && text[i] != '\r' && text[i] != '\n') ++i;
    lines_.emplace_back(text.substr(start, i - start));
    if (i < text.size() && text[i] == '\r') {
      ++i;
      if (i < text.size() && text[i] == '\n') ++i;
    } else if (i < text.size()) {
      ++i;  // a lone LF
    }
    start = i;
  }
}
