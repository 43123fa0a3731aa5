// Reads a hostile peer's bytes through TZRTCPCacheStream with a script of
// Read and ReadUntil calls, and checks every result against a simple model of
// the byte sequence: reads hand out the bytes in order, never more than
// asked, and the line reader finds the first terminator within its limit.
//
// Input: [piece size][terminator length 1..4][4 terminator bytes]
//        [10 script bytes][the peer's bytes...]
// A script byte with the top bit set is ReadUntil(MaxLen = low 7 bits);
// otherwise Read(low 7 bits x 67 bytes), which also crosses refills.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/support/MemorySocketEntity.h"
#include "tests/support/RecordingSocketEntity.h"
#include "zrbase/ZRStream.h"
#include "zrnet/ZRTCPStream.h"

namespace {
constexpr size_t kHeader = 16;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader) return 0;
  const int32_t piece = data[0] + 1;
  const size_t termLen = 1 + data[1] % 4;
  const std::string terminator(reinterpret_cast<const char*>(data + 2), termLen);
  const uint8_t* script = data + 6;
  const std::string_view content(reinterpret_cast<const char*>(data + kHeader), size - kHeader);

  TZRReadOnlyMemoryStream source(content);
  TMemorySocketEntity entity(source, piece);
  testsupport::ScopedSocketEntity scope(&entity);
  TZRTCPIOHandler handler;
  handler.CreateHandle();
  TZRTCPCacheStream stream(&handler);

  size_t pos = 0;  // the model: bytes of Content consumed so far
  for (int i = 0; i < 10; ++i) {
    const uint8_t op = script[i];
    if (op & 0x80) {
      const int32_t maxLen = op & 0x7F;
      const size_t limit = static_cast<size_t>(maxLen) + termLen;
      const std::string_view rest = content.substr(pos);
      const size_t found = rest.substr(0, std::min(limit, rest.size())).find(terminator);
      std::string line;
      try {
        line = stream.ReadUntil(terminator, maxLen);
      } catch (const Exception&) {
        if (maxLen == 0 || found != std::string_view::npos) __builtin_trap();
        if (rest.size() >= limit) return 0;  // length limit: the position is undefined
        pos = content.size();                 // the peer closed: everything was taken
        continue;
      }
      if (maxLen == 0) {
        if (!line.empty()) __builtin_trap();
        continue;
      }
      if (found == std::string_view::npos || line != rest.substr(0, found)) __builtin_trap();
      pos += found + termLen;
    } else {
      const int32_t count = (op & 0x7F) * 67;
      std::string buf(static_cast<size_t>(count), '\0');
      const int32_t n = stream.Read(buf.data(), count);
      const size_t expected = std::min(static_cast<size_t>(count), content.size() - pos);
      if (n < 0 || static_cast<size_t>(n) != expected) __builtin_trap();
      if (std::string_view(buf.data(), expected) != content.substr(pos, expected)) __builtin_trap();
      pos += expected;
    }
    if (stream.ReadBuffered() < 0 || stream.ReadBuffered() > TZRTCPCacheStream::kBufferSize) __builtin_trap();
  }
  return 0;
}
