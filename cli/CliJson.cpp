/*
 * JsonQuote escapes text for JSON and checks its UTF-8 through SequenceLength. TJsonObject appends
 * one key and value after another to body_, with Key putting the comma before each key after the
 * first, and Text wraps the body in braces.
 */
#include "cli/CliJson.h"

#include "zrbase/ZRSysUtils.h"

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at S[I], or 0 when it is not
// one; Bad then receives how many bytes the maximal invalid subpart covers.
size_t SequenceLength(std::string_view s, size_t i, size_t& bad) {
  const auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b = at(i);
  // Worked cases: E4 B8 AD gives 3. E4 B8 41 fails at the third byte and returns 0 with Bad 2, so
  // one U+FFFD replaces E4 B8 and 41 is read next. A lone continuation byte, C0, C1 or F5 and
  // above returns 0 with Bad 1.
  bad = 1;
  size_t need = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    // Narrowing the second byte's range rules out overlong forms (E0, F0), surrogates (ED) and
    // values past U+10FFFF (F4).
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the text fails, and Bad covers the bytes that were valid so
    // far.
    if (i + k >= s.size()) return 0;
    const uint8_t c = at(i + k);
    const uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (c < min || c > max) return 0;
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

std::string JsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const uint8_t b = static_cast<uint8_t>(s[i]);
    if (b >= 0x80) {
      size_t bad = 1;
      const size_t n = SequenceLength(s, i, bad);
      if (n == 0) {
        out += kReplacement;
        i += bad;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20 || b == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 15];
        } else {
          out += static_cast<char>(b);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

void TJsonObject::Key(std::string_view key) {
  if (!body_.empty()) body_ += ',';
  body_ += JsonQuote(key);
  body_ += ':';
}

TJsonObject& TJsonObject::Str(std::string_view key, std::string_view utf8) {
  Key(key);
  body_ += JsonQuote(utf8);
  return *this;
}

TJsonObject& TJsonObject::Gbk(std::string_view key, std::string_view gbk) {
  return Str(key, GbkToUtf8(gbk));
}

TJsonObject& TJsonObject::Int(std::string_view key, int64_t value) {
  Key(key);
  body_ += std::to_string(value);
  return *this;
}

TJsonObject& TJsonObject::Bool(std::string_view key, bool value) {
  Key(key);
  body_ += value ? "true" : "false";
  return *this;
}

TJsonObject& TJsonObject::Null(std::string_view key) {
  Key(key);
  body_ += "null";
  return *this;
}

TJsonObject& TJsonObject::StrList(std::string_view key, const std::vector<std::string>& utf8) {
  Key(key);
  body_ += '[';
  for (size_t i = 0; i < utf8.size(); ++i) {
    if (i) body_ += ',';
    body_ += JsonQuote(utf8[i]);
  }
  body_ += ']';
  return *this;
}

// The text is inserted unchecked, so it must already be a valid JSON value for the line to stay
// valid.
TJsonObject& TJsonObject::Raw(std::string_view key, std::string_view json) {
  Key(key);
  body_ += json;
  return *this;
}
