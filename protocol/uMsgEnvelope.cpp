// TMsgEncoder::Encrypt and TMsgDecoder::Decrypt: the envelope of one text
// field. Layout and errors are described in uMsgEnvelope.h.
#include "protocol/uMsgEnvelope.h"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#if defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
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
// (n + j) mod 1024: XorFolded holds it, twice over, so that a run of up to
// 1024 positions reads it without wrapping.
constexpr std::array<uint8_t, 2048> MakeXorFolded() {
  std::array<uint8_t, 2048> f{};
  const auto& x = MsgConst::XorTable;
  for (int e = 0; e < 1024; ++e) {
    f[e] = f[e + 1024] = static_cast<uint8_t>(x[4 * e] ^ x[4 * ((e - 1) & 1023) + 1] ^
                                              x[4 * ((e - 2) & 1023) + 2] ^ x[4 * ((e - 3) & 1023) + 3]);
  }
  return f;
}
constexpr std::array<uint8_t, 2048> XorFolded = MakeXorFolded();

// What X XORs into the end bytes 0..2 and n-3..n-1 of an n-byte text, n >= 8:
// bytes 0..2 get what windows 0..2 give them, bytes n-3..n-1 what windows
// n-6..n-4 give them. Both depend on n mod 1024 only: EndXor[n mod 1024].
struct TEnds {
  uint8_t head[3], tail[3];
};
constexpr std::array<TEnds, 1024> MakeEndXor() {
  std::array<TEnds, 1024> t{};
  const auto& x = MsgConst::XorTable;
  for (size_t n = 0; n < 1024; ++n) {
    auto w = [&](size_t i, size_t k) { return x[4 * ((n + i) & 1023) + k]; };  // window i's byte k
    t[n].head[0] = w(0, 0);
    t[n].head[1] = static_cast<uint8_t>(w(0, 1) ^ w(1, 0));
    t[n].head[2] = static_cast<uint8_t>(w(0, 2) ^ w(1, 1) ^ w(2, 0));
    // Windows n-6, n-5, n-4 (1024 apart make no difference).
    t[n].tail[0] = static_cast<uint8_t>(w(n + 1024 - 6, 3) ^ w(n + 1024 - 5, 2) ^ w(n + 1024 - 4, 1));
    t[n].tail[1] = static_cast<uint8_t>(w(n + 1024 - 5, 3) ^ w(n + 1024 - 4, 2));
    t[n].tail[2] = w(n + 1024 - 4, 3);
  }
  return t;
}
constexpr std::array<TEnds, 1024> EndXor = MakeEndXor();

// What X XORs into byte j of an n-byte text, n >= 8.
inline uint8_t XorAt(size_t n, size_t j) {
  const TEnds& e = EndXor[n & 1023];
  if (j < 3) return e.head[j];
  if (j + 3 >= n) return e.tail[j + 3 - n];
  return XorFolded[(n + j) & 1023];
}

// Short texts (below kBulkMin bytes): X window by window, in place.
void StepX(uint8_t* b, size_t n) {
  for (size_t i = 0; i + 4 <= n; ++i) {
    const size_t e = (n + i) & 1023;
    for (size_t k = 0; k < 4; ++k) b[i + k] ^= MsgConst::XorTable[4 * e + k];
  }
}

// ------------------------------------------------ versions 17 to 23, bulk
//
// Texts of kBulkMin bytes or more go through all steps of their version in
// one pass of blocks: each block loads its bytes and the neighbour on each
// side, runs every step in registers and stores the result. The output may
// overlap the input shifted by the header (enveloping and opening in the
// text's own buffer): blocks go downwards when the output lies above the
// input, upwards otherwise, so that no block reads a byte that another has
// already overwritten. The input must be readable one byte past its end
// (a std::string's terminator serves).
//
// The pass applies the interior rules of R and X everywhere; the few bytes
// at each end where they differ are written afterwards, from copies of the
// input taken before the pass.

constexpr size_t kBulkMin = 16;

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

// The interior X byte of position j.
inline uint8_t Folded(size_t n, size_t j) { return XorFolded[(n + j) & 1023]; }

// ---- the portable pass: sixteen bytes at a time

// Eight table bytes for the eight bytes of V.
inline uint64_t Sub8(uint64_t v, const uint8_t* tab) {
  const uint64_t lo = static_cast<uint64_t>(tab[v & 0xFF]) | static_cast<uint64_t>(tab[(v >> 8) & 0xFF]) << 8 |
                      static_cast<uint64_t>(tab[(v >> 16) & 0xFF]) << 16 |
                      static_cast<uint64_t>(tab[(v >> 24) & 0xFF]) << 24;
  const uint64_t hi = static_cast<uint64_t>(tab[(v >> 32) & 0xFF]) | static_cast<uint64_t>(tab[(v >> 40) & 0xFF]) << 8 |
                      static_cast<uint64_t>(tab[(v >> 48) & 0xFF]) << 16 | static_cast<uint64_t>(tab[v >> 56]) << 24;
  return lo | hi << 32;
}

// Sixteen bytes in a generic vector (SSE2 on x86-64, NEON on ARM).
using V16 = uint8_t __attribute__((vector_size(16)));
inline V16 LoadV(const uint8_t* p) {
  V16 v;
  std::memcpy(&v, p, 16);
  return v;
}
inline void StoreV(uint8_t* p, V16 v) { std::memcpy(p, &v, 16); }
using V16w = uint16_t __attribute__((vector_size(16)));
// Every byte shifted by K, as 16-bit lanes shift, and masked with M (which
// must drop the bits a lane shift moves into the neighbouring byte).
inline V16 Shl16(V16 v, int k, uint8_t m) { return reinterpret_cast<V16>(reinterpret_cast<V16w>(v) << k) & m; }
inline V16 Shr16(V16 v, int k, uint8_t m) { return reinterpret_cast<V16>(reinterpret_cast<V16w>(v) >> k) & m; }
// The block moved up by a byte, 0 in byte 0.
inline V16 PrevOf(V16 c, uint8_t before) {
  V16 b{};
  b[15] = before;
  return __builtin_shufflevector(b, c, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30);
}

// The block moved down by a byte, After in byte 15.
inline V16 NextOf(V16 c, uint8_t after) {
  V16 a{};
  a[0] = after;
  return __builtin_shufflevector(c, a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
}

constexpr uint64_t kBytes(uint8_t b) { return b * 0x0101010101010101ull; }

// R's interior rule on the eight bytes of a word (bytewise shifts as word
// shifts under masks):
//   out = cur << 6 | ((prev >> 2) & 7) << 3 | next >> 5
// and its inverse
//   x = out >> 6 | ((next >> 3) & 7) << 2 | (prev & 7) << 5.
inline uint64_t Rot8(uint64_t prev, uint64_t cur, uint64_t next) {
  return ((cur << 6) & kBytes(0xC0)) | ((prev << 1) & kBytes(0x38)) | ((next >> 5) & kBytes(0x07));
}
inline uint64_t Unrot8(uint64_t prev, uint64_t cur, uint64_t next) {
  return ((cur >> 6) & kBytes(0x03)) | ((next >> 1) & kBytes(0x1C)) | ((prev << 5) & kBytes(0xE0));
}

#if defined(__aarch64__) && defined(__ARM_NEON)
#define WMQPT_ENVELOPE_NEON 1
// On AArch64, whose processors all have NEON, the substitution runs sixteen
// bytes at a time too: a lookup in the table's first 64 bytes (TBL), then
// in each further quarter (TBX) with the index moved into 0..63.
struct TSubTable {
  uint8x16x4_t q[4];
  explicit TSubTable(const uint8_t* tab) {
    for (int k = 0; k < 4; ++k) q[k] = vld1q_u8_x4(tab + 64 * k);
  }
  V16 Apply(V16 v) const {
    const uint8x16_t x = reinterpret_cast<uint8x16_t>(v);
    uint8x16_t r = vqtbl4q_u8(q[0], x);
    r = vqtbx4q_u8(r, q[1], veorq_u8(x, vdupq_n_u8(0x40)));
    r = vqtbx4q_u8(r, q[2], veorq_u8(x, vdupq_n_u8(0x80)));
    r = vqtbx4q_u8(r, q[3], veorq_u8(x, vdupq_n_u8(0xC0)));
    return reinterpret_cast<V16>(r);
  }
};
#else
// Elsewhere the table bytes are assembled in words.
struct TSubTable {
  explicit TSubTable(const uint8_t* tab) : tab_(tab) {}
  V16 Apply(V16 v) const {
    uint64_t w[2];
    std::memcpy(w, &v, 16);
    w[0] = Sub8(w[0], tab_);
    w[1] = Sub8(w[1], tab_);
    std::memcpy(&v, w, 16);
    return v;
  }
  const uint8_t* tab_;
};
#endif

template <int kSteps>
struct TPortablePass {
  static constexpr bool s = kSteps & kS, r = kSteps & kR, x = kSteps & kX;

  // Output byte j of the pass (j < n).
  static uint8_t EncByte(const uint8_t* src, size_t n, size_t j) {
    const uint8_t* perm = MsgConst::PermTable.data();
    uint8_t c = src[j];
    if (s) c = perm[c];
    if (r) {
      uint8_t p = j > 0 ? src[j - 1] : 0, q = src[j + 1];
      if (s) p = perm[p], q = perm[q];
      c = static_cast<uint8_t>((c << 6) | (((p >> 2) & 7) << 3) | (q >> 5));
    }
    return x ? c ^ Folded(n, j) : c;
  }
  static uint8_t DecByte(const uint8_t* src, size_t n, size_t j) {
    uint8_t c = src[j];
    if (x) c ^= Folded(n, j);
    if (r) {
      uint8_t p = j > 0 ? src[j - 1] : 0, q = src[j + 1];
      if (x) p ^= Folded(n, j - 1), q ^= Folded(n, j + 1);
      c = static_cast<uint8_t>((c >> 6) | (((q >> 3) & 7) << 2) | ((p & 7) << 5));
    }
    return s ? MsgConst::PermTableInv[c] : c;
  }
  // S in two 64-bit words of table bytes (where the substitution has no
  // vector form), else everything in 16-byte generic vectors.
#ifdef WMQPT_ENVELOPE_NEON
  static constexpr bool kWords = false;
#else
  static constexpr bool kWords = s;
#endif
  // Output bytes [i, i+16), all read before any is written: the block and
  // its neighbours (one byte to each side).
  static void EncBlock(const uint8_t* src, uint8_t* dst, size_t n, size_t i, const TSubTable& tab) {
    const uint8_t* perm = MsgConst::PermTable.data();
    if constexpr (kWords) {
      uint64_t lo = Sub8(Load64(src + i), perm), hi = Sub8(Load64(src + i + 8), perm);
      if (r) {
        const uint64_t before = i > 0 ? perm[src[i - 1]] : 0, after = perm[src[i + 16]];
        const uint64_t rl = Rot8(lo << 8 | before, lo, lo >> 8 | hi << 56);
        hi = Rot8(hi << 8 | lo >> 56, hi, hi >> 8 | after << 56);
        lo = rl;
      }
      if (x) {
        lo ^= Load64(XorFolded.data() + ((n + i) & 1023));
        hi ^= Load64(XorFolded.data() + ((n + i + 8) & 1023));
      }
      Store64(dst + i, lo);
      Store64(dst + i + 8, hi);
    } else {
      V16 c = LoadV(src + i);
      if constexpr (s) c = tab.Apply(c);
      if (r) {
        V16 p, q;
        if (s || i == 0) {
          // The (substituted) block moved by a byte; block 0 has nothing before it.
          uint8_t before = i > 0 ? src[i - 1] : 0, after = src[i + 16];
          if (s) before = i > 0 ? perm[before] : 0, after = perm[after];
          p = PrevOf(c, before);
          q = NextOf(c, after);
        } else {
          p = LoadV(src + i - 1);
          q = LoadV(src + i + 1);
        }
        c = Shl16(c, 6, 0xC0) | Shl16(p, 1, 0x38) | Shr16(q, 5, 0x07);
      }
      if (x) c ^= LoadV(XorFolded.data() + ((n + i) & 1023));
      StoreV(dst + i, c);
    }
  }
  static void DecBlock(const uint8_t* src, uint8_t* dst, size_t n, size_t i, const TSubTable& tab) {
    if constexpr (kWords) {
      uint64_t lo = Load64(src + i), hi = Load64(src + i + 8);
      uint64_t before = i > 0 ? src[i - 1] : 0, after = src[i + 16];
      if (x) {
        lo ^= Load64(XorFolded.data() + ((n + i) & 1023));
        hi ^= Load64(XorFolded.data() + ((n + i + 8) & 1023));
        before ^= Folded(n, i - 1);
        after ^= Folded(n, i + 16);
      }
      if (r) {
        const uint64_t ul = Unrot8(lo << 8 | before, lo, lo >> 8 | hi << 56);
        hi = Unrot8(hi << 8 | lo >> 56, hi, hi >> 8 | after << 56);
        lo = ul;
      }
      const uint8_t* inv = MsgConst::PermTableInv.data();
      Store64(dst + i, Sub8(lo, inv));
      Store64(dst + i + 8, Sub8(hi, inv));
    } else {
      V16 c = LoadV(src + i);
      if (x) c ^= LoadV(XorFolded.data() + ((n + i) & 1023));
      if (r) {
        V16 p, q = LoadV(src + i + 1);
        if (i > 0) {
          p = LoadV(src + i - 1);
          if (x) p ^= LoadV(XorFolded.data() + ((n + i - 1) & 1023));
        } else {
          p = PrevOf(c, 0);
        }
        if (x) q ^= LoadV(XorFolded.data() + ((n + i + 1) & 1023));
        c = Shr16(c, 6, 0x03) | Shr16(q, 1, 0x1C) | Shl16(p, 5, 0xE0);
      }
      if constexpr (s) c = tab.Apply(c);
      StoreV(dst + i, c);
    }
  }
  template <bool kEnc>
  static void Run(const uint8_t* src, uint8_t* dst, size_t n) {
    const TSubTable tab(kEnc ? MsgConst::PermTable.data() : MsgConst::PermTableInv.data());
    const size_t blocks = n & ~size_t{15};
    if (dst <= src) {
      for (size_t i = 0; i < blocks; i += 16)
        kEnc ? EncBlock(src, dst, n, i, tab) : DecBlock(src, dst, n, i, tab);
      for (size_t j = blocks; j < n; ++j) dst[j] = kEnc ? EncByte(src, n, j) : DecByte(src, n, j);
    } else {
      for (size_t j = n; j-- > blocks;) dst[j] = kEnc ? EncByte(src, n, j) : DecByte(src, n, j);
      for (size_t i = blocks; i > 0;) {
        i -= 16;
        kEnc ? EncBlock(src, dst, n, i, tab) : DecBlock(src, dst, n, i, tab);
      }
    }
  }
};

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define WMQPT_ENVELOPE_VBMI 1
#define WMQPT_VBMI_TARGET __attribute__((target("avx2,bmi,bmi2,avx512f,avx512bw,avx512vl,avx512vbmi")))
#define WMQPT_VBMI_INLINE WMQPT_VBMI_TARGET __attribute__((always_inline)) inline

// ---- the vector pass: 64 bytes in a register, the last block under a mask

struct TVbmiTables {
  __m512i t[4];
};

// The substitution: two 128-byte permutes pick the table byte from the low
// and the high half of the table, the top bit of each input byte chooses.
WMQPT_VBMI_INLINE __m512i SubV(__m512i v, const TVbmiTables& tt) {
  const __m512i lo = _mm512_permutex2var_epi8(tt.t[0], v, tt.t[1]);
  const __m512i hi = _mm512_permutex2var_epi8(tt.t[2], v, tt.t[3]);
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), lo, hi);
}

WMQPT_VBMI_INLINE __m512i Bytes8(uint8_t b) { return _mm512_set1_epi8(static_cast<char>(b)); }

// Two-register byte indexes: lane l takes lane l-1 of the first register,
// lane 0 lane 63 of the second (kUp); lane l takes lane l+1, lane 63 lane 0
// of the second (kDown).
constexpr std::array<uint8_t, 64> MakeNeighbour(bool up) {
  std::array<uint8_t, 64> a{};
  for (int l = 0; l < 64; ++l)
    a[l] = static_cast<uint8_t>(up ? (l == 0 ? 64 + 63 : l - 1) : (l == 63 ? 64 : l + 1));
  return a;
}
alignas(64) constexpr std::array<uint8_t, 64> kUp = MakeNeighbour(true), kDown = MakeNeighbour(false);

template <int kSteps>
struct TVbmiPass {
  static constexpr bool s = kSteps & kS, r = kSteps & kR, x = kSteps & kX;

  WMQPT_VBMI_INLINE static TVbmiTables Load(const uint8_t* tab) {
    TVbmiTables tt;
    for (int k = 0; k < 4; ++k) tt.t[k] = _mm512_loadu_si512(tab + 64 * k);
    return tt;
  }
  WMQPT_VBMI_INLINE static __m512i Folds(size_t n, size_t i) {
    return _mm512_loadu_si512(XorFolded.data() + ((n + i) & 1023));
  }
  // Each block of 64 is loaded once (the last one, shorter, under a mask, so
  // nothing past the text is touched) and turned into A: substituted when
  // enveloping, its X removed when opening. R's neighbours of a block's
  // bytes are its own A moved by one byte, with the adjacent byte of the
  // A of the block below or above put in: blocks go from one end to the
  // other keeping three A's at hand, and a block's input is loaded before
  // the block before it is stored (the output is shifted away from the
  // blocks still to come, so the two never overlap).
  WMQPT_VBMI_INLINE static __mmask64 Mask(size_t n, size_t b) {
    return _bzhi_u64(~0ull, static_cast<unsigned>(std::min<size_t>(64, n - 64 * b)));
  }
  WMQPT_VBMI_INLINE static __m512i Prep(const uint8_t* src, size_t n, size_t b, const TVbmiTables& tt,
                                        bool enc) {
    const size_t i = 64 * b;
    __m512i c = i + 64 <= n ? _mm512_loadu_si512(src + i) : _mm512_maskz_loadu_epi8(Mask(n, b), src + i);
    if (enc) {
      if (s) c = SubV(c, tt);
    } else {
      if (x) c = _mm512_xor_si512(c, Folds(n, i));
    }
    return c;
  }
  // The output of block B from the A's of the blocks below, itself and above.
  WMQPT_VBMI_INLINE static void Emit(uint8_t* dst, size_t n, size_t b, __m512i below, __m512i a,
                                     __m512i above, const TVbmiTables& tt, bool enc) {
    const size_t i = 64 * b;
    __m512i c = a;
    if (r) {
      // p: byte l-1 (below's byte 63 for l = 0); q: byte l+1 (above's byte 0 for l = 63).
      const __m512i p = _mm512_permutex2var_epi8(a, _mm512_load_si512(kUp.data()), below);
      const __m512i q = _mm512_permutex2var_epi8(a, _mm512_load_si512(kDown.data()), above);
      if (enc) {
        c = _mm512_or_si512(_mm512_or_si512(_mm512_and_si512(_mm512_slli_epi16(a, 6), Bytes8(0xC0)),
                                            _mm512_and_si512(_mm512_slli_epi16(p, 1), Bytes8(0x38))),
                            _mm512_and_si512(_mm512_srli_epi16(q, 5), Bytes8(0x07)));
      } else {
        c = _mm512_or_si512(_mm512_or_si512(_mm512_and_si512(_mm512_srli_epi16(a, 6), Bytes8(0x03)),
                                            _mm512_and_si512(_mm512_srli_epi16(q, 1), Bytes8(0x1C))),
                            _mm512_and_si512(_mm512_slli_epi16(p, 5), Bytes8(0xE0)));
      }
    }
    if (enc) {
      if (x) c = _mm512_xor_si512(c, Folds(n, i));
    } else {
      if (s) c = SubV(c, tt);
    }
    if (i + 64 <= n) {
      _mm512_storeu_si512(dst + i, c);
    } else {
      _mm512_mask_storeu_epi8(dst + i, Mask(n, b), c);
    }
  }
  template <bool kEnc>
  WMQPT_VBMI_TARGET static void Run(const uint8_t* src, uint8_t* dst, size_t n) {
    const TVbmiTables tt = Load(kEnc ? MsgConst::PermTable.data() : MsgConst::PermTableInv.data());
    const size_t blocks = (n + 63) / 64;
    const __m512i none = _mm512_setzero_si512();
    if (dst <= src) {
      __m512i below = none, a = Prep(src, n, 0, tt, kEnc);
      for (size_t b = 0; b < blocks; ++b) {
        const __m512i above = b + 1 < blocks ? Prep(src, n, b + 1, tt, kEnc) : none;
        Emit(dst, n, b, below, a, above, tt, kEnc);
        below = a;
        a = above;
      }
    } else {
      __m512i above = none, a = Prep(src, n, blocks - 1, tt, kEnc);
      for (size_t b = blocks; b-- > 0;) {
        const __m512i below = b > 0 ? Prep(src, n, b - 1, tt, kEnc) : none;
        Emit(dst, n, b, below, a, above, tt, kEnc);
        above = a;
        a = below;
      }
    }
  }
};
#endif

// ---- the ends

template <int kSteps, template <int> class Pass>
void ScrambleBulk(const uint8_t* src, uint8_t* dst, size_t n) {
  constexpr bool s = kSteps & kS, r = kSteps & kR, x = kSteps & kX;
  const uint8_t* perm = MsgConst::PermTable.data();
  // The substituted first three and last two bytes, for R's ends.
  uint8_t e[5] = {src[0], src[1], src[2], src[n - 2], src[n - 1]};
  if (s)
    for (uint8_t& v : e) v = perm[v];
  Pass<kSteps>::template Run<true>(src, dst, n);
  if (r) {
    // out[0] = x0 << 3 | x1 >> 5; out[1] takes x0's top three bits where the
    // interior rule takes bits 2..4 of its left neighbour; out[n-1] = x_{n-1} << 3 | t(n-2).
    const uint8_t o0 = static_cast<uint8_t>((e[0] << 3) | (e[1] >> 5));
    const uint8_t o1 = static_cast<uint8_t>((e[1] << 6) | ((e[0] >> 5) << 3) | (e[2] >> 5));
    const uint8_t ol = static_cast<uint8_t>((e[4] << 3) | ((e[3] >> 2) & 7));
    dst[0] = x ? o0 ^ Folded(n, 0) : o0;
    dst[1] = x ? o1 ^ Folded(n, 1) : o1;
    dst[n - 1] = x ? ol ^ Folded(n, n - 1) : ol;
  }
  if (x) {
    // X is the last step: the end bytes get the difference to their own X bytes.
    for (size_t j : {size_t{0}, size_t{1}, size_t{2}, n - 3, n - 2, n - 1}) dst[j] ^= Folded(n, j) ^ XorAt(n, j);
  }
}

template <int kSteps, template <int> class Pass>
void UnscrambleBulk(const uint8_t* src, uint8_t* dst, size_t n) {
  constexpr bool s = kSteps & kS, r = kSteps & kR, x = kSteps & kX;
  // The input's first and last five bytes with their own X bytes removed:
  // z[k] is position k for k < 5, position n - 10 + k for k >= 5.
  uint8_t z[10];
  for (size_t k = 0; k < 10; ++k) {
    const size_t j = k < 5 ? k : n - 10 + k;
    z[k] = x ? src[j] ^ XorAt(n, j) : src[j];
  }
  Pass<kSteps>::template Run<false>(src, dst, n);
  if (!r && !x) return;
  auto at = [&](size_t j) { return z[j < 5 ? j : j - (n - 10)]; };
  auto put = [&](size_t j, uint8_t u) { dst[j] = s ? MsgConst::PermTableInv[u] : u; };
  if (!r) {
    for (size_t j : {size_t{0}, size_t{1}, size_t{2}, n - 3, n - 2, n - 1}) put(j, at(j));
    return;
  }
  // UndoR at the ends:
  //   x0 = out[0] >> 3 | t(0) << 5, t(0) in bits 3..5 of out[1]
  //   x_{n-2} = out[n-2] >> 6 | t(n-2) << 2 | (out[n-3] & 7) << 5, t(n-2) in bits 0..2 of out[n-1]
  //   x_{n-1} = out[n-1] >> 3 | (out[n-2] & 7) << 5
  // and the interior rule next to bytes whose X differed.
  auto interior = [&](size_t j) {
    return static_cast<uint8_t>((at(j) >> 6) | (((at(j + 1) >> 3) & 7) << 2) | ((at(j - 1) & 7) << 5));
  };
  put(0, static_cast<uint8_t>((at(0) >> 3) | (((at(1) >> 3) & 7) << 5)));
  put(n - 2, static_cast<uint8_t>((at(n - 2) >> 6) | ((at(n - 1) & 7) << 2) | ((at(n - 3) & 7) << 5)));
  put(n - 1, static_cast<uint8_t>((at(n - 1) >> 3) | ((at(n - 2) & 7) << 5)));
  if (x)
    for (size_t j : {size_t{1}, size_t{2}, size_t{3}, n - 4, n - 3}) put(j, interior(j));
}

template <template <int> class Pass>
void ScrambleAny(int steps, const uint8_t* src, uint8_t* dst, size_t n) {
  switch (steps) {
    case 1: ScrambleBulk<1, Pass>(src, dst, n); break;
    case 2: ScrambleBulk<2, Pass>(src, dst, n); break;
    case 3: ScrambleBulk<3, Pass>(src, dst, n); break;
    case 4: ScrambleBulk<4, Pass>(src, dst, n); break;
    case 5: ScrambleBulk<5, Pass>(src, dst, n); break;
    case 6: ScrambleBulk<6, Pass>(src, dst, n); break;
    case 7: ScrambleBulk<7, Pass>(src, dst, n); break;
    default: break;
  }
}

template <template <int> class Pass>
void UnscrambleAny(int steps, const uint8_t* src, uint8_t* dst, size_t n) {
  switch (steps) {
    case 1: UnscrambleBulk<1, Pass>(src, dst, n); break;
    case 2: UnscrambleBulk<2, Pass>(src, dst, n); break;
    case 3: UnscrambleBulk<3, Pass>(src, dst, n); break;
    case 4: UnscrambleBulk<4, Pass>(src, dst, n); break;
    case 5: UnscrambleBulk<5, Pass>(src, dst, n); break;
    case 6: UnscrambleBulk<6, Pass>(src, dst, n); break;
    case 7: UnscrambleBulk<7, Pass>(src, dst, n); break;
    default: break;
  }
}

#ifdef WMQPT_ENVELOPE_VBMI
bool HasVbmi() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
                          __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("avx2");
  return has;
}
#else
bool HasVbmi() { return false; }
#endif

std::atomic<bool> gVectorAllowed{true};

#ifdef WMQPT_ENVELOPE_VBMI
bool UseVbmi() { return HasVbmi() && gVectorAllowed.load(std::memory_order_relaxed); }
#endif

// Versions 17..23 from src to dst (n bytes; dst may be src shifted by the header).
void Scramble(int steps, const uint8_t* src, uint8_t* dst, size_t n) {
  if (n >= kBulkMin) {
#ifdef WMQPT_ENVELOPE_VBMI
    if (UseVbmi()) return ScrambleAny<TVbmiPass>(steps, src, dst, n);
#endif
    return ScrambleAny<TPortablePass>(steps, src, dst, n);
  }
  uint8_t b[kBulkMin];
  if (n > 0) std::memcpy(b, src, n);
  if (steps & kS) Substitute(b, b, n, MsgConst::PermTable);
  if (steps & kR) StepR(b, b, n);
  if (steps & kX) StepX(b, n);
  if (n > 0) std::memcpy(dst, b, n);
}

void Unscramble(int steps, const uint8_t* src, uint8_t* dst, size_t n) {
  if (n >= kBulkMin) {
#ifdef WMQPT_ENVELOPE_VBMI
    if (UseVbmi()) return UnscrambleAny<TVbmiPass>(steps, src, dst, n);
#endif
    return UnscrambleAny<TPortablePass>(steps, src, dst, n);
  }
  uint8_t b[kBulkMin];
  if (n > 0) std::memcpy(b, src, n);
  if (steps & kX) StepX(b, n);
  if (steps & kR) UndoR(b, b, n);
  if (steps & kS) Substitute(b, b, n, MsgConst::PermTableInv);
  if (n > 0) std::memcpy(dst, b, n);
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

}  // namespace

bool MsgEnvelope::IsSupportedVersion(int version) { return version == 1 || version == 2 || StepsOf(version) != 0; }

bool MsgEnvelope::HasVectorPath() { return HasVbmi(); }

void MsgEnvelope::UseVectorPath(bool use) { gVectorAllowed.store(use, std::memory_order_relaxed); }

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
  if (const int steps = StepsOf(version)) {
    // In the text's own buffer, grown by the header (a new buffer only when
    // it lacks the room): the steps write the text shifted up.
    data.resize(n + head);
    uint8_t* base = Bytes(data, 0);
    Scramble(steps, base, base + head, n);
    data[0] = static_cast<char>(EnvMarker);
    data[1] = static_cast<char>(version);
    return;
  }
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
  } else {
    target[2] = static_cast<char>(MsgConst::EnvModeScrambled);
    StepP(src, b, n);
    StepH(b, n);
    StepW(b, n);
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
  if (steps != 0) {
    // In place: the steps write the text shifted down over the header.
    uint8_t* base = Bytes(data, 0);
    Unscramble(steps, base + head, base, n);
    data.resize(n);
    return;
  }
  std::string out;
  const bool inPlace = n < kOpenInPlace;
  if (!inPlace) out.resize(n);
  uint8_t* b = inPlace ? Bytes(data, head) : Bytes(out, 0);
  const uint8_t* src = Bytes(data, head);
  if (version == 1) {
    StepKL(src, b, n);
  } else {
    if (!inPlace) std::memcpy(b, src, n);
    const size_t n16 = n & 0xFFFF;
    UndoW(b, n16);
    UndoH(b, n16);
    UndoP(b, n);
  }
  if (inPlace) {
    data.erase(0, head);
  } else {
    data.swap(out);
  }
}
