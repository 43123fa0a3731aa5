// The cache streams under a message coder's load: many small fields (1, 2,
// 4 and 8 bytes) written through TZRWriteCacheStream into memory and read
// back through TZRReadCacheStream from memory, beside a plain memcpy of the
// same total bytes (the yardstick) and a field-by-field memcpy.
//
// Each benchmark reports bytes/s and fields/s; the summary at the end gives
// every benchmark's time as a multiple of memcpy's in the same run.
#include "bench/BenchRatio.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "zrbase/ZRClasses.h"
#include "zrbase/ZRStream.h"

namespace {

// The field sizes of one record, like an item's header fields.
constexpr int32_t kRecord[] = {1, 2, 4, 8, 4, 1, 2, 8, 4, 4};
constexpr int32_t kRecordBytes = 38;
static_assert(kRecordBytes == 1 + 2 + 4 + 8 + 4 + 1 + 2 + 8 + 4 + 4);
constexpr int kRecords = 2000;  // 76,000 bytes: many cache refills per pass
constexpr int64_t kTotal = int64_t{kRecordBytes} * kRecords;
constexpr int64_t kFields = int64_t{std::size(kRecord)} * kRecords;

std::vector<char> Source() {
  std::vector<char> bytes(static_cast<size_t>(kTotal));
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  return bytes;
}

void Account(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * kTotal);
  state.SetItemsProcessed(state.iterations() * kFields);
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<char> src = Source();
  std::vector<char> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  Account(state);
}
BENCHMARK(BM_Memcpy);

void BM_FieldMemcpy(benchmark::State& state) {
  std::vector<char> src = Source();
  std::vector<char> dst(src.size());
  for (auto _ : state) {
    const char* in = src.data();
    char* out = dst.data();
    for (int r = 0; r < kRecords; ++r) {
      for (int32_t n : kRecord) {
        benchmark::DoNotOptimize(n);  // a size the compiler cannot see, as in a coder
        std::memcpy(out, in, static_cast<size_t>(n));
        in += n;
        out += n;
      }
    }
    benchmark::ClobberMemory();
  }
  Account(state);
}
BENCHMARK(BM_FieldMemcpy);

void BM_WriteCacheStream(benchmark::State& state) {
  std::vector<char> src = Source();
  TMemoryStream target;
  target.SetSize(kTotal);  // written over in place: measures the cache, not the growth
  for (auto _ : state) {
    target.SetPosition(0);
    TZRWriteCacheStream w(&target);
    const char* in = src.data();
    for (int r = 0; r < kRecords; ++r) {
      for (int32_t n : kRecord) {
        w.WriteBuffer(in, n);
        in += n;
      }
    }
    w.Flush();
  }
  if (target.View() != std::string_view(src.data(), src.size())) state.SkipWithError("written bytes differ");
  Account(state);
}
BENCHMARK(BM_WriteCacheStream);

void BM_ReadCacheStream(benchmark::State& state) {
  std::vector<char> src = Source();
  std::vector<char> dst(src.size());
  for (auto _ : state) {
    TZRReadOnlyMemoryStream source(src.data(), static_cast<int32_t>(src.size()));
    TZRReadCacheStream r(&source);
    char* out = dst.data();
    for (int i = 0; i < kRecords; ++i) {
      for (int32_t n : kRecord) {
        r.ReadBuffer(out, n);
        out += n;
      }
    }
    benchmark::ClobberMemory();
  }
  if (dst != src) state.SkipWithError("read bytes differ");
  Account(state);
}
BENCHMARK(BM_ReadCacheStream);

}  // namespace

int main(int argc, char** argv) {
  bench::RatioOptions options;
  options.title = "Time against memcpy of the same bytes (same run):";
  options.yardsticksOf = bench::Against("BM_Memcpy");
  options.cpuTime = true;
  return bench::RunWithRatios(argc, argv, options);
}
