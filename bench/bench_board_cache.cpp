// The kept boards of a dead zone (board/uBoardCache.h): what a keep costs
// the window's thread after a merge, what reading the kept boards costs at a
// login, and the offline password check, beside the settings file's own
// crash-safe save (the yardstick, measured in the same run, in the same
// folder of the temporary file system or disk).
//
//   BM_SettingsSave   the yardstick: the settings file written whole to a
//                     new file, flushed, renamed over the old one
//   BM_Keep           a keep: a board's top 100 offers taken from its store
//                     and the account's file of 4 such lists written the
//                     same way (at most once a minute, after a merge that
//                     changed the list)
//   BM_KeptLoad       the account's file of 4 lists of 100 offers read and
//                     checked (once at a login, or at the offline view)
//   BM_PasswordCheck  the offline view's password check (PBKDF2-HMAC-SHA-256,
//                     100,000 iterations: a cost on purpose, against guessing)
#include <benchmark/benchmark.h>

#include <string>

#include "app/uConfig.h"
#include "bench/BenchRatio.h"
#include "board/uBoardCache.h"
#include "tests/support/TempDir.h"
#include "zrbase/ZRSysUtils.h"

namespace {

constexpr int32_t kHangzhou = 40073;

// A board of Total slots whose top 100 hold offers as long as real ones.
TBoardStore FullStore(int32_t total) {
  TBoardStore store;
  store.InsertEmptyAtTop(total);
  for (int32_t i = 0; i < kKeptOffersPerBoard; ++i) {
    TMyMsgItem& m = store[i];
    m.Key = 1000000 + i;
    m.PubTime = 0x5D8F4A21u;
    m.Category = mcFreight;
    m.Location = kHangzhou;
    m.SetContent(Utf8ToGbk("杭州→上海 钢材20吨 求9.6米高栏车 今天装货 价格面议 " + std::to_string(i)));
    m.SetTel(i % 7 == 0 ? "13757100001" : "$1");
    m.TelOpened = i % 7 == 0;
    m.SetPublisher("logistics");
    m.LoadState = lsLoaded;
  }
  return store;
}

// An account's file holding four full lists.
void FillFourLists(TBoardCache& cache, const TBoardStore& store) {
  for (int32_t k = 0; k < kKeptBoards; ++k) cache.Keep(store, kHangzhou + k, bcAll);
}

void BM_SettingsSave(benchmark::State& state) {
  testsupport::TempDir dir("bench-kept");
  TConfig config(std::make_shared<const TDataProtection>(dir.Str()));
  config.Update([](TSettings& s) {
    s.Username = "logistics";
    s.Password = "wl2024";
    s.AreaServer = "127.0.0.1,127.0.0.2,127.0.0.3,";
  });
  const std::string file = dir.File("wmqpt.cfg");
  for (auto _ : state) config.SaveToFile(file);
}
BENCHMARK(BM_SettingsSave)->Unit(benchmark::kMicrosecond);

void BM_Keep(benchmark::State& state) {
  testsupport::TempDir dir("bench-kept");
  TBoardCache cache(dir.Str(), "logistics");
  const TBoardStore store = FullStore(20000);
  FillFourLists(cache, store);
  for (auto _ : state) cache.Keep(store, kHangzhou, bcAll);
  state.counters["file_bytes"] = static_cast<double>(EncodeBoardCache(cache.Data()).size());
}
BENCHMARK(BM_Keep)->Unit(benchmark::kMicrosecond);

void BM_KeptLoad(benchmark::State& state) {
  testsupport::TempDir dir("bench-kept");
  {
    TBoardCache cache(dir.Str(), "logistics");
    FillFourLists(cache, FullStore(200));
  }
  TBoardCache cache(dir.Str(), "logistics");
  for (auto _ : state)
    if (!cache.Load()) state.SkipWithError("the kept boards did not load");
}
BENCHMARK(BM_KeptLoad)->Unit(benchmark::kMicrosecond);

void BM_PasswordCheck(benchmark::State& state) {
  const TPasswordVerifier verifier = MakePasswordVerifier("wl2024");
  for (auto _ : state)
    if (!VerifyPassword(verifier, "wl2024")) state.SkipWithError("the password did not verify");
}
BENCHMARK(BM_PasswordCheck)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::RatioOptions options;
  options.yardsticksOf = bench::Against("BM_SettingsSave");
  return bench::RunWithRatios(argc, argv, options);
}
