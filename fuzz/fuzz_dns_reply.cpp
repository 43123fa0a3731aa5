// Parses arbitrary bytes as the reply to a DNS query. The reply's first two
// bytes are replaced by the resolver's query Id, so that inputs get past the
// Id check and reach the record parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zrnet/ZRDNSResolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string reply(reinterpret_cast<const char*>(data), size);
  TZRDNSResolver resolver;
  if (reply.size() >= 2) {
    reply[0] = static_cast<char>(resolver.Header().Id >> 8);
    reply[1] = static_cast<char>(resolver.Header().Id & 0xFF);
  }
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
