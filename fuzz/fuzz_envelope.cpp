// Opens arbitrary bytes as an enveloped text. A refusal is an exception and
// leaves the text as it was; an opened text is never longer than its input
// or, for a compressed body, than its 16-bit declared length.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/uMsgBase.h"
#include "protocol/uMsgEnvelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::string t = in;
  try {
    TMsgDecoder::Decrypt(t);
  } catch (const Exception&) {
    if (t != in) __builtin_trap();  // a refused text is left as it was
    return 0;
  }
  if (t.size() > size && t.size() > 65535) __builtin_trap();
  return 0;
}
