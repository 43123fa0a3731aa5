/*
 * GetTickCount reads the monotonic clock in milliseconds, adds an offset read once, and truncates
 * the sum to 32 bits.
 */
#include "zrbase/ZRTick.h"

#include <cstdlib>
#include <ctime>

namespace {
uint32_t ReadOffset() {
  const char* s = std::getenv("WMQPT_TICK_OFFSET");
  if (!s || !*s) return 0;
  char* end = nullptr;
  long long v = std::strtoll(s, &end, 10);
  // Only a wholly numeric value counts; "12x" gives 0.
  return end && *end == '\0' ? static_cast<uint32_t>(v) : 0;
}
}  // namespace

uint32_t GetTickCount() {
  static const uint32_t offset = ReadOffset();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms) + offset;
}
