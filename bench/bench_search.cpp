// The local exchange's keyword search on a board of 20,000 offers (all in
// one city, the worst case for a search that looks at one city): setting a
// search up and reading its first page, the search's 5 s poll and an older
// page, each beside the board's newest-page request on the same store
// (the yardstick). The goal: a search page costs the exchange at most three
// newest pages.
#include <memory>
#include <random>
#include <string>

#include "bench/BenchRatio.h"
#include "refdata/uRefData.h"
#include "exchange/ExchangeStore.h"
#include "protocol/uMsgItem.h"
#include "zrbase/ZRSysUtils.h"

namespace {

constexpr int32_t kCity = 40192;
constexpr int kOffers = 20000;

// One store with 20,000 offers composed like real ones, and a logged-in
// connection.
struct TBigBoard {
  TBigBoard() {
    TExchangeStoreOptions o;
    store = std::make_unique<TExchangeStore>(o);
    TExchangeUser u;
    u.name = "bench";
    u.password = "bench";
    u.region = kCity;
    u.publishRight = 1;
    u.publishInterval = 0;
    store->AddUser(u);
    TMPLogin03Request login;
    login.UserName = "bench";
    login.Password = "bench";
    std::string log;
    store->Handle(session, login, log);

    std::mt19937 random(7);
    auto pick = [&random](std::span<const std::string_view> words) {
      return std::string(words[random() % words.size()]);
    };
    const auto cities = CityTable();
    for (int i = 0; i < kOffers; ++i) {
      TMPUpload01Request up;
      up.Category = i % 2 ? mcFreight : mcVehicle;
      up.CityPut = kCity;
      up.CityFrom = kCity;
      up.CityTo = cities[random() % cities.size()].Code;
      const std::string to(CityName(up.CityTo));
      const std::string text = "广州->" + to + " 有" + pick(GoodsKinds()) +
                               std::to_string(random() % 40 + 1) + "吨, 求" + pick(VehicleLengths()) +
                               pick(VehicleKinds()) + std::to_string(random() % 3 + 1) + "辆, 电话联系 (WM)";
      up.Content = Utf8ToGbk(text);
      up.Tel = "13800000000";
      up.UserRegion = kCity;
      up.UserName = "bench";
      store->Handle(session, up, log);
    }
  }
  std::unique_ptr<TExchangeStore> store;
  TExchangeSession session;
};

TBigBoard& Board() {
  static TBigBoard board;
  return board;
}

TMPSearchSetParam02Request Query() {
  // About one offer in ten: a vehicle kind that is any of two, with a goods kind.
  TMPSearchSetParam02Request r;
  r.Kind = 1;
  r.Regions = std::string("\x00\x9D\x00\x00", 4);
  r.Regions[0] = static_cast<char>(kCity & 0xFF);
  r.Regions[1] = static_cast<char>(kCity >> 8);
  r.OrKeys = Utf8ToGbk("冷藏车\r\n平板车\r\n");
  r.AndKeys = Utf8ToGbk("钢\r\n");
  return r;
}

// The yardstick: a fresh board's newest page.
void BM_NewestPage(benchmark::State& state) {
  TBigBoard& b = Board();
  TMPGetNew02Request r;
  r.Kind = 1;
  r.Region = kCity;
  std::string log;
  for (auto _ : state) benchmark::DoNotOptimize(b.store->Handle(b.session, r, log)->SaveToString());
}
BENCHMARK(BM_NewestPage);

// A new search: its parameters, then its newest page.
void BM_SearchFirstPage(benchmark::State& state) {
  TBigBoard& b = Board();
  const TMPSearchSetParam02Request set = Query();
  TMPSearchGetNew01Request first;
  std::string log;
  int32_t total = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.store->Handle(b.session, set, log)->SaveToString());
    auto page = b.store->Handle(b.session, first, log);
    total = dynamic_cast<const TMPListResponse&>(*page).Total;
    benchmark::DoNotOptimize(page->SaveToString());
  }
  state.counters["found"] = total;
}
BENCHMARK(BM_SearchFirstPage);

// The search's 5 s poll with nothing new.
void BM_SearchPoll(benchmark::State& state) {
  TBigBoard& b = Board();
  std::string log;
  b.store->Handle(b.session, Query(), log);
  TMPSearchGetNew01Request first;
  auto page = b.store->Handle(b.session, first, log);
  TMPSearchGetNew01Request poll;
  poll.KnownTotal = dynamic_cast<const TMPListResponse&>(*page).Total;
  for (auto _ : state) benchmark::DoNotOptimize(b.store->Handle(b.session, poll, log)->SaveToString());
}
BENCHMARK(BM_SearchPoll);

void BM_SearchOlderPage10(benchmark::State& state) {
  TBigBoard& b = Board();
  std::string log;
  b.store->Handle(b.session, Query(), log);
  TMPSearchGetNew01Request first;
  auto page = b.store->Handle(b.session, first, log);
  const int32_t total = dynamic_cast<const TMPListResponse&>(*page).Total;
  TMPSearchGetOld01Request r;
  r.Count = 10;
  int32_t i = 0;
  for (auto _ : state) {
    r.Start = 10 + i++ % std::max(1, total - 10);
    benchmark::DoNotOptimize(b.store->Handle(b.session, r, log)->SaveToString());
  }
}
BENCHMARK(BM_SearchOlderPage10);

}  // namespace

int main(int argc, char** argv) {
  bench::RatioOptions options;
  options.title = "Time as a multiple of a newest-page request on the same 20,000 offers (same run):";
  options.yardsticksOf = bench::Against("BM_NewestPage");
  options.cpuTime = true;
  return bench::RunWithRatios(argc, argv, options);
}
