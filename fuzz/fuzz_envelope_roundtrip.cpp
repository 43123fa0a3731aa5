// Envelopes arbitrary text with the version the first byte picks and opens
// it again: the text must come back unchanged. The first byte also picks
// whether the text's buffer has room for the header (enveloped in place) and
// whether versions 17 to 23 keep to their portable path; where the processor
// has the vector path, both paths must give the same envelope.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/uMsgBase.h"
#include "protocol/uMsgEnvelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int kVersions[] = {1, 2, 17, 18, 19, 20, 21, 22, 23};
  if (size == 0) return 0;
  const int version = kVersions[data[0] % 9];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string t = text;
  if ((data[0] / 9) & 1) t.reserve(t.size() + 3);
  const bool portable = (data[0] / 18) & 1;
  MsgEnvelope::UseVectorPath(!portable);
  TMsgEncoder::Encrypt(t, version);
  MsgEnvelope::UseVectorPath(portable);
  std::string other = text;
  TMsgEncoder::Encrypt(other, version);
  if (other != t) __builtin_trap();
  if (t.size() < 2 || static_cast<uint8_t>(t[0]) != 0xEC || static_cast<uint8_t>(t[1]) != version) __builtin_trap();
  MsgEnvelope::UseVectorPath(!portable);
  TMsgDecoder::Decrypt(t);
  MsgEnvelope::UseVectorPath(true);
  if (t != text) __builtin_trap();
  return 0;
}
