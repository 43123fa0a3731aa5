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
// Each step reads n bytes at src and writes them at dst; src may equal dst
// (every step reads a byte before it writes over it). The first step of an
// envelope writes straight into the output buffer, so no pass only copies.
// n16 is the length reduced to 16 bits where a step uses the length.

inline uint16_t LoadWord(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void StoreWord(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void Store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// K then L (and, being XORs, also their inverse): even bytes XOR K1 and the
// length's low byte, odd bytes K1 and its high byte; an odd last byte K1 only.
void StepKL(const uint8_t* src, uint8_t* dst, size_t n) {
  const uint16_t n16 = static_cast<uint16_t>(n);
  const uint8_t lo = n >= 2 ? static_cast<uint8_t>(n16) : 0;
  const uint8_t hi = n >= 2 ? static_cast<uint8_t>(n16 >> 8) : 0;
  const uint64_t k = ((MsgConst::K1 ^ lo) | (MsgConst::K1 ^ hi) << 8) * 0x0001000100010001ull;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) Store64(dst + i, Load64(src + i) ^ k);
  for (; i < (n & ~size_t{1}); ++i) dst[i] = src[i] ^ static_cast<uint8_t>(k >> (8 * (i & 1)));
  if (n & 1) dst[n - 1] = src[n - 1] ^ MsgConst::K1;
}

void StepP(const uint8_t* src, uint8_t* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>((src[i] + MsgConst::A1) ^ MsgConst::B1);
}

void UndoP(uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((b[i] ^ MsgConst::B1) - MsgConst::A1);
}

// H works on the lower and upper halves position by position: even i
// exchanges lo[i] and hi[i]; odd i sets hi[i] ^= C1, then lo[i] ^= hi[i].
// Eight positions at a time (starting at an even i, so the even positions
// are the even bytes of a 64-bit block), then the rest in pairs.
constexpr uint64_t kEven = 0x00FF00FF00FF00FFull;
constexpr uint64_t kC1x8 = MsgConst::C1 * 0x0101010101010101ull;

void StepH(uint8_t* b, size_t n16) {
  const size_t h = n16 / 2;
  uint8_t* lo = b;
  uint8_t* hi = b + h;
  size_t i = 0;
  for (; i + 8 <= h; i += 8) {
    const uint64_t l = Load64(lo + i), u = Load64(hi + i);
    const uint64_t u2 = u ^ kC1x8;
    Store64(lo + i, (u & kEven) | ((l ^ u2) & ~kEven));
    Store64(hi + i, (l & kEven) | (u2 & ~kEven));
  }
  for (; i + 1 < h; i += 2) {
    const uint8_t l0 = lo[i], h0 = hi[i];
    lo[i] = h0;
    hi[i] = l0;
    const uint8_t h1 = hi[i + 1] ^ MsgConst::C1;
    hi[i + 1] = h1;
    lo[i + 1] ^= h1;
  }
  if (i < h) std::swap(lo[i], hi[i]);  // i is even here
}

void UndoH(uint8_t* b, size_t n16) {
  const size_t h = n16 / 2;
  uint8_t* lo = b;
  uint8_t* hi = b + h;
  size_t i = 0;
  for (; i + 8 <= h; i += 8) {
    const uint64_t l = Load64(lo + i), u = Load64(hi + i);
    Store64(lo + i, (u & kEven) | ((l ^ u) & ~kEven));
    Store64(hi + i, (l & kEven) | ((u ^ kC1x8) & ~kEven));
  }
  for (; i + 1 < h; i += 2) {
    const uint8_t l0 = lo[i], h0 = hi[i];
    lo[i] = h0;
    hi[i] = l0;
    const uint8_t h1 = hi[i + 1];
    lo[i + 1] ^= h1;
    hi[i + 1] = h1 ^ MsgConst::C1;
  }
  if (i < h) std::swap(lo[i], hi[i]);
}

// W is a running XOR over the words: w'[j] = v0 ^ w[0] ^ ... ^ w[j]. Four
// words at a time: the prefix XOR inside a 64-bit block, then the running
// value of the blocks before it in every lane; only that 16-bit value is
// carried from block to block.
void StepW(uint8_t* b, size_t n16) {
  if (n16 < 2) return;
  const size_t m = n16 / 2;
  uint16_t v = static_cast<uint16_t>(n16 ^ MsgConst::D1);
  size_t j = 0;
  for (; j + 4 <= m; j += 4) {
    uint64_t x = Load64(b + 2 * j);
    x ^= x << 16;
    x ^= x << 32;
    Store64(b + 2 * j, x ^ (v * 0x0001000100010001ull));
    v = static_cast<uint16_t>(v ^ (x >> 48));
  }
  for (; j < m; ++j) {
    v = static_cast<uint16_t>(LoadWord(b + 2 * j) ^ v);
    StoreWord(b + 2 * j, v);
  }
}

// The inverse: w[j] = w'[j] ^ w'[j-1], with w'[-1] = n ^ D1.
void UndoW(uint8_t* b, size_t n16) {
  if (n16 < 2) return;
  const size_t m = n16 / 2;
  uint16_t prev = static_cast<uint16_t>(n16 ^ MsgConst::D1);
  size_t j = 0;
  for (; j + 4 <= m; j += 4) {
    const uint64_t x = Load64(b + 2 * j);
    Store64(b + 2 * j, x ^ ((x << 16) | prev));
    prev = static_cast<uint16_t>(x >> 48);
  }
  for (; j < m; ++j) {
    uint16_t w = LoadWord(b + 2 * j);
    StoreWord(b + 2 * j, static_cast<uint16_t>(w ^ prev));
    prev = w;
  }
}

void Substitute(const uint8_t* src, uint8_t* dst, size_t n, const std::array<uint8_t, 256>& t) {
  const uint8_t* tab = t.data();
  for (size_t i = 0; i < n; ++i) dst[i] = tab[src[i]];
}

// Runs dst[i] = f(x[i-1], x[i], x[i+1]) for from <= i < to, where x are the
// bytes at src before the call; `before` is x[from-1] (the caller may already
// have written over it) and x[to] must still be unchanged. In place the bytes
// pass through a small stack buffer, so that in both cases the loop reads
// one buffer and writes another: independent bytes the compiler vectorizes.
template <class F>
void Stencil(const uint8_t* src, uint8_t* dst, size_t from, size_t to, uint8_t before, F f) {
  if (from >= to) return;
  if (src != dst) {
    dst[from] = f(before, src[from], src[from + 1]);
    for (size_t i = from + 1; i < to; ++i) dst[i] = f(src[i - 1], src[i], src[i + 1]);
    return;
  }
  if (to - from < 32) {  // short texts: a scalar pass that keeps the overwritten byte
    uint8_t prev = before;
    for (size_t i = from; i < to; ++i) {
      const uint8_t cur = src[i];
      dst[i] = f(prev, cur, src[i + 1]);
      prev = cur;
    }
    return;
  }
  constexpr size_t kChunk = 256;
  uint8_t tmp[kChunk + 2];
  for (size_t a = from; a < to;) {
    const size_t b = std::min(a + kChunk, to);
    tmp[0] = before;
    std::memcpy(tmp + 1, src + a, b - a + 1);
    before = tmp[b - a];
    for (size_t i = 0; i < b - a; ++i) dst[a + i] = f(tmp[i], tmp[i + 1], tmp[i + 2]);
    a = b;
  }
}

// R: the pairs (b[i], b[i+1]) rotated left by 3 bits as big-endian words, i
// ascending. Since each step only changes b[i] and b[i+1], the result has a
// closed form: with x the original bytes and t(k) the three bits that byte k
// passes on to byte k+1 (x0 >> 5 for k = 0, bits 2..4 of x_k after that),
//   out[0]     = x0 << 3 | x1 >> 5
//   out[i]     = x_i << 6 | t(i-1) << 3 | x_{i+1} >> 5     (0 < i < n-1)
//   out[n-1]   = x_{n-1} << 3 | t(n-2)
void StepR(const uint8_t* src, uint8_t* dst, size_t n) {
  if (n < 2) {
    if (n == 1) dst[0] = src[0];
    return;
  }
  const uint8_t x0 = src[0], x1 = src[1], xl = src[n - 1];
  const uint8_t tl = n >= 3 ? (src[n - 2] >> 2) & 7 : x0 >> 5;  // t(n-2)
  const uint8_t out0 = static_cast<uint8_t>((x0 << 3) | (x1 >> 5));
  const uint8_t out1 = n >= 3 ? static_cast<uint8_t>((x1 << 6) | ((x0 >> 5) << 3) | (src[2] >> 5)) : 0;
  Stencil(src, dst, 2, n - 1, x1, [](uint8_t prev, uint8_t cur, uint8_t next) {
    return static_cast<uint8_t>((cur << 6) | (((prev >> 2) & 7) << 3) | (next >> 5));
  });
  dst[0] = out0;
  if (n >= 3) dst[1] = out1;
  dst[n - 1] = static_cast<uint8_t>((xl << 3) | tl);
}

// The inverse of StepR, from the same closed form:
//   x0      = out[0] >> 3 | t(0) << 5
//   x_i     = out[i] >> 6 | t(i) << 2 | (out[i-1] & 7) << 5   (0 < i < n-1)
//   x_{n-1} = out[n-1] >> 3 | (out[n-2] & 7) << 5
// where t(i) sits in bits 3..5 of out[i+1], or in bits 0..2 of out[n-1]
// when i + 1 = n - 1.
void UndoR(const uint8_t* src, uint8_t* dst, size_t n) {
  if (n < 2) {
    if (n == 1) dst[0] = src[0];
    return;
  }
  const uint8_t o0 = src[0], ol = src[n - 1], ol1 = src[n - 2];
  const uint8_t t0 = n == 2 ? (ol & 7) : ((src[1] >> 3) & 7);
  const uint8_t x0 = static_cast<uint8_t>((o0 >> 3) | (t0 << 5));
  // x_{n-2} when it is an interior byte (n >= 3): its t sits in the last byte.
  const uint8_t xl1 =
      n >= 3 ? static_cast<uint8_t>((ol1 >> 6) | ((ol & 7) << 2) | ((src[n - 3] & 7) << 5)) : 0;
  const uint8_t xl = static_cast<uint8_t>((ol >> 3) | ((ol1 & 7) << 5));
  Stencil(src, dst, 1, n >= 3 ? n - 2 : 1, o0, [](uint8_t prev, uint8_t cur, uint8_t next) {
    return static_cast<uint8_t>((cur >> 6) | (((next >> 3) & 7) << 2) | ((prev & 7) << 5));
  });
  dst[0] = x0;
  if (n >= 3) dst[n - 2] = xl1;
  dst[n - 1] = xl;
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

void StepX(const uint8_t* src, uint8_t* dst, size_t n) {
  if (n < 8) {
    // Short texts: the windows as they are.
    if (src != dst) std::memcpy(dst, src, n);
    for (size_t i = 0; i + 4 <= n; ++i) {
      const size_t e = (n + i) & 1023;
      for (size_t k = 0; k < 4; ++k) dst[i + k] ^= MsgConst::XorTable[4 * e + k];
    }
    return;
  }
  // Bytes 0..2 get what windows 0..2 give them; bytes n-3..n-1 what windows
  // n-6..n-4 give them; the interior bytes 3..n-4 the folded table.
  const uint8_t* x = MsgConst::XorTable.data();
  auto w = [&](size_t i) { return x + 4 * ((n + i) & 1023); };  // window i's entry
  const uint8_t *w0 = w(0), *w1 = w(1), *w2 = w(2), *v0 = w(n - 6), *v1 = w(n - 5), *v2 = w(n - 4);
  const uint8_t head0 = src[0] ^ w0[0];
  const uint8_t head1 = src[1] ^ w0[1] ^ w1[0];
  const uint8_t head2 = src[2] ^ w0[2] ^ w1[1] ^ w2[0];
  const uint8_t tail0 = src[n - 3] ^ v0[3] ^ v1[2] ^ v2[1];
  const uint8_t tail1 = src[n - 2] ^ v1[3] ^ v2[2];
  const uint8_t tail2 = src[n - 1] ^ v2[3];
  dst[0] = head0;
  dst[1] = head1;
  dst[2] = head2;
  dst[n - 3] = tail0;
  dst[n - 2] = tail1;
  dst[n - 1] = tail2;
  size_t j = 3;
  const size_t end = n - 3;
  while (j < end) {
    const size_t e = (n + j) & 1023;
    const size_t run = std::min(end - j, static_cast<size_t>(1024 - e));
    const uint8_t* f = XorFolded.data() + e;
    for (size_t k = 0; k < run; ++k) dst[j + k] = src[j + k] ^ f[k];
    j += run;
  }
}

// ------------------------------------------------------------ compression

// One deflate and one inflate state per thread, reset between texts: a fresh
// state per text costs about a hundred times the compression of a short offer.
class TZDeflater {
 public:
  TZDeflater() {
    if (deflateInit(&z_, Z_BEST_SPEED) != Z_OK) throw Exception("deflateInit failed");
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
  if (rc != Z_STREAM_END) throw Exception(z->msg ? z->msg : "deflate failed");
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

uint8_t* Bytes(std::string& s, size_t offset) { return reinterpret_cast<uint8_t*>(s.data()) + offset; }

// Steps S, R, X of versions 17..23: bit 0 S, bit 1 R, bit 2 X.
constexpr int kS = 1, kR = 2, kX = 4;
int StepsOf(int version) {
  switch (version) {
    case 17: return kS;
    case 18: return kR;
    case 19: return kS | kR;
    case 20: return kX;
    case 21: return kS | kX;
    case 22: return kR | kX;
    case 23: return kS | kR | kX;
    default: return 0;
  }
}

// S and R of a version, from src to dst.
void ApplySR(int steps, const uint8_t* src, uint8_t* dst, size_t n) {
  if (steps & kS) {
    Substitute(src, dst, n, MsgConst::PermTable);
    src = dst;
  }
  if (steps & kR) StepR(src, dst, n);
}

void UndoSR(int steps, const uint8_t* src, uint8_t* dst, size_t n) {
  if (steps & kR) {
    UndoR(src, dst, n);
    src = dst;
  }
  if (steps & kS) Substitute(src, dst, n, MsgConst::PermTableInv);
}

}  // namespace

bool MsgEnvelope::IsSupportedVersion(int version) { return version == 1 || version == 2 || StepsOf(version) != 0; }

bool MsgEnvelope::IsEnveloped(std::string_view data) {
  return data.size() >= 2 && static_cast<uint8_t>(data[0]) == EnvMarker;
}

// Texts shorter than this are opened in place (no allocation); longer ones
// into a fresh buffer, where the steps run as independent, vectorizable loops.
constexpr size_t kOpenInPlace = 256;

void TMsgEncoder::Encrypt(std::string& data, int version) {
  if (!MsgEnvelope::IsSupportedVersion(version)) UnsupportedVersion();
  const size_t n = data.size();
  if (version == 2) {
    if (n > 0xFFFF) throw EEnvelopeTooLong(Utf8ToGbk("加密文本超过65535字节"));
    if (n >= 256) {
      Compress(data);
      return;
    }
  }
  const size_t head = version == 2 ? 3 : 2;
  // Where the text's buffer has room for the header it is enveloped in place;
  // else the first step writes into a new buffer.
  std::string out;
  const bool inPlace = data.capacity() >= n + head;
  if (inPlace) {
    data.insert(0, head, '\0');
  } else {
    out.resize(n + head);
  }
  std::string& target = inPlace ? data : out;
  target[0] = static_cast<char>(EnvMarker);
  target[1] = static_cast<char>(version);
  uint8_t* b = Bytes(target, head);
  const uint8_t* src = inPlace ? b : Bytes(data, 0);
  if (version == 1) {
    StepKL(src, b, n);
  } else if (version == 2) {
    target[2] = static_cast<char>(MsgConst::EnvModeScrambled);
    StepP(src, b, n);
    StepH(b, n);
    StepW(b, n);
  } else {
    const int steps = StepsOf(version);
    if (steps & (kS | kR)) {
      ApplySR(steps, src, b, n);
      if (steps & kX) StepX(b, b, n);
    } else {
      StepX(src, b, n);
    }
  }
  if (!inPlace) data.swap(out);
}

void TMsgDecoder::Decrypt(std::string& data) {
  if (!MsgEnvelope::IsEnveloped(data)) return;
  const int version = static_cast<uint8_t>(data[1]);
  size_t head = 2;
  if (version == 2) {
    if (data.size() < 3) InvalidHeader();
    const uint8_t mode = static_cast<uint8_t>(data[2]);
    if (mode == MsgConst::EnvModeCompressed) {
      Decompress(data);
      return;
    }
    if (mode != MsgConst::EnvModeScrambled) InvalidHeader();
    head = 3;
  }
  const int steps = StepsOf(version);
  if (version != 1 && version != 2 && steps == 0) UnsupportedVersion();

  const size_t n = data.size() - head;
  std::string out;
  const bool inPlace = n < kOpenInPlace;
  if (!inPlace) out.resize(n);
  uint8_t* b = inPlace ? Bytes(data, head) : Bytes(out, 0);
  const uint8_t* src = Bytes(data, head);
  if (version == 1) {
    StepKL(src, b, n);
  } else if (version == 2) {
    if (!inPlace) std::memcpy(b, src, n);
    const size_t n16 = n & 0xFFFF;
    UndoW(b, n16);
    UndoH(b, n16);
    UndoP(b, n);
  } else if (steps & kX) {
    StepX(src, b, n);
    UndoSR(steps, b, b, n);
  } else {
    UndoSR(steps, src, b, n);
  }
  if (inPlace) {
    data.erase(0, head);
  } else {
    data.swap(out);
  }
}
