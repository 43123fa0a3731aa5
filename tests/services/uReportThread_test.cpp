// The usage report: its fields against the table, the byte-cutting rule, the
// schedule on the wrapping counter, and the thread against a local exchange
// (a report recorded, a refusing port backed off, a silent one cut short at
// shutdown).
#include "services/uReportThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "app/uLogin.h"
#include "tests/support/LocalExchange.h"
#include "tests/support/LoopbackPeers.h"
#include "tests/support/WeatherProxy.h"
#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
bool WaitUntil(F cond, int timeoutMs = 5000) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (Clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(UsageReport, CutsTextsWithoutSplittingADoubleByteCharacter) {
  const std::string hi(2, '\xB0');  // one double-byte character, both bytes above 0xA0
  struct Case {
    const char* what;
    std::string text;
    size_t n;
    size_t keep;
  } cases[] = {
      {"short", "abc", 40, 3},
      {"exactly N", std::string(40, 'a'), 40, 40},
      {"41 ASCII", std::string(41, 'a'), 40, 40},
      {"41 bytes, the 40th the first half of a character", std::string(39, 'a') + hi, 40, 39},
      {"41 bytes, even count above 0xA0 in the first 40", hi + std::string(39, 'a'), 40, 40},
      {"a byte of exactly 0xA0 does not count", std::string(39, 'a') + "\xA0" + "b", 40, 40},
      {"20 characters and one more byte",
       [&] {
         std::string s;
         for (int i = 0; i < 20; ++i) s += hi;
         return s + "x";
       }(),
       40, 40},
      {"terminal of 33 bytes with an odd count", std::string(31, 't') + hi, 32, 31},
      {"empty", "", 32, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CutToBytes(c.text, c.n), c.text.substr(0, c.keep));
  }
}

TEST(UsageReport, FillsEveryFieldAsTheTableSays) {
  TReportScreen screen{320, 240, 16};
  TOsVersion os{TOsVersion::kLinuxPlatform, 6, 1, 42};
  TReportSource s;
  s.ClientBuild = 4700;
  s.FirstRun = 45000;
  s.RunCount = 17;
  s.UploadCount = 3;
  s.CityViewHitCount = "40333:5";
  s.EchoA = 11;
  s.EchoB = 22;
  s.Region = 45105;
  s.UserName = std::string(39, 'u') + "\xB0\xB0";
  s.Terminal = "wmqpt-linux";
  s.ListCity = 40333;
  // Both ticks before the counter's wrap, "now" after it.
  s.StartTick = 0xFFFFFFFFu - 4999;      // 5 s before the wrap
  s.ListStartTick = 0xFFFFFFFFu - 1999;  // 2 s before the wrap
  const uint32_t now = 11000;            // 11 s after the wrap
  const TMPUserReport02Request r = MakeUsageReport(screen, os, s, now);
  EXPECT_EQ(r.Screen, 320 * (1 << 20) + 240 * (1 << 8) + 16);
  EXPECT_EQ(r.OsPlatform, TOsVersion::kLinuxPlatform);
  EXPECT_EQ(r.OsMajor, 6);
  EXPECT_EQ(r.OsMinor, 1);
  EXPECT_EQ(r.OsBuild, 42);
  EXPECT_EQ(r.Platform, "WinCE||40333:5");
  EXPECT_EQ(r.Reserved, 0);
  EXPECT_EQ(r.ClientBuild, 4700);
  EXPECT_EQ(r.FirstRun, 45000);
  EXPECT_EQ(r.RunCount, 17);
  EXPECT_EQ(r.EchoA, 11);
  EXPECT_EQ(r.UserName, std::string(39, 'u'));
  EXPECT_EQ(r.Terminal, "wmqpt-linux");
  EXPECT_EQ(r.Region, 45105);
  EXPECT_EQ(r.EchoB, 22);
  EXPECT_EQ(r.Uptime, 16);
  EXPECT_EQ(r.ListRegion, 40333);
  EXPECT_EQ(r.ListAge, 13);
  EXPECT_EQ(r.Note, "");
  EXPECT_EQ(r.NoteAge, 0);
  EXPECT_EQ(r.UploadCount, 3);
  EXPECT_EQ(r.Reserved2, 0);
  EXPECT_EQ(r.Text, "");
  EXPECT_EQ(MakeUsageReport({800, 480, 32}, os, s, now).Screen, 800 * (1 << 20) + 480 * (1 << 8) + 32);
}

TEST(UsageReport, OsNumbersComeFromTheKernelRelease) {
  struct Case {
    const char* release;
    int32_t major, minor, build;
  } cases[] = {
      {"6.1.0-13-amd64", 6, 1, 0},
      {"5.15.133.1-microsoft-standard-WSL2", 5, 15, 133},
      {"4.9", 4, 9, 0},
      {"", 0, 0, 0},
      {"x.1", 0, 0, 0},
      {"99999999999.2.3", 0, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    const TOsVersion v = ParseKernelRelease(c.release);
    EXPECT_EQ(v.Platform, TOsVersion::kLinuxPlatform);
    EXPECT_EQ(v.Major, c.major);
    EXPECT_EQ(v.Minor, c.minor);
    EXPECT_EQ(v.Build, c.build);
  }
}

TEST(ReportSchedule, APeriodAfterStartAndSuccessBackingOffAfterFailuresAcrossTheWrap) {
  const uint32_t start = 0xFFFFFFFFu - 60000;  // the wrap falls inside the first period
  TReportSchedule s(start, 180000);
  EXPECT_FALSE(s.Due(start));
  EXPECT_FALSE(s.Due(start + 179999));
  EXPECT_TRUE(s.Due(start + 180000));
  EXPECT_EQ(s.UntilDue(start), 180000u);
  EXPECT_EQ(s.UntilDue(start + 179999), 1u);
  EXPECT_EQ(s.UntilDue(start + 180000), 0u);
  // Failures: retries after 100, 200, 400 ... ms, never more than the period.
  uint32_t t = start + 180000;
  uint32_t expected = 100;
  for (int i = 0; i < 15; ++i) {
    s.Failed(t);
    EXPECT_EQ(s.RetryMs(), expected);
    EXPECT_FALSE(s.Due(t + expected - 1));
    EXPECT_TRUE(s.Due(t + expected));
    EXPECT_EQ(s.UntilDue(t + 1), expected - 1);
    EXPECT_EQ(s.UntilDue(t + expected), 0u);
    t += expected;
    expected = std::min<uint32_t>(expected * 2, 180000);
  }
  EXPECT_EQ(s.RetryMs(), 180000u);
  // A success: the next report one period later, the back-off forgotten.
  s.Succeeded(t);
  EXPECT_EQ(s.RetryMs(), 0u);
  EXPECT_FALSE(s.Due(t + 179999));
  EXPECT_TRUE(s.Due(t + 180000));
  EXPECT_EQ(s.UntilDue(t + 100), 179900u);
}

// ------------------------------------------------------------ the thread

// A logged-in session on a local exchange, and a fake counter that runs
// with the real one plus an offset the test moves.
struct ThreadFixture {
  explicit ThreadFixture(std::vector<std::string> farm) : exchange(std::move(farm)) {}
  // ReportPort: where the reports go when not the exchange's own port.
  void LogIn(std::optional<uint16_t> reportPort = std::nullopt, uint32_t connectTimeoutMs = 5000) {
    TDeploySettings deploy = exchange.Deploy();
    if (reportPort) deploy.ReportPort = *reportPort;
    deploy.ConnectTimeoutMs = connectTimeoutMs;
    dm = testsupport::LocalExchange::NewDataModule(dir.Str(), deploy);
    const TLoginOutcome o = LoginOnce(*dm, testsupport::LocalExchangeUsers::kViewer,
                                      testsupport::LocalExchangeUsers::kViewerPassword);
    ASSERT_EQ(o.Kind, TLoginOutcome::lkOk) << o.Detail;
  }
  TReportThread::TOptions Options() {
    TReportThread::TOptions o;
    o.Screen = {320, 240, 16};
    o.PeriodMs = 180000;
    o.PollMs = 5;
    o.Tick = [this] {
      const uint32_t now = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     Clock::now().time_since_epoch())
                                                     .count()) +
                           offset.load();
      ++ticks;  // counted once read, so that a clock moved after Started() moves later reads only
      return now;
    };
    return o;
  }
  // The thread reads the counter first of all, for the start of its first
  // period: moving the clock before that would move the start with it.
  bool Started() {
    return WaitUntil([this] { return ticks.load() > 0; });
  }
  testsupport::TempDir dir;
  testsupport::LocalExchange exchange;
  std::unique_ptr<TdmMain> dm;
  std::atomic<uint32_t> offset{0xFFFFFFFFu - 100000};  // near the wrap
  std::atomic<int> ticks{0};                           // reads of the counter
};

TEST(ReportThread, ReportsOnePeriodAfterTheStartAndAfterEachReport) {
  ThreadFixture f({"127.0.0.62"});
  f.LogIn();
  f.dm->ListCity = 40333;
  auto thread = std::make_unique<TReportThread>(*f.dm, f.Options());
  ASSERT_TRUE(f.Started());
  f.offset += 170000;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(f.exchange.Store().UsageReports().size(), 0u);
  f.offset += 10000;  // the period has passed (across the wrap)
  ASSERT_TRUE(WaitUntil([&] { return f.exchange.Store().UsageReports().size() == 1; }));
  // The next period starts when the thread has the answer, a little after
  // the exchange stored the report.
  ASSERT_TRUE(WaitUntil([&] { return thread->Reports() == 1; }));
  f.offset += 170000;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(f.exchange.Store().UsageReports().size(), 1u);
  f.offset += 10000;
  ASSERT_TRUE(WaitUntil([&] { return f.exchange.Store().UsageReports().size() == 2; }));
  thread.reset();
  EXPECT_EQ(f.exchange.Server().Stats().Reports, 2u);
  // UsageReports() hands out a copy: keep it alive while its fields are read.
  const std::vector<TExchangeUsageReport> reports = f.exchange.Store().UsageReports();
  const TMPUserReport02Request& r = reports.back().report;
  EXPECT_EQ(r.UserName, testsupport::LocalExchangeUsers::kViewer);
  EXPECT_EQ(r.Region, testsupport::LocalExchangeUsers::kViewerRegion);
  EXPECT_EQ(r.ClientBuild, f.dm->BuildNumber());
  EXPECT_EQ(r.Terminal, LoginTerminalText());
  EXPECT_EQ(r.ListRegion, 40333);
  EXPECT_EQ(r.Screen, 320 * (1 << 20) + 240 * (1 << 8) + 16);
  EXPECT_TRUE(r.Platform.starts_with("WinCE||"));
}

TEST(ReportThread, ARefusingPortIsRetriedWithAGrowingPause) {
  ThreadFixture f({"127.0.0.63"});
  testsupport::RefusedTcpPort refused("127.0.0.63");
  f.LogIn(refused.Port());
  if (::testing::Test::HasFatalFailure()) return;
  auto thread = std::make_unique<TReportThread>(*f.dm, f.Options());
  ASSERT_TRUE(f.Started());
  f.offset += 180000;
  // Attempts at about 0, 100, 300, 700 and 1500 ms: five in 1.6 s, where
  // a retry every poll would have made hundreds.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  const uint64_t failures = thread->Failures();
  thread.reset();
  EXPECT_GE(failures, 4u);
  EXPECT_LE(failures, 6u);
}

TEST(ReportThread, ShutdownCutsAReportInProgressShort) {
  ThreadFixture f({"127.0.0.64"});
  testsupport::TcpTestServer silent([](testsupport::TcpPeerConnection& c) { c.StaySilent(); }, "127.0.0.64");
  f.LogIn(silent.Port());
  if (::testing::Test::HasFatalFailure()) return;
  auto thread = std::make_unique<TReportThread>(*f.dm, f.Options());
  ASSERT_TRUE(f.Started());
  f.offset += 180000;
  ASSERT_TRUE(WaitUntil([&] { return silent.Accepted() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the report waits for its answer
  const auto start = Clock::now();
  thread.reset();  // the read would wait 30 s
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST(ReportThread, AReportPortThatDropsConnectsCostsTheConnectBoundAndShutdownStaysQuick) {
  ThreadFixture f({"127.0.0.65"});
  testsupport::WeatherProxy dropping("127.0.0.65", 1, "127.0.0.65");
  dropping.SetMode(testsupport::WeatherProxy::Mode::Drop);
  f.LogIn(dropping.Port(), 300);
  if (::testing::Test::HasFatalFailure()) return;
  auto thread = std::make_unique<TReportThread>(*f.dm, f.Options());
  ASSERT_TRUE(f.Started());
  f.offset += 180000;
  // Without a bound the connect waits for the system (two minutes).
  ASSERT_TRUE(WaitUntil([&] { return thread->Failures() >= 1; }));
  const auto start = Clock::now();
  thread.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST(ReportThread, ANewConnectionOpenedForTheReportIsLoggedIn) {
  ThreadFixture f({"127.0.0.65"});
  f.LogIn();
  // The session's connection is gone (a failed exchange closed it).
  {
    auto lock = f.dm->TcpClient().LockExchange();
    f.dm->TcpClient().Handler()->Disconnect();
  }
  auto thread = std::make_unique<TReportThread>(*f.dm, f.Options());
  ASSERT_TRUE(f.Started());
  f.offset += 180000;
  ASSERT_TRUE(WaitUntil([&] { return f.exchange.Store().UsageReports().size() == 1; }));
  thread.reset();
  // The connection the report opened got the session's log-in again. The
  // exchange logs a request after its answer has gone out, so the line of
  // the second log-in may follow the report's arrival by a little.
  const auto logins = [&] {
    size_t n = 0;
    for (const std::string& line : f.exchange.Log())
      if (line.find("TMPLogin03Request") != std::string::npos) ++n;
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return logins() >= 2; }));
  EXPECT_EQ(logins(), 2u);
}

}  // namespace
