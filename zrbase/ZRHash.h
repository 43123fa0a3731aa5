// The MD5 digest (RFC 1321) and the upper-case hexadecimal form in which the
// protocol's check texts and request digests carry it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The base of the hash classes; what the system uses is BinToHex.
class TZRHash {
 public:
  virtual ~TZRHash() = default;

  // Writes 2 * Count characters to Destination: each byte's high nibble, then
  // its low nibble, as one of "0123456789ABCDEF". No terminating zero.
  static void BinToHex(const void* source, size_t count, char* destination);

 protected:
  TZRHash() = default;
};

using TMD5Digest = std::array<uint8_t, 16>;

// An MD5 computation fed in pieces: the four state words, the bit count and a
// 64-byte block buffer. Final returns the digest; the context is then spent
// (call Reset to start another).
class TMD5Context {
 public:
  TMD5Context() { Reset(); }
  void Reset();
  void Update(const void* buffer, size_t length);
  TMD5Digest Final();

 private:
  void Transform(const uint8_t* block);

  uint32_t state_[4];
  uint64_t bitCount_;
  uint8_t block_[64];
};

// The MD5 digest of Length bytes at Buffer.
TMD5Digest MD5Digest(const void* buffer, size_t length);
// The same as 32 upper-case hexadecimal characters.
std::string MD5Hex(const void* buffer, size_t length);
// MD5Hex of the text's bytes as they are (an empty text hashes zero bytes).
std::string MD5HexOfText(std::string_view text);
