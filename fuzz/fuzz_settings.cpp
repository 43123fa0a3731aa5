// Loads arbitrary bytes as a saved preservable object with one property of
// every kind, through a stream of known size, through a forward-only stream
// and through the read cache; all three must end in the same state. What
// loaded must save and load back to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "tests/support/PreservableSamples.h"
#include "zrbase/ZRStream.h"

namespace {

// A forward-only stream over the input: its size cannot be asked.
class ForwardOnly : public TZRCustomSequenceStream {
 public:
  explicit ForwardOnly(std::string_view data) : data_(data) {}
  int32_t Read(void* buffer, int32_t count) override {
    size_t n = std::min(data_.size(), static_cast<size_t>(std::max(count, 0)));
    std::memcpy(buffer, data_.data(), n);
    data_.remove_prefix(n);
    return static_cast<int32_t>(n);
  }
  int32_t Write(const void*, int32_t) override { return 0; }

 private:
  std::string_view data_;
};

// Loads from Stream; returns what the object saves afterwards, and whether the load ended cleanly.
std::string Load(TSampleAllKinds& o, TStream& stream, bool& ok) {
  ok = true;
  try {
    o.LoadFromStream(stream);
  } catch (const Exception&) {
    ok = false;
  }
  return o.SaveToString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  TSampleAllKinds sized, forward, cached;
  TZRReadOnlyMemoryStream sizedStream(input);
  ForwardOnly forwardStream(input);
  TZRReadOnlyMemoryStream cacheSource(input);
  TZRReadCacheStream cacheStream(&cacheSource);
  bool sizedOk, forwardOk, cachedOk;
  const std::string saved = Load(sized, sizedStream, sizedOk);
  if (Load(forward, forwardStream, forwardOk) != saved || forwardOk != sizedOk) __builtin_trap();
  if (Load(cached, cacheStream, cachedOk) != saved || cachedOk != sizedOk) __builtin_trap();

  // Whatever state the load reached saves in a form that loads back exactly.
  TSampleAllKinds again;
  again.LoadFromString(saved);
  if (again.SaveToString() != saved) __builtin_trap();
  return 0;
}
