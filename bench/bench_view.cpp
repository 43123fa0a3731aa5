// From a tap on a loaded board row to the telephone text painted in the
// message view, on loopback against the local exchange, without the
// exchange's round trip: the view's own cost (the telephone request built,
// the answer opened and stored in the slot, the view window made and
// filled, its telephone box painted). Goal: at most 2 ms.
//
// BM_TapToTelPainted times the whole path and takes away the time spent
// inside the session channel's exchange (measured around each call), so
// its figure is the path minus the round trip. BM_TelRoundTrip, the
// yardstick, is the bare telephone exchange on the same connection.
//
// The exchange runs in this process on 127.0.0.210 (free ports); the
// windows on the offscreen platform.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPlainTextEdit>
#include <chrono>
#include <cstdio>

#include "app/uLogin.h"
#include "app/uSession.h"
#include "bench/BenchRatio.h"
#include "board/uBoardExchange.h"
#include "board/ui/uView.h"
#include "tests/support/LocalExchange.h"
#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

// The session channel with a stopwatch around every exchange.
class TTimedChannel : public TSessionChannel {
 public:
  explicit TTimedChannel(TSessionChannel& inner) : inner_(inner) {}
  void Exchange(const TMPRequest& request, TMsgBase& response) override {
    const auto start = Clock::now();
    inner_.Exchange(request, response);
    spent += Clock::now() - start;
  }
  Clock::duration spent{};

 private:
  TSessionChannel& inner_;
};

// The newest offer of the list selected on the board.
class TBenchBoard : public TSelectedSlot {
 public:
  TMyMsgItem slot;
  int32_t total = 1;
  TMyMsgItem* Selected() override { return &slot; }
  TSlotPlace Place() const override { return {total, 40000, bcAll}; }
  void Reload(int64_t) override {}
};

struct TFixture {
  testsupport::TempDir dir;
  testsupport::LocalExchange exchange{{"127.0.0.210"}};
  std::unique_ptr<TdmMain> dm;
  std::unique_ptr<TClientChannel> channel;
  TBenchBoard board;

  TFixture() {
    exchange.Publish(40000, mcFreight, 1);
    dm = exchange.NewDataModule(dir.Str());
    const TLoginOutcome login = LoginOnce(*dm, testsupport::LocalExchangeUsers::kViewer,
                                          testsupport::LocalExchangeUsers::kViewerPassword);
    if (login.Kind != TLoginOutcome::lkOk) throw Exception("login failed");
    channel = std::make_unique<TClientChannel>(*dm);
    TBoardExchange list(dm->Channel());
    const TBoardPage page = list.FetchNew(40000, bcAll, 0, 0);
    board.slot = page.Items.at(0);
    board.total = page.Total;
  }
};

TFixture& Fixture() {
  static TFixture fixture;
  return fixture;
}

void BM_TapToTelPainted(benchmark::State& state) {
  TFixture& f = Fixture();
  TTimedChannel channel(*f.channel);
  TMsgView logic(channel, f.board, NoBoardPause(), f.dm->Config(), f.dm->Deploy().SharedTexts);
  QImage canvas(480, 320, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    f.board.slot.SetTel("$1");  // a loaded row whose number the server gives
    channel.spent = {};
    const auto start = Clock::now();
    const auto slot = logic.OpenSelected();
    TfrmView view(logic, *slot);
    view.resize(480, 320);
    view.txtTel->render(&canvas);
    const auto total = Clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(total - channel.spent).count());
    benchmark::DoNotOptimize(canvas.constBits());
  }
}
BENCHMARK(BM_TapToTelPainted)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_TelRoundTrip(benchmark::State& state) {
  TFixture& f = Fixture();
  TMsgView logic(*f.channel, f.board, NoBoardPause(), f.dm->Config(), f.dm->Deploy().SharedTexts);
  const TMPGetMsgItemTel01Request request = logic.TelRequest();
  for (auto _ : state) {
    TMPGetMsgItemTel01Response response;
    f.channel->Exchange(request, response);
    benchmark::DoNotOptimize(response.Tel.data());
  }
}
BENCHMARK(BM_TelRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  InitForms();
  bench::RatioOptions options;
  options.title =
      "Tap to telephone text painted, without the round trip, against the round trip (same run; goal 2 ms):";
  options.yardsticksOf = bench::Against("BM_TelRoundTrip");
  return bench::RunWithRatios(argc, argv, options);
}
