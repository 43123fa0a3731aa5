// The local exchange's store: seeding the demo data set against inserting as
// many plain rows into SQLite, and the board's requests (the 5 s poll with
// nothing new, a newest page, an older page) against one plain indexed
// lookup.
#include <sqlite3.h>

#include <memory>
#include <string>

#include "bench/BenchRatio.h"
#include "exchange/ExchangeSeed.h"
#include "exchange/ExchangeStore.h"
#include "protocol/uMsgList.h"

namespace {

constexpr int32_t kBeijing = 40443;

// A plain in-memory table of offer-sized rows with one index.
struct TPlainDb {
  TPlainDb() {
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER UNIQUE, a INTEGER, b INTEGER, c BLOB)",
                 nullptr, nullptr, nullptr);
  }
  ~TPlainDb() { sqlite3_close(db); }
  void Fill(int n) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?1, ?2, ?3, ?4, ?5)", -1, &s, nullptr);
    const std::string blob(80, 'x');
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 1; i <= n; ++i) {
      sqlite3_bind_int64(s, 1, i);
      sqlite3_bind_int64(s, 2, static_cast<int64_t>(i) * 7919);
      sqlite3_bind_int(s, 3, 40000 + i % 181);
      sqlite3_bind_int(s, 4, i);
      sqlite3_bind_blob(s, 5, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
      sqlite3_step(s);
      sqlite3_reset(s);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(s);
  }
  sqlite3* db = nullptr;
};

void BM_PlainInsert20000(benchmark::State& state) {
  for (auto _ : state) {
    TPlainDb plain;
    plain.Fill(kExchangeDemoOfferCount);
  }
}
BENCHMARK(BM_PlainInsert20000)->Unit(benchmark::kMillisecond);

void BM_SeedDemo(benchmark::State& state) {
  for (auto _ : state) {
    TExchangeStoreOptions o;
    o.seed = "demo";
    TExchangeStore store(o);
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_SeedDemo)->Unit(benchmark::kMillisecond);

void BM_PlainLookup(benchmark::State& state) {
  TPlainDb plain;
  plain.Fill(kExchangeDemoOfferCount);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(plain.db, "SELECT a, b, c FROM t WHERE k = ?1", -1, &s, nullptr);
  int64_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(s, 1, (1 + i++ % kExchangeDemoOfferCount) * 7919);
    sqlite3_step(s);
    benchmark::DoNotOptimize(sqlite3_column_int(s, 0));
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
}
BENCHMARK(BM_PlainLookup);

// One demo store and a logged-in connection for the board's requests.
struct TBoard {
  TBoard() {
    TExchangeStoreOptions o;
    o.seed = "demo";
    store = std::make_unique<TExchangeStore>(o);
    TMPLogin03Request login;
    login.UserName = "viewer";
    login.Password = "view123";
    std::string log;
    store->Handle(session, login, log);
    TMPGetNew02Request r;
    r.Kind = 1;
    r.Region = kBeijing;
    auto page = store->Handle(session, r, log);
    const auto& list = dynamic_cast<const TMPListResponse&>(*page);
    total = list.Total;
    TMsgList items;
    items.LoadFromString(list.ListData);
    newestKey = items.Items(0)->GetKey();
  }
  std::unique_ptr<TExchangeStore> store;
  TExchangeSession session;
  int32_t total = 0;
  int64_t newestKey = 0;
};

TBoard& Board() {
  static TBoard board;
  return board;
}

// The board's newest-page request, with what the board already holds.
void NewestRequests(benchmark::State& state, bool holdsTop) {
  TBoard& b = Board();
  TMPGetNew02Request r;
  r.Kind = 1;
  r.Region = kBeijing;
  r.KnownTotal = holdsTop ? b.total : 0;
  r.NewestKey = holdsTop ? b.newestKey : 0;
  std::string log;
  for (auto _ : state) benchmark::DoNotOptimize(b.store->Handle(b.session, r, log)->SaveToString());
}

// The 5 s poll of a board that is up to date.
void BM_PollNothingNew(benchmark::State& state) {
  NewestRequests(state, true);
}
BENCHMARK(BM_PollNothingNew);

// A fresh board: the top 20 messages.
void BM_NewestPage(benchmark::State& state) {
  NewestRequests(state, false);
}
BENCHMARK(BM_NewestPage);

void BM_OlderPage10(benchmark::State& state) {
  TBoard& b = Board();
  TMPGetOld02Request r;
  r.Kind = 1;
  r.Region = kBeijing;
  r.Count = 10;
  std::string log;
  int32_t i = 0;
  for (auto _ : state) {
    r.Start = 10 + i++ % (b.total - 10);
    benchmark::DoNotOptimize(b.store->Handle(b.session, r, log)->SaveToString());
  }
}
BENCHMARK(BM_OlderPage10);

}  // namespace

int main(int argc, char** argv) {
  bench::RatioOptions options;
  options.title = "Time against plain SQLite work of the same size (same run):";
  options.yardsticksOf = [](const std::string& name) -> std::vector<std::string> {
    if (name == "BM_SeedDemo") return {"BM_PlainInsert20000"};
    if (name.rfind("BM_Plain", 0) == 0) return {};
    return {"BM_PlainLookup"};
  };
  options.cpuTime = true;
  return bench::RunWithRatios(argc, argv, options);
}
