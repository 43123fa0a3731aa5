// Small ELF images with the program version record, for the tests of the
// version reader and of the upgrade (a signed release of a given build).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A version record: magic, four little-endian numbers, key/value pairs, end.
inline std::string Record(uint16_t major, uint16_t minor, uint16_t release, uint16_t build,
                   const std::vector<std::pair<std::string, std::string>>& pairs, bool terminated = true) {
  std::string r = "ZRVERSN1";
  for (uint16_t n : {major, minor, release, build}) {
    r += static_cast<char>(n & 0xFF);
    r += static_cast<char>(n >> 8);
  }
  for (const auto& [k, v] : pairs) {
    r += k;
    r += '\0';
    r += v;
    r += '\0';
  }
  if (terminated) r += '\0';
  return r;
}

// A small ELF image with a name table, a code section and the version
// section, in either class and byte order, with knobs to spoil it.
struct ElfImage {
  bool is64 = true;
  bool bigEndian = false;
  std::string record = Record(1, 2, 3, 4, {{"CompanyName", "ACME"}});
  uint32_t versionType = 1;                 // SHT_PROGBITS
  std::string versionName = ".wmqpt.version";
  bool extendedNumbering = false;           // counts kept in section 0
  std::optional<uint64_t> shoff, shnum, shstrndx, shentsize, versionOffset, versionSize, namesSize;
  std::optional<uint64_t> extendedCount, extendedNamesIndex;
  size_t textSize = 3;  // bytes of the code section (a release of some size)

  std::string Build() const {
    const size_t headerSize = is64 ? 64 : 52;
    std::string out(headerSize, '\0');
    std::string names = std::string("\0.shstrtab\0.text\0", 17) + versionName + '\0';
    uint64_t namesOff = out.size();
    out += names;
    uint64_t textOff = out.size();
    out += std::string(textSize > 0 ? textSize - 1 : 0, '\x90') + (textSize > 0 ? "\xC3" : "");
    uint64_t verOff = out.size();
    out += record;
    while (out.size() % 8) out += '\0';
    uint64_t tableOff = out.size();

    struct Sec {
      uint64_t name, type, offset, size, link;
    };
    const uint64_t realCount = 4;
    std::vector<Sec> secs = {
        {0, 0, 0, extendedNumbering ? extendedCount.value_or(realCount) : 0,
         extendedNumbering ? extendedNamesIndex.value_or(1) : 0},
        {1, 3, namesOff, namesSize.value_or(names.size()), 0},
        {11, 1, textOff, textSize, 0},
        {17, versionType, versionOffset.value_or(verOff), versionSize.value_or(record.size()), 0},
    };
    const uint64_t entSize = shentsize.value_or(is64 ? 64 : 40);
    for (const Sec& s : secs) {
      std::string h(std::max<uint64_t>(entSize, is64 ? 64 : 40), '\0');
      Put(h, 0, s.name, 4);
      Put(h, 4, s.type, 4);
      Put(h, is64 ? 24 : 16, s.offset, is64 ? 8 : 4);
      Put(h, is64 ? 32 : 20, s.size, is64 ? 8 : 4);
      Put(h, is64 ? 40 : 24, s.link, 4);
      h.resize(entSize);
      out += h;
    }

    out.replace(0, 7, std::string("\x7F" "ELF", 4) + char(is64 ? 2 : 1) + char(bigEndian ? 2 : 1) + '\1');
    Put(out, 16, 2, 2);   // ET_EXEC
    Put(out, 20, 1, 4);   // EV_CURRENT
    const uint64_t count = shnum.value_or(extendedNumbering ? 0 : realCount);
    const uint64_t strIndex = shstrndx.value_or(extendedNumbering ? 0xFFFF : 1);
    if (is64) {
      Put(out, 0x28, shoff.value_or(tableOff), 8);
      Put(out, 0x3A, entSize, 2);
      Put(out, 0x3C, count, 2);
      Put(out, 0x3E, strIndex, 2);
    } else {
      Put(out, 0x20, shoff.value_or(tableOff), 4);
      Put(out, 0x2E, entSize, 2);
      Put(out, 0x30, count, 2);
      Put(out, 0x32, strIndex, 2);
    }
    return out;
  }

 private:
  void Put(std::string& s, size_t at, uint64_t v, int n) const {
    for (int i = 0; i < n; ++i) s[at + (bigEndian ? n - 1 - i : i)] = static_cast<char>(v >> (8 * i));
  }
};


// A program image of Build (version 1.2.3.Build) about Size bytes long.
inline std::string ReleaseImage(uint16_t build, size_t size = 4096) {
  ElfImage elf;
  elf.record = Record(1, 2, 3, build, {{"ProductName", "WM-QPT"}});
  elf.textSize = size > 512 ? size - 512 : 3;
  return elf.Build();
}

}  // namespace testsupport
