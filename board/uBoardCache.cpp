/*
 * Keeps the newest pages of up to kKeptBoards boards, with the account's name and a password
 * verifier, in one file per account, so that a board can show them without a connection.
 * EncodeBoardCache writes magic bytes, the payload's length, a little-endian payload through
 * TWriter and a CRC-32 of all that precedes it; DecodeBoardCache checks these three before TReader
 * parses the payload, bounding every count and text. TBoardCache holds the decoded data in data_:
 * Load replaces it from the file, and Put and SetVerifier (through Keep and Remember) rewrite the
 * whole file through Save's temporary file and rename. KeptBoardOf turns a board's loaded newest
 * slots into a kept board; KeptAgeText and KeptAgeTextChangesIn give a page's age text and when it
 * next changes.
 */
#include "board/uBoardCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "zrbase/ZRHash.h"
#include "zrbase/uLog.h"

namespace {

// DecodeBoardCache checks the first seven bytes as the file's kind and the eighth apart as its
// version, with a distinct error for each.
constexpr char kMagic[8] = {'W', 'M', 'Q', 'P', 'T', 'K', 'B', 1};
// The header is the magic followed by the payload's length as a little-endian uint32; the 4-byte
// CRC comes after the payload.
constexpr size_t kHeadSize = sizeof kMagic + 4;
constexpr size_t kCrcSize = 4;
// Far above what a board sends; a longer text marks a damaged file.
constexpr size_t kMaxContent = 8192;
// The only flag bit defined; decoding refuses an offer with any other bit set.
constexpr uint8_t kFlagTelOpened = 1;

// ------------------------------------------------------------------ writer

class TWriter {
 public:
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U16(uint16_t v) { Le(v, 2); }
  void U32(uint32_t v) { Le(v, 4); }
  void I32(int32_t v) { Le(static_cast<uint32_t>(v), 4); }
  void I64(int64_t v) { Le(static_cast<uint64_t>(v), 8); }
  // Texts longer than 255 bytes are cut to 255, since their length takes one byte.
  void Str8(std::string_view s) {
    const size_t n = std::min<size_t>(s.size(), 0xFF);
    U8(static_cast<uint8_t>(n));
    out_.append(s.data(), n);
  }
  // Cut to kMaxContent, the same limit the reader enforces, so a text written here is never
  // refused on reading.
  void Str16(std::string_view s) {
    const size_t n = std::min<size_t>(s.size(), kMaxContent);
    U16(static_cast<uint16_t>(n));
    out_.append(s.data(), n);
  }
  std::string& Out() { return out_; }

 private:
  // Least significant byte first: U16(0x1234) appends 0x34, then 0x12. I32 and I64 pass through
  // unsigned casts, so negative values keep their two's-complement bits.
  void Le(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  std::string out_;
};

// ------------------------------------------------------------------ reader

// Reads from the payload; every read checks what remains first.
class TReader {
 public:
  explicit TReader(std::string_view in) : in_(in) {}
  uint8_t U8() { return static_cast<uint8_t>(Le(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Le(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Le(4)); }
  int32_t I32() { return static_cast<int32_t>(static_cast<uint32_t>(Le(4))); }
  int64_t I64() { return static_cast<int64_t>(Le(8)); }
  std::string Str8() { return Bytes(U8()); }
  // A length above Max is refused before any bytes are taken, even when enough remain.
  std::string Str16(size_t max) {
    const size_t n = U16();
    if (n > max) throw EBoardCache("text too long in the kept boards");
    return Bytes(n);
  }
  bool AtEnd() const { return pos_ == in_.size(); }

 private:
  uint64_t Le(size_t bytes) {
    Need(bytes);
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i)
      v |= static_cast<uint64_t>(static_cast<uint8_t>(in_[pos_ + i])) << (8 * i);
    pos_ += bytes;
    return v;
  }
  std::string Bytes(size_t n) {
    Need(n);
    std::string s(in_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  // Written as a comparison with what remains, not pos_ + n, so a huge n cannot wrap around; pos_
  // never passes the end, so the subtraction cannot wrap either.
  void Need(size_t n) const {
    if (n > in_.size() - pos_) throw EBoardCache("the kept boards end early");
  }
  std::string_view in_;
  size_t pos_ = 0;
};

// zlib's CRC-32, started from 0.
uint32_t Crc(std::string_view bytes) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// An empty text, or one starting with '$', is not taken as a number.
bool IsNumber(const std::string& tel) {
  return !tel.empty() && tel[0] != '$';
}

// "a/b.kept" gives "a", "/b.kept" gives "/", and "b.kept" gives ".".
std::string FolderOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file.substr(0, slash);
}

std::string ErrnoText(int error) {
  return std::strerror(error);
}

// Closes a descriptor when it goes.
struct TFd {
  int fd = -1;
  ~TFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// ------------------------------------------------------------ the format

std::string EncodeBoardCache(const TBoardCacheData& data) {
  // The length is written as zero here and patched once the payload is complete.
  TWriter w;
  w.Out().append(kMagic, sizeof kMagic);
  w.U32(0);  // the payload's length, set below
  w.Str8(data.Account);
  w.U32(data.Verifier.Iterations);
  w.Str8(data.Verifier.Salt);
  w.Str8(data.Verifier.Digest);
  // Boards beyond kKeptBoards and offers beyond kKeptOffersPerBoard are dropped, because the
  // decoder refuses larger counts.
  const size_t boards = std::min<size_t>(data.Boards.size(), kKeptBoards);
  w.U8(static_cast<uint8_t>(boards));
  for (size_t b = 0; b < boards; ++b) {
    const TKeptBoard& board = data.Boards[b];
    w.I32(board.City);
    w.I32(board.Category);
    w.I64(board.KeptAt);
    const size_t items = std::min<size_t>(board.Items.size(), kKeptOffersPerBoard);
    w.U16(static_cast<uint16_t>(items));
    for (size_t k = 0; k < items; ++k) {
      const TMyMsgItem& m = board.Items[k];
      w.I64(m.Key);
      w.U32(m.PubTime);
      w.I32(m.Category);
      w.I32(m.Location);
      w.U16(m.State);
      w.U8(m.TelOpened ? kFlagTelOpened : 0);
      w.Str16(m.Content());
      w.Str8(m.Tel());
      w.Str8(m.Publisher());
    }
  }
  std::string& out = w.Out();
  // Counts only the payload: the CRC is not yet appended. A 12-byte header with 100 payload bytes
  // gives 100, and the CRC over those 112 bytes makes a 116-byte file.
  const uint32_t length = static_cast<uint32_t>(out.size() - kHeadSize);
  for (int i = 0; i < 4; ++i) out[sizeof kMagic + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  // The CRC covers the magic and the length as well as the payload.
  w.U32(Crc(out));
  return std::move(out);
}

TBoardCacheData DecodeBoardCache(std::string_view bytes) {
  // At least the 12-byte header and the 4-byte CRC must be present.
  if (bytes.size() < kHeadSize + kCrcSize) throw EBoardCache("the kept boards are cut short");
  if (bytes.substr(0, sizeof kMagic - 1) != std::string_view(kMagic, sizeof kMagic - 1))
    throw EBoardCache("not a file of kept boards");
  if (bytes[sizeof kMagic - 1] != kMagic[sizeof kMagic - 1])
    throw EBoardCache("kept boards of another version");
  TReader head(bytes.substr(sizeof kMagic, 4));
  const uint32_t length = head.U32();
  // The stored length must match the bytes between header and CRC exactly: a larger one means a
  // truncated file, a smaller one trailing bytes.
  if (length != bytes.size() - kHeadSize - kCrcSize)
    throw EBoardCache(length > bytes.size() - kHeadSize - kCrcSize
                          ? "the kept boards are cut short"
                          : "the kept boards have bytes after their end");
  TReader crc(bytes.substr(bytes.size() - kCrcSize));
  // The checksum is checked before any field is parsed.
  if (crc.U32() != Crc(bytes.substr(0, bytes.size() - kCrcSize)))
    throw EBoardCache("the kept boards are damaged (checksum)");

  TReader r(bytes.substr(kHeadSize, length));
  TBoardCacheData data;
  data.Account = r.Str8();
  data.Verifier.Iterations = r.U32();
  data.Verifier.Salt = r.Str8();
  data.Verifier.Digest = r.Str8();
  // A verifier with every part empty means none was stored and is accepted; any other must be well
  // formed.
  const bool noVerifier =
      data.Verifier.Iterations == 0 && data.Verifier.Salt.empty() && data.Verifier.Digest.empty();
  if (!noVerifier && !data.Verifier.WellFormed()) throw EBoardCache("a damaged password verifier");
  const uint8_t boards = r.U8();
  if (boards > kKeptBoards) throw EBoardCache("too many kept boards");
  // The count is bounded first, so a damaged count cannot make this allocate beyond kKeptBoards
  // boards.
  data.Boards.resize(boards);
  for (TKeptBoard& board : data.Boards) {
    board.City = r.I32();
    board.Category = r.I32();
    if (!IsBoardCategory(board.Category)) throw EBoardCache("a kept board of no category");
    board.KeptAt = r.I64();
    const uint16_t items = r.U16();
    if (items > kKeptOffersPerBoard) throw EBoardCache("too many kept offers");
    board.Items.resize(items);
    for (TMyMsgItem& m : board.Items) {
      m.Key = r.I64();
      m.PubTime = r.U32();
      m.Category = r.I32();
      m.Location = r.I32();
      m.State = r.U16();
      const uint8_t flags = r.U8();
      if ((flags & ~kFlagTelOpened) != 0) throw EBoardCache("a kept offer with unknown marks");
      m.TelOpened = (flags & kFlagTelOpened) != 0;
      m.SetContent(r.Str16(kMaxContent));
      m.SetTel(r.Str8());
      m.SetPublisher(r.Str8());
      // Every decoded offer is marked loaded, as a kept page is shown with all its slots loaded.
      m.LoadState = lsLoaded;
    }
  }
  // Bytes left over inside the stated length also refuse the file.
  if (!r.AtEnd()) throw EBoardCache("the kept boards have bytes after their end");
  return data;
}

// ------------------------------------------------------------ keeping

TKeptBoard KeptBoardOf(const TBoardStore& store, int32_t city, int32_t category, int64_t now,
                       std::string_view account) {
  TKeptBoard kept;
  kept.City = city;
  kept.Category = category;
  kept.KeptAt = now;
  // Copies from the newest slot, stopping at kKeptOffersPerBoard or at the first slot not loaded,
  // so the kept items are a gapless run from the top; an empty store or a top slot not yet loaded
  // yields no items.
  for (int32_t i = 0; i < store.Count() && i < kKeptOffersPerBoard; ++i) {
    const TMyMsgItem& slot = store[i];
    if (slot.LoadState != lsLoaded) break;
    TMyMsgItem m = slot;
    // A number the user has not opened stays with the server.
    if (IsNumber(m.Tel()) && !m.TelOpened && m.Publisher() != account) m.SetTel("$1");
    kept.Items.push_back(std::move(m));
  }
  return kept;
}

// Truncated to whole units: 59 999 ms stays below a minute, and 150 minutes gives 2 hours.
std::string KeptAgeText(int64_t ageMs) {
  const int64_t minutes = ageMs / 60000;
  if (minutes < 1) return "刚刚";
  if (minutes < 60) return std::to_string(minutes) + "分钟前";
  if (minutes < 24 * 60) return std::to_string(minutes / 60) + "小时前";
  return std::to_string(minutes / (24 * 60)) + "天前";
}

// Ms until the truncated count changes. At 90 000 ms the unit is a minute: 60 000 - 30 000 = 30
// 000 ms, when the text turns to 2 minutes; at 2 h 30 min the unit is an hour, so 30 minutes
// remain.
int64_t KeptAgeTextChangesIn(int64_t ageMs) {
  constexpr int64_t kMinute = 60000, kHour = 60 * kMinute, kDay = 24 * kHour;
  if (ageMs < kMinute) return kMinute - ageMs;
  const int64_t unit = ageMs < kHour ? kMinute : ageMs < kDay ? kHour : kDay;
  return unit - ageMs % unit;
}

// ------------------------------------------------------------ the file

TBoardCache::TBoardCache(std::string folder, std::string account, std::function<int64_t()> clock)
    : file_(FileName(folder, account)), clock_(std::move(clock)) {
  // The account is kept in data_ so that Load can check a file against it and Save writes it.
  data_.Account = std::move(account);
}

// Uses the first 16 hex digits of the name's MD5; an empty folder means the working directory.
std::string TBoardCache::FileName(const std::string& folder, std::string_view account) {
  // The account's name may hold any byte: the file is named by its digest.
  return (folder.empty() ? std::string(".") : folder) + "/board-" +
         MD5Hex(account.data(), account.size()).substr(0, 16) + ".kept";
}

// Ms since the Unix epoch unless a clock was given; KeptAt is stamped with it.
int64_t TBoardCache::Now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Starts from empty data keeping only the account, so any failure below leaves no boards and no
// verifier.
bool TBoardCache::Load() {
  const std::string account = data_.Account;
  data_ = TBoardCacheData{};
  data_.Account = account;
  TFd f;
  // O_NOFOLLOW refuses a symbolic link at the path. A missing file, as on a first run, is not
  // logged.
  f.fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (f.fd < 0) {
    if (errno != ENOENT) AppLog.WriteEntry("Kept boards not read: " + file_ + ": " + ErrnoText(errno));
    return false;
  }
  try {
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) throw EBoardCache(ErrnoText(errno));
    // Only a regular file is read, and its size is bounded before the buffer is allocated.
    if (!S_ISREG(st.st_mode)) throw EBoardCache("not a file");
    if (static_cast<uint64_t>(st.st_size) > kKeptFileMaxSize) throw EBoardCache("too large");
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    // Reads until the size taken from fstat or end of file; a file that shrank meanwhile is cut to
    // what arrived, and its stated length then fails decoding.
    while (done < bytes.size()) {
      const ssize_t n = ::read(f.fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw EBoardCache(ErrnoText(errno));
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    TBoardCacheData read = DecodeBoardCache(bytes);
    // A file holding another account's name is refused even though it sits under this account's
    // file name.
    if (read.Account != account) throw EBoardCache("they belong to another account");
    data_ = std::move(read);
    return true;
  } catch (const Exception& e) {
    AppLog.WriteEntry("Kept boards refused: " + file_ + ": " + e.Message());
  }
  return false;
}

// Writes a temporary file and renames it over the real one, so the path holds either the old whole
// file or the new one.
void TBoardCache::Save() const {
  const std::string bytes = EncodeBoardCache(data_);
  const std::string temp = file_ + ".tmp";
  auto fail = [&](const std::string& what) {
    // errno is saved first, since unlink may change it before the message is made.
    const int error = errno;
    ::unlink(temp.c_str());
    throw Exception("Kept boards not saved: " + what + " " + temp + ": " + ErrnoText(error));
  };
  {
    // The scope closes the descriptor before the rename.
    TFd f;
    f.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (f.fd < 0) fail("cannot create");
    // The umask may not narrow it, and a file left by a save cut short may
    // have any mode: the owner's alone before the first byte goes in.
    if (::fchmod(f.fd, 0600) != 0) fail("cannot protect");
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A write of zero bytes counts as a failure, so the loop cannot spin forever.
      if (n <= 0) fail("cannot write");
      done += static_cast<size_t>(n);
    }
    // Flushed before the rename, so the renamed file has its bytes on disk.
    if (::fsync(f.fd) != 0) fail("cannot flush");
  }
  if (::rename(temp.c_str(), file_.c_str()) != 0) fail("cannot rename");
  // Make the rename itself durable; either file is whole in any case.
  TFd dir;
  dir.fd = ::open(FolderOf(file_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened or flushed is ignored: the save already took place.
  if (dir.fd >= 0) ::fsync(dir.fd);
}

// Logs a failed save instead of throwing; the change stays in memory for the next save.
void TBoardCache::SaveOrLog() const {
  try {
    Save();
  } catch (const Exception& e) {
    AppLog.WriteEntry(e.Message());
  }
}

const TKeptBoard* TBoardCache::Find(int32_t city, int32_t category) const {
  for (const TKeptBoard& b : data_.Boards)
    if (b.City == city && b.Category == category) return &b;
  return nullptr;
}

// The front is the board put most recently, as Put inserts at the front.
const TKeptBoard* TBoardCache::Newest() const {
  return data_.Boards.empty() ? nullptr : &data_.Boards.front();
}

// Replaces the entry for the same city and category, puts the board first and drops the last board
// beyond kKeptBoards; with the list full, a new pair pushes out the least recently put board.
void TBoardCache::Put(TKeptBoard board) {
  auto& boards = data_.Boards;
  std::erase_if(boards,
                [&](const TKeptBoard& b) { return b.City == board.City && b.Category == board.Category; });
  if (board.Items.size() > static_cast<size_t>(kKeptOffersPerBoard)) board.Items.resize(kKeptOffersPerBoard);
  boards.insert(boards.begin(), std::move(board));
  if (boards.size() > static_cast<size_t>(kKeptBoards)) boards.resize(kKeptBoards);
  SaveOrLog();
}

void TBoardCache::Keep(const TBoardStore& store, int32_t city, int32_t category) {
  TKeptBoard kept = KeptBoardOf(store, city, category, Now(), data_.Account);
  // A page with no loaded top slot is not kept, so an earlier kept page of that board stays.
  if (kept.Items.empty()) return;
  Put(std::move(kept));
}

std::optional<TPasswordVerifier> TBoardCache::VerifierFor(const TPasswordVerifier& current,
                                                          std::string_view password, uint32_t iterations) {
  // No new verifier when the current one already matches this password at the same iteration
  // count, which spares a new salt and a save.
  if (current.Iterations == iterations && VerifyPassword(current, password)) return std::nullopt;
  return MakePasswordVerifier(password, iterations);
}

void TBoardCache::SetVerifier(TPasswordVerifier verifier) {
  data_.Verifier = std::move(verifier);
  SaveOrLog();
}

void TBoardCache::Remember(std::string_view password, uint32_t iterations) {
  std::optional<TPasswordVerifier> verifier;
  try {
    // A verifier that cannot be made is logged, and the stored one stays.
    verifier = VerifierFor(data_.Verifier, password, iterations);
  } catch (const Exception& e) {
    AppLog.WriteEntry("Password verifier not made: " + e.Message());
    return;
  }
  if (verifier) SetVerifier(std::move(*verifier));
}

bool TBoardCache::CheckPassword(std::string_view password) const {
  try {
    // Any exception while verifying counts as a wrong password.
    return VerifyPassword(data_.Verifier, password);
  } catch (const Exception&) {
    return false;
  }
}
