// The board after failures: how soon it is back when the network returns,
// and what a long outage costs against an idle board polling. The board runs
// against the local exchange in-process; only the client's own threads (the
// board's refresh thread and its owner, this thread) are charged CPU.
//
//   BM_ReturnToMerge/0    the network returns just after a failed try, so the
//                         whole step is waited out (the worst case); time:
//                         from the return until the offer published during
//                         the outage is merged; counter ratio_to_step: that
//                         time as a multiple of the step then due (the
//                         yardstick, measured by the board in the same run;
//                         goal 1.2); steps 250 ms doubling to 1 s
//   BM_ReturnToMerge/50   the network returns half-way through that step
//   BM_IdlePollingHour    the yardstick: an idle board polling (720 polls an
//                         hour) without new offers; 200 polls at 50 ms, then
//                         per hour
//   BM_OutageHour/0       an hour of an outage whose connects are refused (a
//                         phone without signal) on the board's clock run
//                         400x faster: the program's steps (5 s doubling to
//                         120 s) and its countdown, turned by the owner as
//                         the window turns it (at each change of its text)
//   BM_OutageHour/1       the same with a server that accepts and never
//                         answers (each try sends its login and waits for
//                         the response limit, scaled)
// The window's repaint of its status line at each turn of the countdown is
// BM_RetryTextTick of bench_board_ui (an idle poll repaints nothing: its
// status text does not change).
// Counters of the hours: cpu_ms_per_hour (the client's threads), bytes_per_hour
// (IPv4 and TCP headers with timestamps included; a refused connect counted as
// its SYN and RST), tries or polls per hour; the outages also as multiples of
// the idle board's figures (vs_idle_cpu, vs_idle_bytes; goal 1).
#include <benchmark/benchmark.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/uLogin.h"
#include "app/uSession.h"
#include "bench/BenchRatio.h"
#include "bench/BenchSockets.h"
#include "board/uBoard.h"
#include "board/uBoardView.h"
#include "tests/support/LocalExchange.h"
#include "tests/support/TempDir.h"
#include "tests/support/WeatherProxy.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::WeatherProxy;
constexpr int32_t kHome = 40333;
constexpr double kHeader = 20 + 32;          // IPv4 and TCP with timestamps
constexpr double kRefusedConnect = 60 + 40;  // a SYN with its options, the RST

double SecondsOf(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The data module's session that notes the board thread (it is the one that
// connects) so that its CPU clock can be read, and counts the tries.
class MeteredSession : public TDmBoardSession {
 public:
  using TDmBoardSession::TDmBoardSession;
  bool Connect() override {
    if (!known_.exchange(true)) pthread_getcpuclockid(pthread_self(), &clock_);
    ++connects;
    return TDmBoardSession::Connect();
  }
  // CPU seconds of the board thread so far (0 before its first connect).
  double ThreadCpu() const { return known_ ? SecondsOf(clock_) : 0; }
  std::atomic<int> connects{0};

 private:
  std::atomic<bool> known_{false};
  clockid_t clock_{};
};

// The owner: runs what the thread hands over as soon as it is posted, and
// turns the countdown as the window does (when the board schedules a try
// and again when its text changes), on a clock Scale times faster.
class BenchHost : public TBoardHost {
 public:
  void PostPending() override {
    std::lock_guard lock(mutex_);
    posted_ = true;
    cv_.notify_all();
  }
  void RefreshFailed() override { ++failures; }
  void OfflineChanged(bool on) override { offline = on; }
  void RetryScheduled() override { turnNow_ = true; }

  // Turns the owner until Done holds or Ms passed; Countdown: the status
  // line's countdown runs while offline.
  bool Run(TBoard& board, const std::function<bool()>& done, int ms, bool countdown = false,
           double scale = 1) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    auto turn = Clock::time_point::max();  // the countdown's next turn; max: none
    while (!done()) {
      const auto now = Clock::now();
      if (now > end) return false;
      if (countdown && (std::exchange(turnNow_, false) || now >= turn)) {
        const int32_t next = view->UpdateRetryPrompt();
        ++ticks;
        turn = Clock::time_point::max();
        if (next >= 0)
          turn = now + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double, std::milli>(next / scale));
      }
      {
        std::unique_lock lock(mutex_);
        // An owner of events: it wakes for a hand-over or its timer only.
        const auto until = std::min(turn, end);
        cv_.wait_until(lock, until, [this] { return posted_; });
        posted_ = false;
      }
      board.RunPending();
    }
    return true;
  }

  int failures = 0, ticks = 0;
  bool offline = false;
  TBoardView* view = nullptr;  // the status line's countdown

 private:
  bool turnNow_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool posted_ = false;
};

// A viewer's board of the home city, 30 offers, reaching the exchange
// through the weather proxy.
struct Rig {
  explicit Rig(TBoardOptions options) {
    exchange.Publish(kHome, mcFreight, 30);
    TDeploySettings deploy = exchange.Deploy();
    deploy.ServiceHost = proxy.Addr();
    dm = testsupport::LocalExchange::NewDataModule(dir.Str(), deploy);
    dm->TcpClient().SetCEARUI(1);
    dm->TcpClient().SetDNSCT(1);
    dm->TcpClient().SetConnectTimeout(300);
    if (LoginOnce(*dm, testsupport::LocalExchangeUsers::kViewer,
                  testsupport::LocalExchangeUsers::kViewerPassword)
            .Kind != TLoginOutcome::lkOk)
      return;
    channel = std::make_unique<TClientChannel>(*dm);
    session = std::make_unique<MeteredSession>(*dm);
    board = std::make_unique<TBoard>(*channel, *session, host, options);
    view = std::make_unique<TBoardView>(*board, host);
    host.view = view.get();
    board->StartList(kHome, bcAll);
    board->AwaitStart();
    ok = board->Count() == 30;
  }
  ~Rig() {
    view.reset();
    board.reset();
  }

  // The network goes (connects refused, live connections cut) until the
  // board is offline.
  bool GoOffline() {
    proxy.SetMode(WeatherProxy::Mode::Refuse);
    proxy.CloseAll();
    return host.Run(
        *board, [&] { return board->Offline(); }, 20000);
  }
  double ClientCpu() const { return session->ThreadCpu() + SecondsOf(CLOCK_THREAD_CPUTIME_ID); }

  testsupport::TempDir dir{"bench-board-heal"};
  testsupport::LocalExchange exchange{{"127.0.0.85"}};
  WeatherProxy proxy{exchange.Addr(), exchange.Port(), "127.0.0.86", exchange.Port()};
  std::unique_ptr<TdmMain> dm;
  std::unique_ptr<TClientChannel> channel;
  std::unique_ptr<MeteredSession> session;
  BenchHost host;
  std::unique_ptr<TBoard> board;
  std::unique_ptr<TBoardView> view;
  bool ok = false;
};

void BM_ReturnToMerge(benchmark::State& state) {
  TBoardOptions options;
  options.PollInterval = 200;
  options.RetryFirst = 250;
  options.RetryMax = 1000;
  Rig rig(options);
  if (!rig.ok) return state.SkipWithError("the board did not start");
  TBoard& board = *rig.board;
  const double phase = static_cast<double>(state.range(0)) / 100;
  double worst = 0, sum = 0, n = 0;
  int number = 1000;
  for (auto _ : state) {
    if (!rig.GoOffline()) return state.SkipWithError("the board did not go offline");
    // Waits for a failed try at the longest step, then Phase of it.
    const int failures = rig.host.failures;
    if (!rig.host.Run(
            board, [&] { return rig.host.failures > failures && board.RetryStep() == options.RetryMax; },
            20000))
      return state.SkipWithError("no failed try at the longest step");
    const double step = board.RetryStep();
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(phase * step));
    const std::string offer = "offer " + std::to_string(number);
    rig.exchange.Publish(kHome, mcFreight, 1, number++);
    const auto back = Clock::now();
    rig.proxy.SetMode(WeatherProxy::Mode::Pass);
    if (!rig.host.Run(
            board, [&] { return board.Store()[0].Content() == offer; }, 20000))
      return state.SkipWithError("the offer did not arrive");
    const double seconds = std::chrono::duration<double>(Clock::now() - back).count();
    state.SetIterationTime(seconds);
    const double ratio = seconds * 1000 / step;
    worst = std::max(worst, ratio);
    sum += ratio;
    n += 1;
  }
  state.counters["step_ms"] = options.RetryMax;
  state.counters["ratio_to_step"] = worst;
  state.counters["ratio_mean"] = sum / n;
  state.counters["goal"] = 1.2;
}
BENCHMARK(BM_ReturnToMerge)->Arg(0)->Arg(50)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The idle board's figures per hour, for the outages' ratios.
double gIdleCpuPerHour = 0, gIdleBytesPerHour = 0;

void BM_IdlePollingHour(benchmark::State& state) {
  constexpr int kPolls = 200;
  constexpr double kPollsPerHour = 720;
  TBoardOptions options;
  options.PollInterval = 50;  // 5 s scaled 100x, above the 40 ms delayed ACK
  options.IdleStep = 50;
  options.ReloginInterval = 3000;
  Rig rig(options);
  if (!rig.ok) return state.SkipWithError("the board did not start");
  for (auto _ : state) {
    tcp_info before{}, after{};
    bench::ClientTcpInfo(rig.proxy.Port(), before);
    const uint64_t exchanges = rig.exchange.Server().Stats().Exchanges;
    const double cpu0 = rig.ClientCpu();
    rig.host.Run(
        *rig.board, [&] { return rig.exchange.Server().Stats().Exchanges >= exchanges + kPolls; }, 600000);
    const double cpu = rig.ClientCpu() - cpu0;
    bench::ClientTcpInfo(rig.proxy.Port(), after);
    const double polls = static_cast<double>(rig.exchange.Server().Stats().Exchanges - exchanges);
    const double segments = static_cast<double>((after.tcpi_segs_out - before.tcpi_segs_out) +
                                                (after.tcpi_segs_in - before.tcpi_segs_in));
    const double payload = static_cast<double>((after.tcpi_bytes_acked - before.tcpi_bytes_acked) +
                                               (after.tcpi_bytes_received - before.tcpi_bytes_received));
    gIdleCpuPerHour = cpu / polls * kPollsPerHour * 1e3;
    gIdleBytesPerHour = (segments * kHeader + payload) / polls * kPollsPerHour;
    state.counters["polls_per_hour"] = kPollsPerHour;
    state.counters["cpu_ms_per_hour"] = gIdleCpuPerHour;
    state.counters["bytes_per_hour"] = gIdleBytesPerHour;
  }
}
BENCHMARK(BM_IdlePollingHour)->Iterations(1)->Unit(benchmark::kSecond);

void BM_OutageHour(benchmark::State& state) {
  constexpr double kScale = 400;
  const bool blackhole = state.range(0) == 1;
  // The board's clock runs 400 times faster; its steps and the countdown
  // are the program's, its idle sleeps and the limits of the network (real
  // time) are scaled by hand.
  TBoardOptions options;
  options.Tick = [] {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    return static_cast<uint32_t>(static_cast<uint64_t>(ms) * static_cast<uint64_t>(kScale));
  };
  options.IdleStep = static_cast<uint32_t>(TBoardOptions().IdleStep / kScale);
  Rig rig(options);
  if (!rig.ok) return state.SkipWithError("the board did not start");
  if (!rig.GoOffline()) return state.SkipWithError("the board did not go offline");
  if (blackhole) {
    // The server now accepts and never answers (its response limit of
    // 30 s scaled too).
    rig.dm->TcpClient().SetResponseTimeout(static_cast<uint32_t>(30000 / kScale));
    rig.proxy.SetMode(WeatherProxy::Mode::Blackhole);
  }
  for (auto _ : state) {
    const int connects = rig.session->connects;
    const int ticks = rig.host.ticks;
    const double cpu0 = rig.ClientCpu();
    const double thread0 = rig.session->ThreadCpu();
    const auto hour = std::chrono::duration<double>(3600 / kScale);
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(hour);
    rig.host.Run(
        *rig.board, [&] { return Clock::now() >= end; }, 3600 * 1000, true, kScale);
    const double cpu = rig.ClientCpu() - cpu0;
    const double tries = rig.session->connects - connects;
    // A blackholed connection: what the proxy counted, its closing FIN and
    // the client's ACK of it.
    const double bytes = blackhole
                             ? (static_cast<double>(rig.proxy.BlackholedSegments()) + 2 * tries) * kHeader +
                                   static_cast<double>(rig.proxy.BlackholedBytes())
                             : tries * kRefusedConnect;
    state.counters["tries_per_hour"] = tries;
    state.counters["thread_cpu_ms_per_hour"] = (rig.session->ThreadCpu() - thread0) * 1e3;
    state.counters["text_updates_per_hour"] = rig.host.ticks - ticks;
    state.counters["cpu_ms_per_hour"] = cpu * 1e3;
    state.counters["bytes_per_hour"] = bytes;
    if (gIdleCpuPerHour > 0) state.counters["vs_idle_cpu"] = cpu * 1e3 / gIdleCpuPerHour;
    if (gIdleBytesPerHour > 0) state.counters["vs_idle_bytes"] = bytes / gIdleBytesPerHour;
    state.counters["goal"] = 1;
  }
}
BENCHMARK(BM_OutageHour)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  bench::RatioOptions options;
  options.title = "The board's return after the network's, as a multiple of the step then due (same run):";
  options.yardsticksOf = [](const std::string&) { return std::vector<std::string>{}; };
  return bench::RunWithRatios(argc, argv, options);
}
