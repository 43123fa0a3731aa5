// The region table of the identity look-ups: the administrative division
// codes of GB/T 2260, current and former, with their names, as the built-in
// resource carries them.
//
// Text format (GBK, lines ended by CR LF; a bare LF is taken too): six digits,
// "=", a name. A name starting with "-" marks a code no longer in use; a name
// "current/former" gives the current name before "/" and a former one after.
// Lines of another shape are skipped; a later line for the same code wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

class TRegionTable {
 public:
  explicit TRegionTable(std::string_view gbkText);

  // The table built into the program (parsed on first use; thread-safe).
  static const TRegionTable& BuiltIn();

  // The raw name of Code (six characters), as the table writes it (GBK);
  // empty when there is none.
  std::string Entry(std::string_view code) const;
  // The name to show: a leading "-" and the text from "/" on removed, in
  // UTF-8; empty when there is none.
  std::string ShownName(std::string_view code) const;
  size_t Count() const { return entries_.size(); }

 private:
  std::unordered_map<uint32_t, std::string> entries_;
};

// The bytes of the built-in region table and province list (GBK text).
std::string_view BuiltInRegionText();
std::string_view BuiltInProvinceText();
