// Decodes arbitrary bytes as a file of kept boards (board/uBoardCache.h).
// The first byte picks the form: even, the bytes as a file holds them; odd,
// the rest is a payload that gets the file's head and a right checksum, so
// that the fuzzer reaches the payload's reader past the checksum. The
// format has one form per content: whatever decodes encodes to the very
// same bytes.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "board/uBoardCache.h"

namespace {

void AppendLe(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string AsFile(std::string_view payload) {
  std::string out("WMQPTKB\x01", 8);
  AppendLe(out, static_cast<uint32_t>(payload.size()));
  out += payload;
  AppendLe(out, static_cast<uint32_t>(
                    crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()))));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string bytes = data[0] % 2 ? AsFile(rest) : std::string(rest);
  TBoardCacheData decoded;
  try {
    decoded = DecodeBoardCache(bytes);
  } catch (const EBoardCache&) {
    return 0;
  }
  if (EncodeBoardCache(decoded) != bytes) std::abort();
  return 0;
}
