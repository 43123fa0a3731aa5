// Small helpers shared by the message protocol tests.
#pragma once

#include <string>
#include <string_view>

#include "zrbase/ZRSysUtils.h"

// Upper-case hex of the bytes, for byte-exact comparisons with readable diffs.
inline std::string Hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// A GBK byte string from UTF-8 source text.
inline std::string Gbk(const char* utf8) { return Utf8ToGbk(utf8); }
