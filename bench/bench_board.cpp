// The board store and the refresh thread's idle polling.
//
//   BM_SetTotalMillion       SetTotal(1,000,000) on an empty board
//   BM_VectorResizeMillion   the yardstick: std::vector<TMyMsgItem>::resize of the same count
//   BM_IdlePolling           720 polls without new offers (an hour at 5 s) against the local
//                            exchange in-process, time scaled 100x (a poll every 50 ms, still
//                            above the 40 ms delayed ACK); counters: wire bytes per poll
//                            including TCP/IP headers (from the client socket's TCP_INFO),
//                            the floor of three segments per poll, their ratio, and the
//                            process CPU per poll (client and server together)
//   BM_IdleWakeups           the thread with nothing to do (it sleeps until the next poll is
//                            due or work is queued, at most IdleStep): process CPU per real
//                            hour of idling; with BM_IdlePolling's CPU per poll x 720 this
//                            gives the client's CPU per real hour
#include <benchmark/benchmark.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "app/uLogin.h"
#include "app/uSession.h"
#include "bench/BenchRatio.h"
#include "bench/BenchSockets.h"
#include "board/uBoard.h"
#include "board/uBoardView.h"
#include "tests/board/BoardTestSupport.h"
#include "tests/support/LocalExchange.h"
#include "tests/support/TempDir.h"

namespace {

class NoChannel : public TSessionChannel {
 public:
  void Exchange(const TMPRequest&, TMsgBase&) override { throw Exception("no peer"); }
};

void BM_SetTotalMillion(benchmark::State& state) {
  NoChannel channel;
  boardtest::FakeSession session;
  boardtest::TestHost host;
  TBoard board(channel, session, host);
  TBoardView view(board, host);  // the status line follows the total, as in the window
  for (auto _ : state) {
    board.SetTotal(1000000);
    benchmark::DoNotOptimize(board.Store()[0]);
    state.PauseTiming();
    board.ClearStore();
    state.ResumeTiming();
  }
  state.counters["bytes_per_empty_slot"] = static_cast<double>(sizeof(TMyMsgItem));
}
BENCHMARK(BM_SetTotalMillion)->Unit(benchmark::kMillisecond);

void BM_VectorResizeMillion(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<TMyMsgItem> v;
    v.resize(1000000);
    benchmark::DoNotOptimize(v.data());
    state.PauseTiming();
    v = {};
    state.ResumeTiming();
  }
}
BENCHMARK(BM_VectorResizeMillion)->Unit(benchmark::kMillisecond);

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_IdlePolling(benchmark::State& state) {
  constexpr int kPolls = 720;
  constexpr double kHeader = 20 + 32;  // IPv4 and TCP with timestamps
  testsupport::TempDir dir("bench-board");
  testsupport::LocalExchange exchange({"127.0.0.81"});
  exchange.Publish(40333, mcFreight, 30);
  auto dm = exchange.NewDataModule(dir.Str());
  if (LoginOnce(*dm, testsupport::LocalExchangeUsers::kViewer,
                testsupport::LocalExchangeUsers::kViewerPassword)
          .Kind != TLoginOutcome::lkOk) {
    state.SkipWithError("login failed");
    return;
  }
  TClientChannel channel(*dm);
  TDmBoardSession session(*dm);
  boardtest::TestHost host;
  TBoardOptions options;
  options.PollInterval = 50;
  options.ReloginInterval = 3000;  // 300 s scaled
  TBoard board(channel, session, host, options);
  TBoardView view(board, host);
  board.StartList(40333, bcAll);
  board.AwaitStart();

  // One request and its empty answer, as the poll sends them.
  TMPGetNew02Request request;
  const double requestBytes = static_cast<double>(MPPacket(request).size());
  const double answerBytes = static_cast<double>(boardtest::ListAnswer(false, 30, "").size());
  const double floor = 3 * kHeader + requestBytes + answerBytes;

  for (auto _ : state) {
    tcp_info before{}, after{};
    bench::ClientTcpInfo(exchange.Port(), before);
    const uint64_t exchangesBefore = exchange.Server().Stats().Exchanges;
    const double cpu0 = ProcessCpuSeconds();
    host.Pump(
        board, [&] { return exchange.Server().Stats().Exchanges >= exchangesBefore + kPolls; }, 600000);
    const double cpu = ProcessCpuSeconds() - cpu0;
    bench::ClientTcpInfo(exchange.Port(), after);
    const double polls = static_cast<double>(exchange.Server().Stats().Exchanges - exchangesBefore);
    const double segments = static_cast<double>((after.tcpi_segs_out - before.tcpi_segs_out) +
                                                (after.tcpi_segs_in - before.tcpi_segs_in));
    const double payload = static_cast<double>((after.tcpi_bytes_acked - before.tcpi_bytes_acked) +
                                               (after.tcpi_bytes_received - before.tcpi_bytes_received));
    const double wire = (segments * kHeader + payload) / polls;
    state.counters["polls"] = polls;
    state.counters["segments_per_poll"] = segments / polls;
    state.counters["wire_bytes_per_poll"] = wire;
    state.counters["floor_bytes_per_poll"] = floor;
    state.counters["wire_vs_floor"] = wire / floor;
    state.counters["cpu_us_per_poll"] = cpu / polls * 1e6;
  }
}
BENCHMARK(BM_IdlePolling)->Iterations(1)->Unit(benchmark::kSecond);

void BM_IdleWakeups(benchmark::State& state) {
  NoChannel channel;
  boardtest::FakeSession session;
  boardtest::TestHost host;
  TBoardOptions options;            // the program's idle step
  options.PollInterval = 1u << 30;  // never due: only the idle wake-ups remain
  TBoard board(channel, session, host, options);
  board.ResumeRefresh();
  for (auto _ : state) {
    constexpr double kSeconds = 3;
    const double cpu0 = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    const double cpu = ProcessCpuSeconds() - cpu0;
    state.counters["cpu_ms_per_hour_idle"] = cpu / kSeconds * 3600 * 1e3;
  }
}
BENCHMARK(BM_IdleWakeups)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  bench::RatioOptions options;
  options.yardsticksOf = [](const std::string& name) {
    return name == "BM_SetTotalMillion" ? std::vector<std::string>{"BM_VectorResizeMillion"}
                                        : std::vector<std::string>{};
  };
  return bench::RunWithRatios(argc, argv, options);
}
