// TMsgEncoder::Encrypt and TMsgDecoder::Decrypt: the envelope of one text
// field. Layout and errors are described in uMsgEnvelope.h.
#include "protocol/uMsgEnvelope.h"

#include <zlib.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "protocol/uMsgBase.h"
#include "protocol/uMsgConst.h"

namespace {

using MsgConst::EnvMarker;

[[noreturn]] void UnsupportedVersion() { throw Exception(Utf8ToGbk("不支持的加密版本")); }
[[noreturn]] void InvalidHeader() { throw Exception(Utf8ToGbk("无效的加密头部")); }

// ---------------------------------------------------------------- steps
// Each step works in place on n bytes. n16 is the length reduced to 16 bits
// where a step uses the length.

inline uint16_t LoadWord(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void StoreWord(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// K then L (and, being XORs, also their inverse): even bytes XOR K1 and the
// length's low byte, odd bytes K1 and its high byte; an odd last byte K1 only.
void StepKL(uint8_t* b, size_t n) {
  const uint16_t n16 = static_cast<uint16_t>(n);
  const uint8_t lo = n >= 2 ? static_cast<uint8_t>(n16) : 0;
  const uint8_t hi = n >= 2 ? static_cast<uint8_t>(n16 >> 8) : 0;
  const uint8_t k0 = MsgConst::K1 ^ lo, k1 = MsgConst::K1 ^ hi;
  const size_t m = n / 2;
  for (size_t j = 0; j < m; ++j) {
    b[2 * j] ^= k0;
    b[2 * j + 1] ^= k1;
  }
  if (n & 1) b[n - 1] ^= MsgConst::K1;
}

void StepP(uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((b[i] + MsgConst::A1) ^ MsgConst::B1);
}

void UndoP(uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((b[i] ^ MsgConst::B1) - MsgConst::A1);
}

void StepH(uint8_t* b, size_t n16) {
  const size_t h = n16 / 2;
  for (size_t i = 0; i < h; ++i) {
    if ((i & 1) == 0) {
      std::swap(b[i], b[i + h]);
    } else {
      b[i + h] ^= MsgConst::C1;
      b[i] ^= b[i + h];
    }
  }
}

void UndoH(uint8_t* b, size_t n16) {
  const size_t h = n16 / 2;
  for (size_t i = 0; i < h; ++i) {
    if ((i & 1) == 0) {
      std::swap(b[i], b[i + h]);
    } else {
      b[i] ^= b[i + h];
      b[i + h] ^= MsgConst::C1;
    }
  }
}

void StepW(uint8_t* b, size_t n16) {
  if (n16 < 2) return;
  const size_t m = n16 / 2;
  uint16_t v = static_cast<uint16_t>(n16 ^ MsgConst::D1);
  for (size_t j = 0; j < m; ++j) {
    v = static_cast<uint16_t>(LoadWord(b + 2 * j) ^ v);
    StoreWord(b + 2 * j, v);
  }
}

void UndoW(uint8_t* b, size_t n16) {
  if (n16 < 2) return;
  const size_t m = n16 / 2;
  uint16_t prev = static_cast<uint16_t>(n16 ^ MsgConst::D1);
  for (size_t j = 0; j < m; ++j) {
    uint16_t w = LoadWord(b + 2 * j);
    StoreWord(b + 2 * j, static_cast<uint16_t>(w ^ prev));
    prev = w;
  }
}

void Substitute(uint8_t* b, size_t n, const std::array<uint8_t, 256>& t) {
  for (size_t i = 0; i < n; ++i) b[i] = t[b[i]];
}

// R: the pairs (b[i], b[i+1]) rotated left by 3 bits as big-endian words, i
// ascending. Since each step only changes b[i] and b[i+1], the result has a
// closed form: with x the original bytes and t(k) the three bits that byte k
// passes on to byte k+1 (x0 >> 5 for k = 0, bits 2..4 of x_k after that),
//   out[0]     = x0 << 3 | x1 >> 5
//   out[i]     = x_i << 6 | t(i-1) << 3 | x_{i+1} >> 5     (0 < i < n-1)
//   out[n-1]   = x_{n-1} << 3 | t(n-2)
void StepR(uint8_t* b, size_t n) {
  if (n < 2) return;
  uint8_t prev = b[0];  // original x_{i-1}
  uint8_t cur = b[1];   // original x_i
  b[0] = static_cast<uint8_t>((prev << 3) | (cur >> 5));
  uint8_t carry = static_cast<uint8_t>(prev >> 5);  // t(i-1)
  for (size_t i = 1; i + 1 < n; ++i) {
    uint8_t next = b[i + 1];
    b[i] = static_cast<uint8_t>((cur << 6) | (carry << 3) | (next >> 5));
    carry = (cur >> 2) & 7;
    cur = next;
  }
  b[n - 1] = static_cast<uint8_t>((cur << 3) | carry);
}

// The inverse of StepR, from the same closed form:
//   x0      = out[0] >> 3 | t(0) << 5
//   x_i     = out[i] >> 6 | t(i) << 2 | (out[i-1] & 7) << 5   (0 < i < n-1)
//   x_{n-1} = out[n-1] >> 3 | (out[n-2] & 7) << 5
// where t(i) sits in bits 3..5 of out[i+1], or in bits 0..2 of out[n-1]
// when i + 1 = n - 1.
void UndoR(uint8_t* b, size_t n) {
  if (n < 2) return;
  auto t = [&](size_t i) -> uint8_t {
    return i + 1 == n - 1 ? (b[n - 1] & 7) : ((b[i + 1] >> 3) & 7);
  };
  // Ascending, keeping the encoded byte before i (it is overwritten first).
  uint8_t prevOut = b[0];
  const uint8_t last = b[n - 1];
  b[0] = static_cast<uint8_t>((b[0] >> 3) | (t(0) << 5));
  for (size_t i = 1; i + 1 < n; ++i) {
    uint8_t o = b[i];
    b[i] = static_cast<uint8_t>((o >> 6) | (t(i) << 2) | ((prevOut & 7) << 5));
    prevOut = o;
  }
  b[n - 1] = static_cast<uint8_t>((last >> 3) | ((prevOut & 7) << 5));
}

// X: every byte j collects the table bytes of the windows that cover it. In
// the interior (3 <= j <= n-4) those are four, and their XOR depends only on
// (n + j) mod 1024: XorFolded holds it.
constexpr std::array<uint8_t, 1024> MakeXorFolded() {
  std::array<uint8_t, 1024> f{};
  const auto& x = MsgConst::XorTable;
  for (int e = 0; e < 1024; ++e) {
    f[e] = static_cast<uint8_t>(x[4 * e] ^ x[4 * ((e - 1) & 1023) + 1] ^ x[4 * ((e - 2) & 1023) + 2] ^
                                x[4 * ((e - 3) & 1023) + 3]);
  }
  return f;
}
constexpr std::array<uint8_t, 1024> XorFolded = MakeXorFolded();

void StepX(uint8_t* b, size_t n) {
  if (n < 4) return;
  const auto& x = MsgConst::XorTable;
  // The edges, window by window as written: the three first and last bytes.
  auto window = [&](size_t i, size_t from, size_t to) {  // bytes i+from .. i+to-1 of window i
    const size_t e = (n + i) & 1023;
    for (size_t k = from; k < to; ++k) b[i + k] ^= x[4 * e + k];
  };
  if (n < 8) {  // short texts: the windows as they are
    for (size_t i = 0; i + 4 <= n; ++i) window(i, 0, 4);
    return;
  }
  // Bytes 0..2 get what windows 0..2 give them; bytes n-3..n-1 what windows
  // n-6..n-4 give them; the interior bytes 3..n-4 the folded table.
  for (size_t i = 0; i < 3; ++i) window(i, 0, 3 - i);
  for (size_t i = n - 6; i <= n - 4; ++i) window(i, n - 3 - i, 4);
  size_t j = 3;
  const size_t end = n - 3;
  while (j < end) {
    size_t e = (n + j) & 1023;
    size_t run = std::min(end - j, static_cast<size_t>(1024 - e));
    const uint8_t* f = XorFolded.data() + e;
    uint8_t* p = b + j;
    for (size_t k = 0; k < run; ++k) p[k] ^= f[k];
    j += run;
  }
}

// ------------------------------------------------------------ compression

// One deflate and one inflate state per thread, reset between texts: a fresh
// state per text costs about a hundred times the compression of a short offer.
class TZDeflater {
 public:
  TZDeflater() {
    if (deflateInit(&z_, Z_BEST_SPEED) != Z_OK) throw EZDecompressionError("deflateInit failed");
  }
  ~TZDeflater() { deflateEnd(&z_); }
  TZDeflater(const TZDeflater&) = delete;
  TZDeflater& operator=(const TZDeflater&) = delete;
  z_stream* get() { return &z_; }

 private:
  z_stream z_{};
};

class TZInflater {
 public:
  TZInflater() {
    if (inflateInit(&z_) != Z_OK) throw EZDecompressionError("inflateInit failed");
  }
  ~TZInflater() { inflateEnd(&z_); }
  TZInflater(const TZInflater&) = delete;
  TZInflater& operator=(const TZInflater&) = delete;
  z_stream* get() { return &z_; }

 private:
  z_stream z_{};
};

z_stream* Deflater() {
  thread_local TZDeflater d;
  deflateReset(d.get());
  return d.get();
}

z_stream* Inflater() {
  thread_local TZInflater d;
  inflateReset(d.get());
  return d.get();
}

// EC 02 1C, then zlib over (UInt16 length, text).
void Compress(std::string& data) {
  const uint16_t n = static_cast<uint16_t>(data.size());
  z_stream* z = Deflater();
  const uLong bound = deflateBound(z, n + 2u);
  std::string out(3 + bound, '\0');
  out[0] = static_cast<char>(EnvMarker);
  out[1] = 2;
  out[2] = static_cast<char>(MsgConst::EnvModeCompressed);
  uint8_t len[2] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
  z->next_out = reinterpret_cast<Bytef*>(out.data() + 3);
  z->avail_out = static_cast<uInt>(bound);
  z->next_in = len;
  z->avail_in = 2;
  int rc = deflate(z, Z_NO_FLUSH);
  if (rc == Z_OK) {
    z->next_in = reinterpret_cast<Bytef*>(data.data());
    z->avail_in = n;
    rc = deflate(z, Z_FINISH);
  }
  if (rc != Z_STREAM_END) throw EZDecompressionError(z->msg ? z->msg : "deflate failed");
  out.resize(3 + z->total_out);
  data.swap(out);
}

// Inflates exactly `size` bytes into `out`. A body that ends first raises
// EReadError; a damaged body EZDecompressionError. What follows the bytes
// asked for is not examined, as a reader that stops there would not.
void InflateExactly(z_stream* z, void* out, size_t size) {
  z->next_out = static_cast<Bytef*>(out);
  z->avail_out = static_cast<uInt>(size);
  while (z->avail_out > 0) {
    int rc = inflate(z, Z_SYNC_FLUSH);
    if (rc == Z_STREAM_END) {
      if (z->avail_out > 0) throw EReadError();
      break;
    }
    if (rc == Z_BUF_ERROR) throw EReadError();  // no input left: the body ends early
    if (rc != Z_OK) throw EZDecompressionError(z->msg ? z->msg : zError(rc));
  }
}

void Decompress(std::string& data) {
  z_stream* z = Inflater();
  z->next_in = reinterpret_cast<Bytef*>(data.data() + 3);
  z->avail_in = static_cast<uInt>(data.size() - 3);
  uint8_t len[2];
  InflateExactly(z, len, 2);
  // The declared size is at most 65535 bytes by its form; it is reserved only
  // once, and the inflated size is checked against it.
  const size_t n = static_cast<size_t>(len[0] | (len[1] << 8));
  std::string out(n, '\0');
  if (n > 0) InflateExactly(z, out.data(), n);
  data.swap(out);
}

// ---------------------------------------------------------------- helpers

uint8_t* Body(std::string& data, size_t offset) { return reinterpret_cast<uint8_t*>(data.data()) + offset; }

// Places the header in front of the text (the body keeps its bytes).
void PutHeader(std::string& data, uint8_t version) {
  const char h[2] = {static_cast<char>(EnvMarker), static_cast<char>(version)};
  data.insert(0, h, 2);
}

// Steps S, R, X of versions 17..23: bit 0 S, bit 1 R, bit 2 X.
int StepsOf(int version) {
  switch (version) {
    case 17: return 1;
    case 18: return 2;
    case 19: return 1 | 2;
    case 20: return 4;
    case 21: return 1 | 4;
    case 22: return 2 | 4;
    case 23: return 1 | 2 | 4;
    default: return 0;
  }
}

}  // namespace

bool MsgEnvelope::IsSupportedVersion(int version) { return version == 1 || version == 2 || StepsOf(version) != 0; }

bool MsgEnvelope::IsEnveloped(std::string_view data) {
  return data.size() >= 2 && static_cast<uint8_t>(data[0]) == EnvMarker;
}

void TMsgEncoder::Encrypt(std::string& data, int version) {
  if (!MsgEnvelope::IsSupportedVersion(version)) UnsupportedVersion();
  if (version == 1) {
    PutHeader(data, 1);
    StepKL(Body(data, 2), data.size() - 2);
    return;
  }
  if (version == 2) {
    const size_t n = data.size();
    if (n > 0xFFFF) throw EEnvelopeTooLong(Utf8ToGbk("加密文本超过65535字节"));
    if (n >= 256) {
      Compress(data);
      return;
    }
    const char h[3] = {static_cast<char>(EnvMarker), 2, static_cast<char>(MsgConst::EnvModeScrambled)};
    data.insert(0, h, 3);
    uint8_t* b = Body(data, 3);
    StepP(b, n);
    StepH(b, n);
    StepW(b, n);
    return;
  }
  const int steps = StepsOf(version);
  PutHeader(data, static_cast<uint8_t>(version));
  uint8_t* b = Body(data, 2);
  const size_t n = data.size() - 2;
  if (steps & 1) Substitute(b, n, MsgConst::PermTable);
  if (steps & 2) StepR(b, n);
  if (steps & 4) StepX(b, n);
}

void TMsgDecoder::Decrypt(std::string& data) {
  if (!MsgEnvelope::IsEnveloped(data)) return;
  const int version = static_cast<uint8_t>(data[1]);
  if (version == 1) {
    StepKL(Body(data, 2), data.size() - 2);
    data.erase(0, 2);
    return;
  }
  if (version == 2) {
    if (data.size() < 3) InvalidHeader();
    const uint8_t mode = static_cast<uint8_t>(data[2]);
    if (mode == MsgConst::EnvModeScrambled) {
      uint8_t* b = Body(data, 3);
      const size_t n = data.size() - 3;
      const size_t n16 = n & 0xFFFF;
      UndoW(b, n16);
      UndoH(b, n16);
      UndoP(b, n);
      data.erase(0, 3);
      return;
    }
    if (mode == MsgConst::EnvModeCompressed) {
      Decompress(data);
      return;
    }
    InvalidHeader();
  }
  const int steps = StepsOf(version);
  if (steps == 0) UnsupportedVersion();
  uint8_t* b = Body(data, 2);
  const size_t n = data.size() - 2;
  if (steps & 4) StepX(b, n);
  if (steps & 2) UndoR(b, n);
  if (steps & 1) Substitute(b, n, MsgConst::PermTableInv);
  data.erase(0, 2);
}
