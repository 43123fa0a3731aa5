// The user-interface thread's longest stall in bad weather: the main window on
// the offscreen platform, its board against the local exchange in-process
// behind the weather proxy. The window's thread turns its event loop; a
// zero-interval timer ticks at every turn, and a benchmark's time (manual
// time) is the longest gap between two ticks in its window of time. Goal for
// both bad-weather cases: 50 ms.
//
//   BM_TurnsIdle       the yardstick: 300 ms of the window in fair weather, its
//                      board polling every 100 ms (merges and repaints included)
//   BM_PauseStalled    a command's pause while the poll in flight stalls: the
//                      pause lets the owner's events turn, waits its grace
//                      (500 ms) and cuts the exchange short; counter: the
//                      pause's length in ms
//   BM_StartDropped    a tap on 返回 (a list start) against an address that drops
//                      connection attempts, and the 300 ms after it; counter:
//                      the starts still connecting at the end (all of them: the
//                      connect hangs on the board's thread)
//
// Counters: worst_ms, the longest gap of all iterations; goal_ms, 50.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <functional>

#include "app/uDM.h"
#include "app/uLogin.h"
#include "app/uSession.h"
#include "bench/BenchRatio.h"
#include "board/ui/uMain.h"
#include "forms/uBase.h"
#include "tests/support/LocalExchange.h"
#include "tests/support/TempDir.h"
#include "tests/support/WeatherProxy.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::WeatherProxy;
constexpr double kGoalMs = 50;

double MsOf(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Runs the event loop for Ms.
void RunFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Runs the event loop until Done holds or Ms passed.
bool RunUntil(const std::function<bool()>& done, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > end) return false;
    RunFor(5);
  }
  return true;
}

// The owner thread's turns: the longest time between two ticks of a
// zero-interval timer.
class TurnMeter {
 public:
  TurnMeter() {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
  }
  void Start() {
    longest_ = {};
    last_ = Clock::now();
    timer_.start(0);
  }
  // The longest gap in ms.
  double Stop() {
    Tick();
    timer_.stop();
    return MsOf(longest_);
  }

 private:
  void Tick() {
    const auto now = Clock::now();
    longest_ = std::max(longest_, now - last_);
    last_ = now;
  }
  QTimer timer_;
  Clock::time_point last_;
  Clock::duration longest_{};
};

// The main window of a logged-in viewer, its home city's board of 30 offers
// shown, reaching the exchange through the proxy.
struct Rig {
  Rig() {
    exchange.Publish(40333, mcFreight, 30);
    TDeploySettings deploy = exchange.Deploy();
    deploy.ServiceHost = proxy.Addr();
    dm = testsupport::LocalExchange::NewDataModule(dir.Str(), deploy);
    // The one server is tried again at once after a failed connect.
    dm->TcpClient().SetCEARUI(1);
    dm->TcpClient().SetDNSCT(1);
    if (LoginOnce(*dm, testsupport::LocalExchangeUsers::kViewer,
                  testsupport::LocalExchangeUsers::kViewerPassword)
            .Kind != TLoginOutcome::lkOk)
      return;
    channel = std::make_unique<TClientChannel>(*dm);
    session = std::make_unique<TDmBoardSession>(*dm);
    TBoardOptions options;  // the real grace and event step
    options.PollInterval = 100;
    form = std::make_unique<TfrmMain>(*channel, *session, dm->Session()->HomeCity, options);
    form->resize(480, 320);
    form->show();  // starts the first list
    ok = RunUntil([this] { return form->Board().Count() == 30 && !form->Board().Starting(); }, 5000);
  }
  ~Rig() { form.reset(); }

  // Fair weather and a board that polls again.
  bool Recover() {
    proxy.SetMode(WeatherProxy::Mode::Pass);
    TBoard& board = form->Board();
    board.ResumeRefresh();
    const uint64_t before = exchange.Server().Stats().Exchanges;
    return RunUntil([&] { return !board.Starting() && exchange.Server().Stats().Exchanges >= before + 2; },
                    10000);
  }

  testsupport::TempDir dir{"bench-board-stall"};
  testsupport::LocalExchange exchange{{"127.0.0.83"}};
  WeatherProxy proxy{exchange.Addr(), exchange.Port(), "127.0.0.84", exchange.Port()};
  std::unique_ptr<TdmMain> dm;
  std::unique_ptr<TClientChannel> channel;
  std::unique_ptr<TDmBoardSession> session;
  std::unique_ptr<TfrmMain> form;
  bool ok = false;
};

void Report(benchmark::State& state, double worst) {
  state.counters["worst_ms"] = worst;
  state.counters["goal_ms"] = kGoalMs;
}

void BM_TurnsIdle(benchmark::State& state) {
  Rig rig;
  if (!rig.ok) return state.SkipWithError("the board did not start");
  TurnMeter meter;
  double worst = 0;
  for (auto _ : state) {
    meter.Start();
    RunFor(300);
    const double gap = meter.Stop();
    worst = std::max(worst, gap);
    state.SetIterationTime(gap / 1000);
  }
  Report(state, worst);
}
BENCHMARK(BM_TurnsIdle)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_PauseStalled(benchmark::State& state) {
  Rig rig;
  if (!rig.ok) return state.SkipWithError("the board did not start");
  TBoard& board = rig.form->Board();
  TurnMeter meter;
  double worst = 0, pauseMs = 0, n = 0;
  for (auto _ : state) {
    rig.proxy.SetMode(WeatherProxy::Mode::Stall);
    RunFor(250);  // a poll goes out and stalls
    const uint32_t cuts = rig.dm->TcpClient().CutCount();
    QEventLoop loop;
    meter.Start();
    QTimer::singleShot(0, rig.form.get(), [&] {
      // A command: pause, (its own exchange), resume later.
      const auto begin = Clock::now();
      board.PauseRefresh();
      pauseMs += MsOf(Clock::now() - begin);
      loop.quit();
    });
    loop.exec();
    const double gap = meter.Stop();
    worst = std::max(worst, gap);
    n += 1;
    state.SetIterationTime(gap / 1000);
    if (rig.dm->TcpClient().CutCount() == cuts) return state.SkipWithError("no exchange was cut");
    if (!rig.Recover()) return state.SkipWithError("the board did not poll again");
  }
  Report(state, worst);
  state.counters["pause_ms"] = pauseMs / n;
}
BENCHMARK(BM_PauseStalled)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_StartDropped(benchmark::State& state) {
  Rig rig;
  if (!rig.ok) return state.SkipWithError("the board did not start");
  TBoard& board = rig.form->Board();
  TurnMeter meter;
  double worst = 0, connecting = 0;
  for (auto _ : state) {
    // The connection is gone and the address drops connection attempts.
    board.PauseRefresh();
    rig.session->Disconnect();
    rig.proxy.SetMode(WeatherProxy::Mode::Drop);
    meter.Start();
    QTimer::singleShot(0, rig.form.get(), [&] { rig.form->btnBackClick(); });
    RunFor(300);
    const double gap = meter.Stop();
    worst = std::max(worst, gap);
    state.SetIterationTime(gap / 1000);
    if (board.Starting()) connecting += 1;
    // A pause cuts the connect short; in fair weather the start runs again.
    board.PauseRefresh();
    if (!rig.Recover()) return state.SkipWithError("the board did not start again");
  }
  Report(state, worst);
  state.counters["still_connecting"] = connecting;
}
BENCHMARK(BM_StartDropped)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  InitForms();
  bench::RatioOptions options;
  options.title =
      "Longest gap between two turns of the window's thread, as a multiple of fair weather's (same run):";
  options.yardsticksOf = [](const std::string& name) {
    return name == "BM_TurnsIdle" ? std::vector<std::string>{} : std::vector<std::string>{"BM_TurnsIdle"};
  };
  return bench::RunWithRatios(argc, argv, options);
}
