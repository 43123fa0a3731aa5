// The network settings files and address texts: the resolver configuration
// and the kernel's route table as a hostile file could hold them, and the
// IPv4 text routines. The first input byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zrnet/ZRSocketHandler.h"

namespace {

// Every entry of a comma-joined list is dotted IPv4 text that survives a
// round trip through the number form.
void CheckList(const std::string& list) {
  size_t start = 0;
  while (!list.empty()) {
    size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!IsIPv4Text(item) || LongToIPv4Text(IPv4TextToLong(item)) != item) __builtin_trap();
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      CheckList(ParseResolvConf(text));
      break;
    case 1:
      CheckList(ParseRouteTable(text));
      break;
    default: {
      const uint32_t v = IPv4TextToLong(text);
      const std::string back = LongToIPv4Text(v);
      if (back.size() > 15 || !IsIPv4Text(back) || IPv4TextToLong(back) != v) __builtin_trap();
      break;
    }
  }
  return 0;
}
