/*
 * Reads and writes a tagged record format. Each record is a name-length byte, the name, a type
 * byte and a value whose size follows from the type; a zero name length ends a list. In the type
 * byte, the high nibble picks the kind (0x1 unsigned, 0x2 signed, 0x8 bytes, 0x9 UTF-16 units, 0xA
 * and 0xB length-prefixed) and the low nibble holds the size minus one. TZRPreservableObject maps
 * records onto the properties a subclass declares in DefineProperties. SaveToStream writes each
 * stored property and then the end byte. LoadFromStream clears everything, then applies each
 * record to the first property whose name matches ignoring ASCII case and whose kind takes that
 * type. Files are written to a private temporary file, synced, then renamed over the target.
 */
#include "zrbase/ZRData.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "zrbase/ZRStream.h"

namespace {

using K = TZRPropertyKind;

// Folds only A to Z, so multibyte bytes in names compare unchanged.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Values up to this size are read at once; longer ones are first checked
// against what the stream still holds, or read piece by piece.
constexpr uint64_t kReadPiece = 64 * 1024;

// Reads exactly N value bytes. A length field is outside input: it is never
// trusted for an allocation larger than the bytes the stream holds.
void ReadValue(TStream& s, uint64_t n, std::string& out) {
  out.clear();
  if (n == 0) return;
  // Lengths up to 64 KiB are accepted as they are. A longer one is checked against Remaining: a 1
  // GiB length from a 200-byte memory stream raises EReadError before anything is allocated.
  int64_t known = n <= kReadPiece ? static_cast<int64_t>(n) : s.Remaining();
  if (known >= 0 && n > static_cast<uint64_t>(known)) throw EReadError();
  // With a known size, the string is sized once and filled in 1 GiB pieces that fit int32_t. With
  // an unknown size (-1), it grows one 64 KiB piece at a time, so a false length fails at the
  // first short read having allocated only what arrived plus one piece.
  uint64_t piece = known >= 0 ? uint64_t{1} << 30 : kReadPiece;
  if (known >= 0) out.resize(n);
  uint64_t done = 0;
  while (done < n) {
    uint64_t count = std::min(n - done, piece);
    if (known < 0) out.resize(done + count);
    s.ReadBuffer(out.data() + done, static_cast<int32_t>(count));
    done += count;
  }
}

// A length or count field of Size bytes (1..16), little-endian. Values that
// do not fit 64 bits saturate; they fail later as a short read.
uint64_t ReadLength(TStream& s, int size) {
  uint8_t buf[16];
  s.ReadBuffer(buf, size);
  uint64_t v = 0;
  // Folded from the highest byte down, so bytes 34 12 of a 2-byte field give 0x1234. Any nonzero
  // byte above the eighth gives the maximum.
  for (int i = size - 1; i >= 0; --i) {
    if (i >= 8) {
      if (buf[i] != 0) return std::numeric_limits<uint64_t>::max();
      continue;
    }
    v = (v << 8) | buf[i];
  }
  return v;
}

uint64_t LoadLE(const std::string& bytes, size_t size) {
  uint64_t v = 0;
  // Reads at most 8 bytes; bytes must hold at least that many.
  for (size_t i = std::min<size_t>(size, 8); i-- > 0;) v = (v << 8) | static_cast<uint8_t>(bytes[i]);
  return v;
}

// Name length, name and type byte: the head of every record.
std::string RecordHead(std::string_view name, uint8_t type) {
  // An empty name would be read back as the end marker, so it raises. Names longer than 255 bytes
  // are cut to fit the length byte.
  if (name.empty()) throw EInvalidOperation("A record needs a name");
  size_t len = std::min<size_t>(name.size(), 255);
  std::string head;
  // Two bytes are for the length and type; eight more are for the widest number WriteNumber
  // appends.
  head.reserve(len + 2 + 8);
  head += static_cast<char>(len);
  head.append(name.data(), len);
  head += static_cast<char>(type);
  return head;
}

void AppendLE(std::string& out, uint64_t v, int size) {
  // For example, v 0x1234 with size 4 appends 34 12 00 00.
  for (int i = 0; i < size; ++i, v >>= 8) out += static_cast<char>(v & 0xFF);
}

// A record whose value is a little-endian number of Size bytes.
void WriteNumber(TStream& s, std::string_view name, uint8_t type, uint64_t v, int size) {
  // The head and the value go out in a single WriteBuffer call.
  std::string rec = RecordHead(name, type);
  AppendLE(rec, v, size);
  s.WriteBuffer(rec.data(), static_cast<int32_t>(rec.size()));
}

// A string record: 8_/9_ up to 15 units, then a 1-, 2- or 4-byte length.
// Base is 0x80 (bytes) or 0x90 (UTF-16 units); Units counts them.
void WriteText(TStream& s, std::string_view name, uint8_t base, uint64_t units, const char* data, uint64_t size) {
  // An empty string writes no record at all, so it loads back as Clear's empty default.
  if (units == 0) return;
  // The widest length field has 4 bytes.
  if (units > 0xFFFFFFFFu) throw EWriteError();
  std::string rec;
  // For example, 3 bytes with base 0x80 give type 0x82. 300 bytes give type 0xA1 followed by the 2
  // length bytes 2C 01.
  if (units <= 15) {
    rec = RecordHead(name, static_cast<uint8_t>(base + units - 1));
  } else {
    int width = units <= 0xFF ? 1 : units <= 0xFFFF ? 2 : 4;
    rec = RecordHead(name, static_cast<uint8_t>(base + 0x20 + (width == 4 ? 3 : width - 1)));
    AppendLE(rec, units, width);
  }
  // Values up to 4 KiB join the head in one write. Longer ones follow the head in pieces of at
  // most 1 GiB, so each count fits int32_t.
  if (size <= 4096) {
    rec.append(data, size);
    s.WriteBuffer(rec.data(), static_cast<int32_t>(rec.size()));
    return;
  }
  s.WriteBuffer(rec.data(), static_cast<int32_t>(rec.size()));
  for (uint64_t done = 0; done < size;) {
    uint64_t n = std::min<uint64_t>(size - done, uint64_t{1} << 30);
    s.WriteBuffer(data + done, static_cast<int32_t>(n));
    done += n;
  }
}

template <class T>
uint64_t Bits(T v) {
  static_assert(sizeof(T) <= 8);
  uint64_t b = 0;
  // On a little-endian host a float's 4 bytes land in the low bytes, which AppendLE writes first.
  std::memcpy(&b, &v, sizeof v);
  return b;
}

// Counts every kind declared no later than Int32 as an integer.
bool IsInteger(K k) { return k <= K::Int32; }
bool IsFloat(K k) { return k == K::Single || k == K::Double || k == K::Currency; }

// Removes a temporary file unless told it has been put in place.
class TempFile {
 public:
  explicit TempFile(std::string name) : name_(std::move(name)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    // Unlinks on every exit path that has not called Release, including exceptions.
    if (!name_.empty()) ::unlink(name_.c_str());
  }
  const std::string& Name() const { return name_; }
  void Release() { name_.clear(); }

 private:
  std::string name_;
};

std::string FolderOf(const std::string& fileName) {
  // For example, "a/b" gives "a", "/x" gives "/", and "x" gives ".".
  size_t slash = fileName.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : fileName.substr(0, slash);
}

[[noreturn]] void ThrowCreateError(const std::string& fileName, int error) {
  throw EFCreateError("Cannot create file \"" + fileName + "\". " + std::strerror(error));
}

}  // namespace

bool SameTextAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

// --------------------------------------------------------- object base classes

void TZRAbstractHalfPreservableObject::SaveToString(std::string& data) {
  TMemoryStream ms;
  SaveToStream(ms);
  data = ms.ToString();
}

void TZRAbstractHalfPreservableObject::SaveToFile(const std::string& fileName) {
  // The new content goes to a file of its own beside the target and replaces
  // the target only once it is completely on the device: a crash or a full
  // disk must never leave a settings file cut short.
  // The new file is the owner's alone (mkstemp makes it rw-------) while it
  // is written: a save cut short must not leave a readable copy behind.
  std::string pattern = fileName + std::string(kSaveTempSuffix) + "XXXXXX";
  // mkstemp fills in the six X's and creates the file. The descriptor is closed at once because
  // TFileStream reopens the file by name.
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) ThrowCreateError(fileName, errno);
  TempFile temp(pattern);
  ::close(fd);
  struct stat st;
  // An existing target passes on only its special and owner bits (mask 07700), so 0644 becomes
  // 0600. A new target gets 0600.
  const mode_t mode = ::stat(fileName.c_str(), &st) == 0 ? (st.st_mode & 07700) : 0600;

  {
    // fmOpenWrite does not truncate; the file mkstemp made is empty.
    TFileStream file(temp.Name(), fmOpenWrite);
    if (UseWriteCache()) {
      TZRWriteCacheStream cache(&file);
      SaveToStream(cache);
      cache.Flush();  // here, not in the destructor, so that a failure is seen
    } else {
      SaveToStream(file);
    }
    // The data is synced before the rename, so the new name never points at data that is not yet
    // on the device.
    file.Flush();
  }
  // chmod is skipped when the mode already matches mkstemp's 0600.
  if (mode != 0600 && ::chmod(temp.Name().c_str(), mode) != 0) ThrowCreateError(fileName, errno);
  // rename replaces the target in one step, so readers see either the old file or the new one.
  if (::rename(temp.Name().c_str(), fileName.c_str()) != 0) ThrowCreateError(fileName, errno);
  // From here on the temporary name is the target, so it must not be unlinked.
  temp.Release();

  // Make the rename itself durable; the content is already safe either way.
  int dir = ::open(FolderOf(fileName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened or synced is not an error.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

// Deletes leftovers of interrupted saves: regular files beside fileName whose names are its base
// name, kSaveTempSuffix and exactly six more characters, and that are at least minAgeSeconds old.
// Returns how many were unlinked, and 0 when the folder cannot be opened.
int RemoveStaleSaveFiles(const std::string& fileName, int32_t minAgeSeconds) {
  const std::string folder = FolderOf(fileName);
  const size_t slash = fileName.rfind('/');
  const std::string prefix =
      (slash == std::string::npos ? fileName : fileName.substr(slash + 1)) + std::string(kSaveTempSuffix);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  const time_t now = ::time(nullptr);
  int removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // mkstemp's six characters follow the prefix.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    // Avoids a double slash when the folder is the root.
    const std::string path = (folder == "/" ? "" : folder) + "/" + std::string(name);
    struct stat st;
    // lstat makes a symbolic link with a matching name be skipped rather than followed.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - st.st_mtime < minAgeSeconds) continue;  // a save under way elsewhere
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

void TZRAbstractPreservableObject::LoadFromString(std::string_view data) {
  // Empty data holds no end byte to read, so it clears the object instead.
  if (data.empty()) {
    Clear();
    return;
  }
  TZRReadOnlyMemoryStream ms(data);
  LoadFromStream(ms);
}

void TZRAbstractPreservableObject::LoadFromFile(const std::string& fileName) {
  TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  // An empty file likewise clears the object instead of failing on the missing end byte.
  if (file.GetSize() == 0) {
    Clear();
  } else if (UseReadCache()) {
    TZRReadCacheStream cache(&file);
    LoadFromStream(cache);
  } else {
    LoadFromStream(file);
  }
}

// ------------------------------------------------------------------ properties

TZRCurrency TZRCurrency::FromDouble(double value) {
  // Scales by 10000 and rounds in the current rounding mode, so 1.23456 becomes 12346. NaN gives
  // 0.
  double scaled = value * 10000.0;
  if (std::isnan(scaled)) return {};
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // 2^63 itself does not fit int64_t while -2^63 does, which is why the bounds use >= and <.
  if (scaled >= kLimit) return {std::numeric_limits<int64_t>::max()};
  if (scaled < -kLimit) return {std::numeric_limits<int64_t>::min()};
  return {static_cast<int64_t>(std::nearbyint(scaled))};
}

TZRProperty& TZRPropertyList::NewItem(std::string name, TZRPropertyKind kind) {
  // The 255-byte limit matches the record's length byte, so a name is never cut when saved.
  if (name.empty() || name.size() > 255) throw EInvalidOperation("A property name has 1 to 255 bytes: " + name);
  TZRProperty& p = items_.emplace_back();
  p.name_ = std::move(name);
  p.kind_ = kind;
  return p;
}

const TZRProperty* TZRPropertyList::Find(std::string_view name) const {
  // Linear search; the first match ignoring ASCII case wins.
  for (const TZRProperty& p : items_)
    if (SameTextAscii(p.Name(), name)) return &p;
  return nullptr;
}

// -------------------------------------------------------- TZRPreservableObject

const TZRPropertyList& TZRPreservableObject::Properties() {
  // Built on first use by calling the virtual DefineProperties, then kept for the object's life.
  if (!properties_) {
    auto list = std::make_unique<TZRPropertyList>(*this);
    DefineProperties(*list);
    properties_ = std::move(list);
  }
  return *properties_;
}

void TZRPreservableObject::SaveToStream(TStream& s) {
  for (const TZRProperty& p : Properties()) {
    // Properties whose Stored() is false are skipped entirely.
    if (!p.Stored()) continue;
    const std::string& name = p.Name();
    switch (p.Kind()) {
      case K::String: {
        std::string v = std::get<std::string>(p.Get());
        TZRDataWriter::WriteString(s, name, v);
        break;
      }
      case K::WideString: {
        std::u16string v = std::get<std::u16string>(p.Get());
        TZRDataWriter::WriteWideString(s, name, v);
        break;
      }
      case K::Single:
        TZRDataWriter::WriteSingle(s, name, static_cast<float>(std::get<double>(p.Get())));
        break;
      case K::Double:
        TZRDataWriter::WriteDouble(s, name, std::get<double>(p.Get()));
        break;
      case K::Currency:
        TZRDataWriter::WriteCurrency(s, name, {std::get<int64_t>(p.Get())});
        break;
      case K::Object:
        // A nested object is saved into memory, end byte included, and written as one byte-string
        // record. A null object writes nothing.
        if (TZRPreservableObject* obj = p.Object()) {
          TMemoryStream ms;
          obj->SaveToStream(ms);
          TZRDataWriter::WriteString(s, name, ms.View());
        }
        break;
      case K::Strings:
        // A string list travels as its CR LF text.
        if (TStringList* list = p.Strings()) TZRDataWriter::WriteString(s, name, list->GetText());
        break;
      default: {
        int64_t v = std::get<int64_t>(p.Get());
        // Zero integers, booleans and chars are not written, so they load back as Clear's zero.
        if (v == 0) break;
        switch (p.Kind()) {
          case K::UInt8: WriteNumber(s, name, 0x10, static_cast<uint64_t>(v), 1); break;
          case K::UInt16: WriteNumber(s, name, 0x11, static_cast<uint64_t>(v), 2); break;
          case K::UInt32: WriteNumber(s, name, 0x13, static_cast<uint64_t>(v), 4); break;
          case K::Int8: WriteNumber(s, name, 0x20, static_cast<uint64_t>(v), 1); break;
          case K::Int16: WriteNumber(s, name, 0x21, static_cast<uint64_t>(v), 2); break;
          case K::Int32: WriteNumber(s, name, 0x23, static_cast<uint64_t>(v), 4); break;
          case K::Int64: WriteNumber(s, name, 0x27, static_cast<uint64_t>(v), 8); break;
          // A Bool is always written as 1, whatever nonzero value it holds.
          case K::Bool: WriteNumber(s, name, 0x40, 1, 1); break;
          case K::Char: WriteNumber(s, name, 0x80, static_cast<uint64_t>(v), 1); break;
          case K::WideChar: WriteNumber(s, name, 0x90, static_cast<uint64_t>(v), 2); break;
          default: break;
        }
      }
    }
  }
  TZRDataWriter::WriteEnd(s);
}

void TZRPreservableObject::Clear() {
  for (const TZRProperty& p : Properties()) {
    switch (p.Kind()) {
      case K::Single:
      case K::Double: p.Set(0.0); break;
      case K::String: p.Set(std::string()); break;
      case K::WideString: p.Set(std::u16string()); break;
      case K::Object:
        if (TZRPreservableObject* obj = p.Object()) obj->Clear();
        break;
      case K::Strings:
        if (TStringList* list = p.Strings()) list->Clear();
        break;
      // Currency and every integer kind fall here and get int64_t 0.
      default: p.Set(int64_t{0}); break;
    }
  }
}

void TZRPreservableObject::LoadFromStream(TStream& s) {
  // Clearing first makes properties missing from the stream end at zero. A stream that ends
  // without its end byte raises EReadError from ReadBuffer.
  Clear();
  TZRDataRecord record;
  while (TZRDataReader::ReadRecord(s, record)) Apply(record);
}

void TZRPreservableObject::Apply(const TZRDataRecord& r) {
  const TZRPropertyList& list = Properties();
  auto find = [&](auto accepts) -> const TZRProperty* {
    for (const TZRProperty& p : list)
      if (accepts(p.Kind()) && SameTextAscii(p.Name(), r.Name)) return &p;
    return nullptr;
  };
  auto kind = [](K want) { return [want](K k) { return k == want; }; };
  auto setString = [&]() {
    if (const TZRProperty* p = find(kind(K::String))) {
      p->Set(r.Value);
      return true;
    }
    return false;
  };
  auto setWideString = [&]() {
    if (const TZRProperty* p = find(kind(K::WideString))) p->Set(r.AsWideString());
  };

  const uint8_t t = r.Type;
  switch (t) {
    // Integer records of up to 4 bytes go to any integer kind up to Int32; 8-byte integers go only
    // to Int64.
    case 0x10: case 0x11: case 0x13: case 0x20: case 0x21: case 0x23:
      if (const TZRProperty* p = find(IsInteger)) p->Set(r.AsInteger());
      return;
    case 0x27:
      if (const TZRProperty* p = find(kind(K::Int64))) p->Set(r.AsInteger());
      return;
    case 0x33: case 0x37: case 0x47:
      // A currency record read into a Currency property keeps its scaled integer. A float record
      // is rescaled and rounded by FromDouble.
      if (const TZRProperty* p = find(IsFloat)) {
        if (p->Kind() != K::Currency)
          p->Set(r.AsFloat());
        else if (t == 0x47)
          p->Set(r.AsInteger());  // already scaled: exact
        else
          p->Set(TZRCurrency::FromDouble(r.AsFloat()).Scaled);
      }
      return;
    case 0x40:
      if (const TZRProperty* p = find(kind(K::Bool))) p->Set(int64_t{r.AsInteger() != 0});
      return;
    // A one-byte string fills a Char property when one has this name; otherwise it is an ordinary
    // string.
    case 0x80:
      if (const TZRProperty* p = find(kind(K::Char)))
        p->Set(int64_t{static_cast<uint8_t>(r.Value[0])});
      else
        setString();
      return;
    case 0x90:
      if (const TZRProperty* p = find(kind(K::WideChar)))
        p->Set(static_cast<int64_t>(r.AsWideString()[0]));
      else
        setWideString();
      return;
    // Length-prefixed strings fall through to the shared string handling below.
    case 0xA0: case 0xA1: case 0xA3: case 0xB0: case 0xB1: case 0xB3:
      break;
    default:
      // Short strings of other lengths fall through too. Any other type, such as 0xA2 or a 0xF_
      // record, is ignored.
      if ((t & 0xF0) != 0x80 && (t & 0xF0) != 0x90) return;  // a type no property takes
  }
  if ((t & 0xF0) == 0x90 || (t & 0xF0) == 0xB0) {
    setWideString();
    return;
  }
  // A byte string goes to a String property first.
  if (setString()) return;
  // A byte string that no string property takes may be a nested object.
  const TZRProperty* p = find([](K k) { return k == K::Object || k == K::Strings; });
  if (!p) return;
  if (p->Kind() == K::Strings) {
    if (TStringList* strings = p->Strings()) strings->SetText(r.Value);
  } else if (TZRPreservableObject* obj = p->Object()) {
    TZRReadOnlyMemoryStream ms(r.Value);
    obj->LoadFromStream(ms);
  }
}

// ------------------------------------------------------------- single records

int64_t TZRDataRecord::AsInteger() const {
  size_t size = std::min<size_t>(Value.size(), 8);
  uint64_t v = LoadLE(Value, size);
  // Sign-extends every type except unsigned (0x1_). An Int8 record holding byte FF gives -1; a
  // UInt8 record gives 255.
  if ((Type & 0xF0) != 0x10 && size > 0 && size < 8 && (v >> (size * 8 - 1)) != 0)
    v |= ~uint64_t{0} << (size * 8);  // sign extension
  return static_cast<int64_t>(v);
}

double TZRDataRecord::AsFloat() const {
  switch (Type) {
    case 0x33: {
      uint32_t b = static_cast<uint32_t>(LoadLE(Value, 4));
      float f;
      std::memcpy(&f, &b, sizeof f);
      return f;
    }
    case 0x37: {
      uint64_t b = LoadLE(Value, 8);
      double d;
      std::memcpy(&d, &b, sizeof d);
      return d;
    }
    // A currency record is the amount times 10000, so dividing by 10000 restores it.
    case 0x47: return static_cast<double>(static_cast<int64_t>(LoadLE(Value, 8))) / 10000.0;
    default: return 0;
  }
}

std::u16string TZRDataRecord::AsWideString() const {
  // Each unit takes two bytes, low byte first; an odd trailing byte is dropped.
  std::u16string w(Value.size() / 2, u'\0');
  for (size_t i = 0; i < w.size(); ++i)
    w[i] = static_cast<char16_t>(static_cast<uint8_t>(Value[2 * i]) | static_cast<uint8_t>(Value[2 * i + 1]) << 8);
  return w;
}

// These writers always emit a record, even for zero, unlike SaveToStream. The signed ones pass
// two's-complement bits.
void TZRDataWriter::WriteUInt8(TStream& s, std::string_view name, uint8_t v) { WriteNumber(s, name, 0x10, v, 1); }
void TZRDataWriter::WriteUInt16(TStream& s, std::string_view name, uint16_t v) { WriteNumber(s, name, 0x11, v, 2); }
void TZRDataWriter::WriteUInt32(TStream& s, std::string_view name, uint32_t v) { WriteNumber(s, name, 0x13, v, 4); }
void TZRDataWriter::WriteInt8(TStream& s, std::string_view name, int8_t v) {
  WriteNumber(s, name, 0x20, static_cast<uint8_t>(v), 1);
}
void TZRDataWriter::WriteInt16(TStream& s, std::string_view name, int16_t v) {
  WriteNumber(s, name, 0x21, static_cast<uint16_t>(v), 2);
}
void TZRDataWriter::WriteInt32(TStream& s, std::string_view name, int32_t v) {
  WriteNumber(s, name, 0x23, static_cast<uint32_t>(v), 4);
}
void TZRDataWriter::WriteInt64(TStream& s, std::string_view name, int64_t v) {
  WriteNumber(s, name, 0x27, static_cast<uint64_t>(v), 8);
}
void TZRDataWriter::WriteSingle(TStream& s, std::string_view name, float v) { WriteNumber(s, name, 0x33, Bits(v), 4); }
void TZRDataWriter::WriteDouble(TStream& s, std::string_view name, double v) { WriteNumber(s, name, 0x37, Bits(v), 8); }
void TZRDataWriter::WriteCurrency(TStream& s, std::string_view name, TZRCurrency v) {
  WriteNumber(s, name, 0x47, static_cast<uint64_t>(v.Scaled), 8);
}
void TZRDataWriter::WriteBool(TStream& s, std::string_view name, bool v) { WriteNumber(s, name, 0x40, v ? 1 : 0, 1); }
void TZRDataWriter::WriteChar(TStream& s, std::string_view name, char v) {
  WriteNumber(s, name, 0x80, static_cast<uint8_t>(v), 1);
}
void TZRDataWriter::WriteWideChar(TStream& s, std::string_view name, char16_t v) { WriteNumber(s, name, 0x90, v, 2); }

void TZRDataWriter::WriteString(TStream& s, std::string_view name, std::string_view v) {
  WriteText(s, name, 0x80, v.size(), v.data(), v.size());
}

void TZRDataWriter::WriteWideString(TStream& s, std::string_view name, std::u16string_view v) {
  std::string bytes;
  bytes.reserve(v.size() * 2);
  for (char16_t c : v) {
    // Low byte first, matching AsWideString.
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  WriteText(s, name, 0x90, v.size(), bytes.data(), bytes.size());
}

void TZRDataWriter::WriteEnd(TStream& s) {
  const char end = 0;
  // A zero name length, which ReadRecord takes as the end.
  s.WriteBuffer(&end, 1);
}

bool TZRDataReader::ReadRecord(TStream& s, TZRDataRecord& r) {
  uint8_t nameLen = 0;
  s.ReadBuffer(&nameLen, 1);
  if (nameLen == 0) return false;
  char head[256];
  // The name and the type byte arrive in one call; 255 name bytes plus the type byte fit head.
  s.ReadBuffer(head, nameLen + 1);
  r.Name.assign(head, nameLen);
  r.Type = static_cast<uint8_t>(head[nameLen]);
  r.Count = 0;

  // The low nibble gives the size: 0x23 is 4 bytes, 0x93 is 4 units or 8 bytes, and 0xA1 means a
  // 2-byte length field.
  const int size = (r.Type & 0x0F) + 1;
  uint64_t n = 0;
  switch (r.Type >> 4) {
    case 0x1: case 0x2: case 0x3: case 0x4: case 0x8: n = static_cast<uint64_t>(size); break;
    case 0x9: n = static_cast<uint64_t>(size) * 2; break;
    case 0xA:
    case 0xB: {
      uint64_t len = ReadLength(s, size);
      // A zero length is rejected; the writer uses the length form only above 15 units.
      if (len == 0) throw Exception(Utf8ToGbk("错误的字符数"));
      constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
      n = (r.Type >> 4) == 0xA ? len : len > kMax / 2 ? kMax : len * 2;  // no wrap when doubled
      break;
    }
    case 0xF:
      // No value bytes are read for this type; Count holds the count.
      r.Count = ReadLength(s, size);
      if (r.Count == 0) throw Exception(Utf8ToGbk("错误的子项数"));
      break;
    // Any other kind has an empty value.
    default: break;
  }
  ReadValue(s, n, r.Value);
  return true;
}
