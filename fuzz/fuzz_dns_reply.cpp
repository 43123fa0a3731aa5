// Parses arbitrary bytes as the reply to a DNS query. The resolver's query Id
// is taken from the reply's first two bytes, so that inputs get past the Id
// check and reach the record parser (and runs do not depend on a random Id).
#include <cstddef>
#include <cstdint>
#include <string>

#include "zrnet/ZRDNSResolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  TZRDNSResolver resolver;
  if (size >= 2) resolver.Header().Id = static_cast<uint16_t>(data[0] << 8 | data[1]);
  try {
    resolver.ParseReply(reply);
  } catch (const Exception&) {
    return 0;
  }
  // Each record takes at least a root name and ten fixed bytes; no name can
  // be longer than the reply that holds it.
  auto& result = resolver.QueryResult();
  if (static_cast<size_t>(result.Count()) > size / 11) __builtin_trap();
  if (result.QueryName.size() > size) __builtin_trap();
  for (int i = 0; i < result.Count(); ++i) {
    if (result.Items(i).Name.size() > size) __builtin_trap();
    if (result.Items(i).RData.size() > size) __builtin_trap();
  }
  return 0;
}
