// Envelopes arbitrary text with the version the first byte picks and opens
// it again: the text must come back unchanged. The first byte also picks
// whether the text's buffer has room for the header (enveloped in place).
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/uMsgBase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int kVersions[] = {1, 2, 17, 18, 19, 20, 21, 22, 23};
  if (size == 0) return 0;
  const int version = kVersions[data[0] % 9];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string t = text;
  if ((data[0] / 9) & 1) t.reserve(t.size() + 3);
  TMsgEncoder::Encrypt(t, version);
  if (t.size() < 2 || static_cast<uint8_t>(t[0]) != 0xEC || static_cast<uint8_t>(t[1]) != version) __builtin_trap();
  TMsgDecoder::Decrypt(t);
  if (t != text) __builtin_trap();
  return 0;
}
