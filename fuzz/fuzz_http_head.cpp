// Reads an HTTP response head from a hostile server: the bytes arrive through
// a TZRTCPCacheStream over an in-memory connection. The first input byte
// chooses the size of the pieces the head arrives in, so that line ends split
// across refills are explored too.
#include <cstddef>
#include <cstdint>

#include "tests/support/MemorySocketEntity.h"
#include "tests/support/RecordingSocketEntity.h"
#include "zrbase/ZRStream.h"
#include "zrnet/ZRHTTP.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int32_t piece = data[0] + 1;
  TZRReadOnlyMemoryStream source(data + 1, static_cast<int32_t>(size - 1));
  TMemorySocketEntity entity(source, piece);
  testsupport::ScopedSocketEntity scope(&entity);
  TZRTCPIOHandler handler;
  handler.CreateHandle();
  TZRTCPCacheStream stream(&handler);
  TZRHTTPResponse response;
  try {
    response.ReadHead(stream);
  } catch (const Exception&) {
    return 0;
  }
  // A head that was accepted stays inside the limits.
  if (response.Headers.Count() > TZRHTTPBase::kMaxHeaderLines) __builtin_trap();
  for (const auto& line : response.Headers.Lines()) {
    if (line.empty() || line.size() > TZRHTTPBase::kMaxHeadLine) __builtin_trap();
  }
  if (response.Version.size() + response.ReasonPhrase.size() > TZRHTTPBase::kMaxHeadLine) __builtin_trap();
  return 0;
}
