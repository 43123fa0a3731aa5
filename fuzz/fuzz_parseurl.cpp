// Splits arbitrary text as a URL.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zrnet/ZRHTTP.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const TZRURL url = ParseURL(s);
  // Every part is taken from the text; the path always keeps its slash.
  const size_t parts = url.User.size() + url.Password.size() + url.Host.size() + url.Query.size() +
                       url.Fragment.size();
  if (parts > size) __builtin_trap();
  if (url.Path.empty() || url.Path.front() != '/') __builtin_trap();
  if (url.Path.size() > 1 && s.find(url.Path) == std::string_view::npos) __builtin_trap();
  if (s.find(url.Host) == std::string_view::npos) __builtin_trap();
  (void)GetFullPath(url);
  (void)URLEncode(s);
  return 0;
}
