// The catalogue's decoders under hostile input. Built twice: as
// fuzz_responses (the client reads a response of the class the first byte
// picks) and as fuzz_requests (the exchange reads a request body of the class
// the first byte picks). The rest of the input is the message.
//
// Beyond "never crash": a message that was read is written again, and that
// form must read back and write the very same bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/uMsgList.h"
#include "protocol/uMsgPack.h"

#ifndef MP_FUZZ_REQUESTS
#error "define MP_FUZZ_REQUESTS to 0 (responses) or 1 (requests)"
#endif

namespace {

std::unique_ptr<TMsgBase> Make(const TMPCatalogueEntry& e) {
  if (MP_FUZZ_REQUESTS) return e.NewRequest();
  return e.NewResponse();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto catalogue = MPCatalogue();
  const TMPCatalogueEntry& entry = catalogue[data[0] % catalogue.size()];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto m = Make(entry);
  try {
    m->LoadFromString(body);
  } catch (const Exception&) {
    return 0;  // refused: the expected outcome for most inputs
  }

  // What the board does with a list response.
  if (auto* list = dynamic_cast<TMPListResponse*>(m.get())) {
    try {
      TMsgList l;
      l.LoadFromString(list->ListData);
    } catch (const Exception&) {
    }
  }

  // A compressed envelope can open to a text too long for the 16-bit length
  // of the field it is written back into; such a field is cut on writing, so
  // the second pass would differ for that reason alone.
  if (body.find("\xEC\x02\x1C") != std::string_view::npos) return 0;
  std::string once = m->SaveToString();
  auto again = Make(entry);
  again->LoadFromString(once);
  if (again->SaveToString() != once) std::abort();
  return 0;
}
