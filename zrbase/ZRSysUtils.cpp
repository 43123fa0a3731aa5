#include "zrbase/ZRSysUtils.h"

#include <iconv.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

std::string Exception::MessageUtf8() const { return GbkToUtf8(message_); }

namespace {

// One conversion descriptor per thread and direction, opened on first use.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts `in`; a byte sequence that does not convert is replaced by
  // `replacement` and skipped (one byte, or the whole UTF-8 character).
  std::string Run(std::string_view in, std::string_view replacement, bool utf8Input) {
    std::string out;
    if (in.empty()) return out;
    if (cd_ == reinterpret_cast<iconv_t>(-1)) {  // no converter: keep ASCII
      for (unsigned char c : in) out += c < 0x80 ? std::string(1, char(c)) : std::string(replacement);
      return out;
    }
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    out.resize(in.size() * 2 + 8);
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    size_t used = 0;
    while (srcLeft > 0) {
      char* dst = out.data() + used;
      size_t dstLeft = out.size() - used;
      size_t rc = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
      used = out.size() - dstLeft;
      if (rc != static_cast<size_t>(-1)) break;
      if (errno == E2BIG) {
        out.resize(out.size() * 2);
        continue;
      }
      // EILSEQ or EINVAL (a truncated sequence at the end): replace and skip.
      size_t skip = 1;
      if (utf8Input) {
        unsigned char c = static_cast<unsigned char>(*src);
        size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        while (skip < want && skip < srcLeft &&
               (static_cast<unsigned char>(src[skip]) & 0xC0) == 0x80)
          ++skip;
      }
      src += skip;
      srcLeft -= skip;
      if (out.size() - used < replacement.size()) out.resize(out.size() * 2 + replacement.size());
      out.replace(used, replacement.size(), replacement);
      used += replacement.size();
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
    out.resize(used);
    return out;
  }

 private:
  iconv_t cd_;
};

}  // namespace

// ----------------------------------------------------------- GBK tables
//
// The conversions between GBK and Unicode run through tables taken from the
// system's converter itself: a row of 191 code points for each GBK lead byte
// (trail bytes 0x40..0xFE), a page of 256 GBK codes for each high byte of a
// BMP code point. An entry is asked of the converter the first time a text
// holds it (so a process pays for the characters it meets, once each). What
// the converter refuses becomes the replacement, as the converter's own loop
// above makes it (U+FFFD for a GBK byte, then the next byte; "?" for a
// character). A text with anything the tables cannot tell (malformed UTF-8,
// an answer of the converter other than one character) goes to the
// converter whole. So every text converts exactly as through the converter
// alone.

namespace {

std::atomic<bool> gTablesAllowed{true};

// Table entries: no character (the converter refuses it), an answer the
// tables do not hold (the text goes to the converter), not asked yet.
constexpr char16_t kNone = 0;
constexpr char16_t kAsk = 0xFFFF;
constexpr char16_t kUnknown = 0xFFFE;

class TGbkTables {
 public:
  static TGbkTables& Get() {
    static TGbkTables* t = new TGbkTables;  // lives as long as the process
    return *t;
  }
  // The code point of the GBK pair (Lead 0x81..0xFE, Trail): kNone when the
  // converter refuses the pair, kAsk when it answers with something else
  // than one BMP character.
  char16_t Decode(uint8_t lead, uint8_t trail) {
    if (trail < 0x40 || trail == 0xFF) return kNone;
    std::atomic<char16_t>& e = Table(rows_[lead - 0x81], 191)[trail - 0x40];
    const char16_t v = e.load(std::memory_order_relaxed);
    if (v != kUnknown) return v;
    const char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
    return Fill(e, [&] {
      char out[8];
      return Unit(out, Convert(toUnicode_, in, 2, out));
    });
  }
  // A byte 0x80..0xFF alone, the same way.
  char16_t Single(uint8_t b) {
    std::atomic<char16_t>& e = singles_[b - 0x80];
    const char16_t v = e.load(std::memory_order_relaxed);
    if (v != kUnknown) return v;
    const char in[1] = {static_cast<char>(b)};
    return Fill(e, [&] {
      char out[8];
      return Unit(out, Convert(toUnicode_, in, 1, out));
    });
  }
  // The GBK code of code point C (0x80 and up, no surrogate): a pair as
  // lead << 8 | trail, a single byte as itself; kNone when GBK has none,
  // kAsk for another answer.
  uint16_t Encode(char16_t c) {
    std::atomic<char16_t>& e = Table(pages_[c >> 8], 256)[c & 0xFF];
    const char16_t v = e.load(std::memory_order_relaxed);
    if (v != kUnknown) return v;
    const char in[2] = {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    return Fill(e, [&] {
      char out[8];
      const int n = Convert(toGbk_, in, 2, out);
      const uint8_t b0 = static_cast<uint8_t>(out[0]), b1 = static_cast<uint8_t>(out[1]);
      if (n == kRefused) return kNone;
      if (n == 1 && b0 >= 0x80) return static_cast<char16_t>(b0);
      if (n == 2 && b0 >= 0x81 && b0 <= 0xFE && b1 >= 0x40 && b1 <= 0xFE)
        return static_cast<char16_t>(b0 << 8 | b1);
      return kAsk;
    });
  }

 private:
  using TEntry = std::atomic<char16_t>;

  TGbkTables() : toUnicode_(iconv_open("UTF-16LE", "GBK")), toGbk_(iconv_open("GBK", "UTF-16LE")) {
    for (TEntry& e : singles_) e.store(kUnknown, std::memory_order_relaxed);
  }

  // The entries of a row or page, made (all unknown) on first use.
  TEntry* Table(std::atomic<TEntry*>& slot, size_t size) {
    TEntry* t = slot.load(std::memory_order_acquire);
    if (t) return t;
    std::lock_guard lock(mutex_);
    t = slot.load(std::memory_order_relaxed);
    if (!t) {
      t = new TEntry[size];  // kept for the process's life
      for (size_t k = 0; k < size; ++k) t[k].store(kUnknown, std::memory_order_relaxed);
      slot.store(t, std::memory_order_release);
    }
    return t;
  }
  // Asks the converter for an entry not known yet (under the lock, which
  // also guards the conversion descriptors).
  template <class Ask>
  char16_t Fill(TEntry& e, Ask ask) {
    std::lock_guard lock(mutex_);
    char16_t v = e.load(std::memory_order_relaxed);
    if (v == kUnknown) {
      v = ask();
      e.store(v, std::memory_order_relaxed);
    }
    return v;
  }

  static constexpr int kRefused = -1, kOther = -2;
  // Converts In whole with CD into Out (at most 8 bytes): its length,
  // kRefused when the converter refuses the input, kOther for anything else.
  static int Convert(iconv_t cd, const char* in, size_t inLen, char* out) {
    if (cd == reinterpret_cast<iconv_t>(-1)) return kOther;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in);
    char* dst = out;
    size_t srcLeft = inLen, dstLeft = 8;
    if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1))
      return errno == EILSEQ || errno == EINVAL ? kRefused : kOther;
    if (srcLeft != 0 || iconv(cd, nullptr, nullptr, &dst, &dstLeft) == static_cast<size_t>(-1)) return kOther;
    return static_cast<int>(8 - dstLeft);
  }
  // The code point of a GBK input from its UTF-16LE output.
  static char16_t Unit(const char* out, int len) {
    if (len == kRefused) return kNone;
    if (len != 2) return kAsk;
    const char16_t u = static_cast<char16_t>(static_cast<uint8_t>(out[0]) | static_cast<uint8_t>(out[1]) << 8);
    return u == kNone || u == kAsk || u == kUnknown || (u >= 0xD800 && u < 0xE000) ? kAsk : u;
  }

  std::mutex mutex_;
  iconv_t toUnicode_, toGbk_;  // used under mutex_
  std::array<std::atomic<TEntry*>, 126> rows_{};
  std::array<std::atomic<TEntry*>, 256> pages_{};
  TEntry singles_[128];
};

inline uint64_t Load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Copies the ASCII bytes from In[i] on to Out (eight at a time); returns
// where the first other byte is.
template <class Out>
size_t CopyAscii(std::string_view in, size_t i, Out*& out) {
  for (; i + 8 <= in.size() && (Load8(in.data() + i) & 0x8080808080808080ull) == 0; i += 8) {
    for (int k = 0; k < 8; ++k) *out++ = static_cast<Out>(in[i + k]);
  }
  for (; i < in.size() && static_cast<uint8_t>(in[i]) < 0x80; ++i) *out++ = static_cast<Out>(in[i]);
  return i;
}

char* PutUtf8(char* out, char16_t c) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// GBK text to UTF-8 (Out char) or UTF-16 (Out char16_t) through the tables,
// into Out (room for three bytes or one unit per input byte); false for a
// text that needs the converter.
template <class Out>
bool DecodeGbk(std::string_view gbk, Out* out, size_t& used) {
  Out* const start = out;
  for (size_t i = 0; i < gbk.size();) {
    i = CopyAscii(gbk, i, out);
    if (i >= gbk.size()) break;
    // The tables (and the converter behind them) only for a text that has
    // more than ASCII: a program that meets none never opens them.
    TGbkTables& t = TGbkTables::Get();
    const uint8_t b = static_cast<uint8_t>(gbk[i]);
    char16_t c = kNone;
    if (b >= 0x81 && b <= 0xFE && i + 1 < gbk.size()) c = t.Decode(b, static_cast<uint8_t>(gbk[i + 1]));
    if (c != kNone) {
      i += 2;
    } else {
      c = t.Single(b);
      if (c == kNone) c = 0xFFFD;  // the converter's replacement, then the next byte
      i += 1;
    }
    if (c == kAsk) return false;
    if constexpr (sizeof(Out) == 1) {
      out = PutUtf8(out, c);
    } else {
      *out++ = c;
    }
  }
  used = static_cast<size_t>(out - start);
  return true;
}

// The next character of well-formed UTF-8 at S[i] and its length: a BMP
// code point, or kAsk (with length 4) for a supplementary one; 0 for
// anything malformed.
char32_t NextUtf8(std::string_view s, size_t i, size_t& len) {
  const uint8_t c = static_cast<uint8_t>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<uint8_t>(s[i + k]) & 0xC0) == 0x80; };
  auto bits = [&](size_t k) { return static_cast<char32_t>(static_cast<uint8_t>(s[i + k]) & 0x3F); };
  if (c >= 0xC2 && c < 0xE0 && cont(1)) {
    len = 2;
    return (c & 0x1Fu) << 6 | bits(1);
  }
  if (c >= 0xE0 && c < 0xF0 && cont(1) && cont(2)) {
    const char32_t u = (c & 0x0Fu) << 12 | bits(1) << 6 | bits(2);
    if (u < 0x800 || (u >= 0xD800 && u < 0xE000)) return 0;
    len = 3;
    return u;
  }
  if (c >= 0xF0 && c < 0xF5 && cont(1) && cont(2) && cont(3)) {
    const char32_t u = (c & 0x07u) << 18 | bits(1) << 12 | bits(2) << 6 | bits(3);
    if (u < 0x10000 || u > 0x10FFFF) return 0;
    len = 4;
    return kAsk;
  }
  return 0;
}

inline char* PutGbk(char* out, uint16_t code) {
  if (code == kNone) {
    *out++ = '?';  // the converter's replacement
    return out;
  }
  if (code >= 0x100) *out++ = static_cast<char>(code >> 8);
  *out++ = static_cast<char>(code & 0xFF);
  return out;
}

bool FastGbkToUtf8(std::string_view gbk, std::string& out) {
  out.resize(gbk.size() * 3);
  size_t used = 0;
  if (!DecodeGbk(gbk, out.data(), used)) return false;
  out.resize(used);
  return true;
}

bool FastUtf8ToGbk(std::string_view utf8, std::string& out) {
  out.resize(utf8.size());
  char* o = out.data();
  for (size_t i = 0; i < utf8.size();) {
    i = CopyAscii(utf8, i, o);
    if (i >= utf8.size()) break;
    TGbkTables& t = TGbkTables::Get();
    size_t len = 0;
    const char32_t c = NextUtf8(utf8, i, len);
    if (c == 0) return false;
    const uint16_t code = c == kAsk ? kNone : t.Encode(static_cast<char16_t>(c));  // no GBK beyond the BMP
    if (code == kAsk) return false;
    o = PutGbk(o, code);
    i += len;
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return true;
}

bool FastUtf16ToGbk(std::u16string_view text, std::string& out) {
  out.resize(text.size() * 2);
  char* o = out.data();
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c < 0x80) {
      *o++ = static_cast<char>(c);
      continue;
    }
    uint16_t code;
    if (c >= 0xD800 && c < 0xE000) {
      // A pair is one character beyond the BMP, an unpaired surrogate U+FFFD:
      // neither has a GBK form.
      if (c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) ++i;
      code = kNone;
    } else {
      code = TGbkTables::Get().Encode(c);
    }
    if (code == kAsk) return false;
    o = PutGbk(o, code);
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return true;
}

}  // namespace

bool UseGbkTables(bool use) { return gTablesAllowed.exchange(use); }

std::string GbkToUtf8(std::string_view gbk) {
  std::string out;
  if (gTablesAllowed.load(std::memory_order_relaxed) && FastGbkToUtf8(gbk, out)) return out;
  thread_local Converter conv("UTF-8", "GBK");
  return conv.Run(gbk, "\xEF\xBF\xBD", false);
}

std::string Utf8ToGbk(std::string_view utf8) {
  std::string out;
  if (gTablesAllowed.load(std::memory_order_relaxed) && FastUtf8ToGbk(utf8, out)) return out;
  thread_local Converter conv("GBK", "UTF-8");
  return conv.Run(utf8, "?", true);
}

std::string Utf16ToGbk(std::u16string_view text) {
  std::string out;
  if (gTablesAllowed.load(std::memory_order_relaxed) && FastUtf16ToGbk(text, out)) return out;
  return Utf8ToGbk(Utf16ToUtf8(text));
}

std::u16string GbkToUtf16(std::string_view gbk) {
  if (gTablesAllowed.load(std::memory_order_relaxed)) {
    std::u16string out(gbk.size(), u'\0');
    size_t used = 0;
    if (DecodeGbk(gbk, out.data(), used)) {
      out.resize(used);
      return out;
    }
  }
  return Utf8ToUtf16(GbkToUtf8(gbk));
}

bool Utf8ToGbkExact(std::string_view utf8, std::string& gbk) {
  // A replaced character (or a malformed byte) does not survive the way
  // back, while every GBK character does.
  gbk = Utf8ToGbk(utf8);
  return GbkToUtf8(gbk) == utf8;
}

namespace {

// Decodes one code point of valid or invalid UTF-8 at s[i]; advances i.
// Anything malformed yields U+FFFD and one byte.
char32_t DecodeUtf8(std::string_view s, size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (len == 0 || c >= 0xF5) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    if (!cont(i + k)) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp < 0xE000)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;  // an unpaired surrogate
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = DecodeUtf8(utf8, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string_view Trim(std::string_view text, std::string_view blanks) {
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}
