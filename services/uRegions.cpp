/*
 * Parses GBK region lines into a map from six-digit code to raw name, then answers lookups by
 * code. Entry gives the name as stored; ShownName strips the markers and converts it to UTF-8.
 */
#include "services/uRegions.h"

#include "zrbase/ZRSysUtils.h"

namespace {

// Six ASCII digits as a number, or -1.
int64_t CodeOf(std::string_view s) {
  // Exactly six ASCII digits or -1, so "11010" and "11010a" are both rejected.
  if (s.size() != 6) return -1;
  int64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

TRegionTable::TRegionTable(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Needs six characters, "=" and at least one name byte; "110101=" (seven bytes) is skipped.
    if (line.size() < 8 || line[6] != '=') continue;
    const int64_t code = CodeOf(line.substr(0, 6));
    if (code < 0) continue;
    // Plain assignment, so a later line for the same code replaces the earlier one.
    entries_[static_cast<uint32_t>(code)] = std::string(line.substr(7));
  }
}

const TRegionTable& TRegionTable::BuiltIn() {
  static const TRegionTable table(BuiltInRegionText());
  return table;
}

std::string TRegionTable::Entry(std::string_view code) const {
  const int64_t c = CodeOf(code);
  if (c < 0) return std::string();
  const auto it = entries_.find(static_cast<uint32_t>(c));
  return it == entries_.end() ? std::string() : it->second;
}

std::string TRegionTable::ShownName(std::string_view code) const {
  std::string name = Entry(code);
  if (!name.empty() && name.front() == '-') name.erase(0, 1);
  // GBK trail bytes start at 0x40, so a "/" byte is always the character.
  if (const size_t slash = name.find('/'); slash != std::string::npos) name.resize(slash);
  return GbkToUtf8(name);
}
