#include "zrbase/ZRFVI.h"

#include <cstring>
#include <filesystem>
#include <string_view>

#include "zrbase/ZRStream.h"
#include "zrbase/ZRSysUtils.h"

TZRDate DayNumberToDate(int32_t dayNumber) {
  // Days from the civil calendar's 0000-03-01 era start, after H. Hinnant's
  // civil_from_days; 25569 is the day number of 1970-01-01.
  int64_t z = static_cast<int64_t>(dayNumber) - 25569 + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  TZRDate date;
  date.Day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  date.Month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  date.Year = static_cast<int>(yoe + era * 400 + (date.Month <= 2 ? 1 : 0));
  return date;
}

namespace {

constexpr std::string_view kSectionName{".wmqpt.version\0", 15};  // with its NUL
constexpr std::string_view kMagic = "ZRVERSN1";
// The record is a few hundred bytes; a larger section is not ours.
constexpr uint64_t kMaxRecordSize = 64 * 1024;
constexpr uint32_t kSectionNoBits = 8;     // SHT_NOBITS: no bytes in the file
constexpr uint16_t kExtendedIndex = 0xFFFF;  // SHN_XINDEX

// Reads exact byte ranges of an image, refusing any range outside it.
class ImageReader {
 public:
  explicit ImageReader(TStream& image) : image_(image), size_(image.GetSize()) {}

  bool ReadAt(uint64_t offset, void* dst, uint64_t count) {
    if (size_ < 0 || offset > static_cast<uint64_t>(size_) || count > static_cast<uint64_t>(size_) - offset)
      return false;
    if (count == 0) return true;
    if (count > INT32_MAX) return false;
    image_.Seek(static_cast<int64_t>(offset), soBeginning);
    return image_.Read(dst, static_cast<int32_t>(count)) == static_cast<int32_t>(count);
  }
  uint64_t Size() const { return size_ < 0 ? 0 : static_cast<uint64_t>(size_); }

 private:
  TStream& image_;
  int64_t size_;
};

// The fields of an ELF file that lead to a section, in either class and byte order.
class ElfLayout {
 public:
  // False when the image is no ELF file this reader understands.
  bool ReadHeader(ImageReader& in) {
    uint8_t h[64];
    if (!in.ReadAt(0, h, 16) || std::memcmp(h, "\x7F" "ELF", 4) != 0) return false;
    if (h[4] != 1 && h[4] != 2) return false;  // ELFCLASS32 / ELFCLASS64
    if (h[5] != 1 && h[5] != 2) return false;  // ELFDATA2LSB / ELFDATA2MSB
    is64_ = h[4] == 2;
    bigEndian_ = h[5] == 2;
    if (!in.ReadAt(0, h, is64_ ? 64 : 52)) return false;
    if (is64_) {
      shoff_ = Get(h + 0x28, 8);
      shentsize_ = Get(h + 0x3A, 2);
      shnum_ = Get(h + 0x3C, 2);
      shstrndx_ = Get(h + 0x3E, 2);
    } else {
      shoff_ = Get(h + 0x20, 4);
      shentsize_ = Get(h + 0x2E, 2);
      shnum_ = Get(h + 0x30, 2);
      shstrndx_ = Get(h + 0x32, 2);
    }
    return shoff_ != 0 && shentsize_ >= (is64_ ? 64u : 40u);
  }

  struct Section {
    uint32_t name = 0;
    uint32_t type = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t link = 0;
  };

  bool ReadSection(ImageReader& in, uint64_t index, Section& s) const {
    uint8_t h[64];
    // index < count and the table lies inside the file (see Locate), so no overflow.
    if (!in.ReadAt(shoff_ + index * shentsize_, h, is64_ ? 64 : 40)) return false;
    s.name = static_cast<uint32_t>(Get(h + 0, 4));
    s.type = static_cast<uint32_t>(Get(h + 4, 4));
    s.offset = Get(h + (is64_ ? 24 : 16), is64_ ? 8 : 4);
    s.size = Get(h + (is64_ ? 32 : 20), is64_ ? 8 : 4);
    s.link = static_cast<uint32_t>(Get(h + (is64_ ? 40 : 24), 4));
    return true;
  }

  // Finds the section-header table's extent and the name table; false when
  // they do not lie inside the file.
  bool Locate(ImageReader& in, Section& names) {
    count_ = shnum_;
    uint64_t namesIndex = shstrndx_;
    if (shnum_ == 0 || shstrndx_ == kExtendedIndex) {
      // Extended numbering: the real values sit in section 0.
      count_ = 1;
      Section first;
      if (!ReadSection(in, 0, first)) return false;
      if (shnum_ == 0) count_ = first.size;
      if (shstrndx_ == kExtendedIndex) namesIndex = first.link;
    }
    uint64_t size = in.Size();
    if (shoff_ > size || count_ == 0 || count_ > (size - shoff_) / shentsize_) return false;
    if (namesIndex >= count_ || !ReadSection(in, namesIndex, names)) return false;
    return names.type != kSectionNoBits && names.offset <= size && names.size <= size - names.offset;
  }

  uint64_t Count() const { return count_; }

 private:
  uint64_t Get(const uint8_t* p, int n) const {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[bigEndian_ ? n - 1 - i : i]) << (8 * i);
    return v;
  }

  bool is64_ = false;
  bool bigEndian_ = false;
  uint64_t shoff_ = 0;
  uint64_t shentsize_ = 0;
  uint64_t shnum_ = 0;
  uint64_t shstrndx_ = 0;
  uint64_t count_ = 0;
};

// The bytes of the version section, or false when there is none.
bool ReadVersionSection(ImageReader& in, std::string& record) {
  ElfLayout elf;
  ElfLayout::Section names;
  if (!elf.ReadHeader(in) || !elf.Locate(in, names)) return false;
  for (uint64_t i = 0; i < elf.Count(); ++i) {
    ElfLayout::Section s;
    if (!elf.ReadSection(in, i, s)) return false;
    if (s.name >= names.size || names.size - s.name < kSectionName.size()) continue;
    char name[kSectionName.size()];
    if (!in.ReadAt(names.offset + s.name, name, sizeof name)) continue;
    if (std::string_view(name, sizeof name) != kSectionName) continue;
    if (s.type == kSectionNoBits || s.size > kMaxRecordSize) return false;
    record.resize(static_cast<size_t>(s.size));
    return in.ReadAt(s.offset, record.data(), s.size);
  }
  return false;
}

// Takes the numbers and string values of a version record; false when the
// record is malformed (then nothing is taken).
bool ParseRecord(std::string_view record, TZRFileVerInfo& info) {
  if (record.size() < kMagic.size() + 8 || record.substr(0, kMagic.size()) != kMagic) return false;
  auto u16 = [&](size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(record[at]) |
                                 static_cast<unsigned char>(record[at + 1]) << 8);
  };
  TZRFileVerInfo result;
  result.Major = u16(8);
  result.Minor = u16(10);
  result.Release = u16(12);
  result.Build = u16(14);

  std::u16string TZRFileVerInfo::*const fields[] = {
      &TZRFileVerInfo::CompanyName,     &TZRFileVerInfo::ProductName,     &TZRFileVerInfo::ProductVersion,
      &TZRFileVerInfo::FileVersion,     &TZRFileVerInfo::FileDescription, &TZRFileVerInfo::InternalName,
      &TZRFileVerInfo::OriginalFilename, &TZRFileVerInfo::LegalCopyright, &TZRFileVerInfo::LegalTrademarks,
      &TZRFileVerInfo::Comments};
  static constexpr std::string_view kNames[] = {"CompanyName",     "ProductName",    "ProductVersion", "FileVersion",
                                                "FileDescription", "InternalName",   "OriginalFilename",
                                                "LegalCopyright",  "LegalTrademarks", "Comments"};
  bool seen[std::size(kNames)] = {};

  std::string_view rest = record.substr(kMagic.size() + 8);
  auto next = [&rest](std::string_view& text) {
    size_t end = rest.find('\0');
    if (end == std::string_view::npos) return false;
    text = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return true;
  };
  for (;;) {
    std::string_view key, value;
    if (!next(key)) return false;  // the table must end with an empty key
    if (key.empty()) break;
    if (!next(value)) return false;
    for (size_t k = 0; k < std::size(kNames); ++k) {
      // The first value of a name counts; unknown names are skipped.
      if (key == kNames[k] && !seen[k]) {
        result.*fields[k] = Utf8ToUtf16(value);
        seen[k] = true;
      }
    }
  }
  info = std::move(result);
  return true;
}

}  // namespace

TZRFileVerInfo TZRFileVerInfo::FromStream(TStream& image) {
  TZRFileVerInfo info;
  try {
    ImageReader in(image);
    std::string record;
    if (ReadVersionSection(in, record)) ParseRecord(record, info);
  } catch (const std::exception&) {
    // A stream that fails to seek or measure holds no readable record.
  }
  return info;
}

TZRFileVerInfo TZRFileVerInfo::FromImage(const void* data, size_t size) {
  if (size > INT32_MAX) return {};
  TZRReadOnlyMemoryStream image(data, static_cast<int32_t>(size));
  return FromStream(image);
}

TZRFileVerInfo::TZRFileVerInfo(const std::string& fileName) {
  try {
    // Only regular files: opening a FIFO or device could block or never end.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(fileName, ec)) return;
    TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    *this = FromStream(file);
  } catch (const std::exception&) {
    // A file that cannot be opened has no version information.
  }
}
