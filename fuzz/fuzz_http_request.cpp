// Parses an HTTP request head from a hostile client, as the exchange's web
// sites do before routing it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "exchange/ExchangeHttp.h"
#include "zrbase/ZRSysUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  THttpRequest request;
  try {
    ParseHttpRequestHead(std::string_view(reinterpret_cast<const char*>(data), size), request, 16);
  } catch (const Exception&) {
    return 0;
  }
  // What was accepted is what the router relies on.
  if (request.Path.empty() || request.Path.front() != '/') __builtin_trap();
  if (request.Headers.size() > 16) __builtin_trap();
  if (request.Target.size() > size) __builtin_trap();
  return 0;
}
