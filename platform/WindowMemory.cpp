#include "platform/WindowMemory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {
// Blocks up to this size come from the heap and go back to it.
constexpr int kLargestHeapBlock = 16 * 1024 * 1024;
// The free top of the heap the system gets back once it exceeds this.
constexpr int kTrimAbove = 32 * 1024 * 1024;
}  // namespace

void KeepWindowMemory() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
  mallopt(M_TRIM_THRESHOLD, kTrimAbove);
#endif
}
