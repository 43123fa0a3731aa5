// City-name look-ups: CityName over every city code of the table (an alias
// search, then a binary search over the cities), in table order and in a
// shuffled order, beside the yardstick of reading the same number of names
// from an array by index.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "bench/BenchRatio.h"
#include "refdata/uRefData.h"

namespace {

std::vector<int32_t> Codes(bool shuffled) {
  std::vector<int32_t> codes;
  for (const TCityInformation& c : CityTable()) codes.push_back(c.Code);
  if (shuffled) std::shuffle(codes.begin(), codes.end(), std::mt19937(20240601));
  return codes;
}

void BM_ArrayIndex(benchmark::State& state) {
  std::vector<std::string_view> names;
  for (const TCityInformation& c : CityTable()) names.push_back(c.Name);
  std::vector<int32_t> indexes(names.size());
  for (size_t i = 0; i < indexes.size(); ++i) indexes[i] = static_cast<int32_t>(i);
  for (auto _ : state) {
    size_t bytes = 0;
    for (int32_t i : indexes) {
      std::string_view name = names[i];
      benchmark::DoNotOptimize(name);
      bytes += name.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(indexes.size()));
}
BENCHMARK(BM_ArrayIndex);

void CityNames(benchmark::State& state, bool shuffled) {
  const std::vector<int32_t> codes = Codes(shuffled);
  for (auto _ : state) {
    size_t bytes = 0;
    for (int32_t code : codes) {
      std::string_view name = CityName(code);
      benchmark::DoNotOptimize(name);
      bytes += name.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(codes.size()));
}

void BM_CityName(benchmark::State& state) {
  CityNames(state, false);
}
BENCHMARK(BM_CityName);

void BM_CityNameShuffled(benchmark::State& state) {
  CityNames(state, true);
}
BENCHMARK(BM_CityNameShuffled);

}  // namespace

int main(int argc, char** argv) {
  bench::RatioOptions options;
  options.title = "Time against reading as many names by array index (same run):";
  options.yardsticksOf = bench::Against("BM_ArrayIndex");
  options.cpuTime = true;
  return bench::RunWithRatios(argc, argv, options);
}
