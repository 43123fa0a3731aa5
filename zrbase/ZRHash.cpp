/*
 * Computes MD5 digests as in RFC 1321 and turns bytes into upper-case hexadecimal. TMD5Context
 * keeps four state words, a 64-bit bit count and a 64-byte block. Update gathers input into the
 * block and runs Transform on each full 64 bytes. Final pads and appends the length through Update
 * itself, so that the last block goes through the same path, and then stores the state words
 * little-endian. MD5Digest, MD5Hex and MD5HexOfText each run one context over a single buffer.
 */
#include "zrbase/ZRHash.h"

#include <algorithm>
#include <bit>
#include <cstring>

// Destination must have room for 2 * Count characters; for example, byte 0x3A becomes '3' then
// 'A'.
void TZRHash::BinToHex(const void* source, size_t count, char* destination) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const auto* in = static_cast<const uint8_t*>(source);
  for (size_t i = 0; i < count; ++i) {
    *destination++ = kDigits[in[i] >> 4];
    *destination++ = kDigits[in[i] & 0x0F];
  }
}

// ----------------------------------------------------------------------- MD5

namespace {

// Bytes 01 02 03 04 give 0x04030201, the word order MD5 uses whatever the host's byte order.
uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// The sine table T[i] = floor(abs(sin(i + 1)) * 2^32) of RFC 1321.
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Per-round rotation amounts, four per round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

}  // namespace

void TMD5Context::Reset() {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  bitCount_ = 0;
}

// Runs 64 steps in four rounds of 16. The round i / 16 picks the mixing function and the order in
// which message words are taken; for example, step i = 17 is in round 1 and uses word k = (5 * 17
// + 1) % 16 = 6.
void TMD5Context::Transform(const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE32(block + 4 * i);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int k;
    switch (i / 16) {
      case 0:
        f = (b & c) | (~b & d);
        k = i;
        break;
      case 1:
        f = (d & b) | (~d & c);
        k = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        k = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        k = (7 * i) % 16;
        break;
    }
    // The four registers rotate one place each step; only the new b mixes in the function, the
    // table constant, the message word and the shift (step 17 shifts by kShift[1][1] = 9).
    uint32_t t = d;
    d = c;
    c = b;
    b = b + std::rotl(a + f + kT[i] + x[k], kShift[i / 16][i % 4]);
    a = t;
  }
  // The block's result is added to the running state modulo 2^32 rather than replacing it.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void TMD5Context::Update(const void* buffer, size_t length) {
  if (length == 0) return;  // also when Buffer is null
  const auto* in = static_cast<const uint8_t*>(buffer);
  // Bytes already waiting in block_. For example, after 70 bytes bitCount_ is 560 and used is 6.
  size_t used = static_cast<size_t>((bitCount_ / 8) % 64);
  bitCount_ += static_cast<uint64_t>(length) * 8;  // modulo 2^64, as RFC 1321 counts
  if (used > 0) {
    size_t take = std::min(length, 64 - used);
    std::memcpy(block_ + used, in, take);
    in += take;
    length -= take;
    // The block is still not full, so the input is only kept and nothing is transformed yet.
    if (used + take < 64) return;
    Transform(block_);
  }
  // Full blocks are hashed straight from the caller's buffer without a copy; only a tail shorter
  // than 64 bytes is kept.
  for (; length >= 64; in += 64, length -= 64) Transform(in);
  if (length > 0) std::memcpy(block_, in, length);
}

TMD5Digest TMD5Context::Final() {
  uint8_t lengthBytes[8];
  for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<uint8_t>(bitCount_ >> (8 * i));
  // One 0x80 byte, then zeros up to 56 bytes modulo 64, then the bit length.
  static constexpr uint8_t kPadding[64] = {0x80};
  size_t used = static_cast<size_t>((bitCount_ / 8) % 64);
  // Brings the byte count to 56 modulo 64. With used = 50 it pads 6 bytes; with used = 60 it pads
  // 60, reaching 120, which is 56 into the next block.
  Update(kPadding, used < 56 ? 56 - used : 120 - used);
  // These 8 bytes fill the block exactly, so the last Transform runs inside this Update. The
  // length was captured before padding changed bitCount_.
  Update(lengthBytes, 8);
  TMD5Digest digest;
  for (int i = 0; i < 4; ++i) StoreLE32(digest.data() + 4 * i, state_[i]);
  return digest;
}

TMD5Digest MD5Digest(const void* buffer, size_t length) {
  TMD5Context ctx;
  ctx.Update(buffer, length);
  return ctx.Final();
}

std::string MD5Hex(const void* buffer, size_t length) {
  TMD5Digest digest = MD5Digest(buffer, length);
  std::string hex(32, '\0');
  TZRHash::BinToHex(digest.data(), digest.size(), hex.data());
  return hex;
}

std::string MD5HexOfText(std::string_view text) { return MD5Hex(text.data(), text.size()); }
