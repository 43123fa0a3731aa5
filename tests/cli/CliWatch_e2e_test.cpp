// The watch through outages, in-process against the local exchange behind
// the weather proxy, with the board's steps shortened: an "offline" line
// when the polling fails, an "online" line when a try of its own gets
// through, then every offer that arrived meanwhile once, the oldest first
// (more than one newest page carries); and with --exit-on-failure the old
// end: a "paused" line and exit 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "app/uDM.h"
#include "app/uLogin.h"
#include "cli/CliCommands.h"
#include "cli/CliWatch.h"
#include "protocol/uMsgItem.h"
#include "tests/support/LocalExchange.h"
#include "tests/support/TempDir.h"
#include "tests/support/WeatherProxy.h"

using testsupport::LocalExchange;
using testsupport::TempDir;
using testsupport::WeatherProxy;
using Clock = std::chrono::steady_clock;
using U = testsupport::LocalExchangeUsers;

namespace {

constexpr int32_t kShenzhen = 40197;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class WatchWeather : public ::testing::Test {
 protected:
  WatchWeather()
      : exchange_({"127.0.0.91"}),
        proxy_(exchange_.Addr(), exchange_.Port(), "127.0.0.92", exchange_.Port()) {
    exchange_.Publish(kShenzhen, mcFreight, 3, 0);
    TDeploySettings deploy = exchange_.Deploy();
    deploy.ServiceHost = proxy_.Addr();
    dm_ = LocalExchange::NewDataModule(dir_.Str(), deploy);
    dm_->TcpClient().SetConnectTimeout(300);
    dm_->TcpClient().SetResponseTimeout(2000);
    EXPECT_EQ(LoginOnce(*dm_, U::kViewer, U::kViewerPassword).Kind, TLoginOutcome::lkOk);
    options_.Board.PollInterval = 200;
    options_.Board.FailuresToPause = 2;
    options_.Board.RetryFirst = 200;  // 5 s in the program
    options_.Board.RetryMax = 800;    // 120 s
  }

  // Runs the watch; Step is asked a few times a second with the output so
  // far and stops the watch by returning true (or 20 s pass).
  int Watch(const std::function<bool(const std::string&)>& step) {
    const auto end = Clock::now() + std::chrono::seconds(20);
    return CliWatch(
        *dm_, kShenzhen, bcAll, out_, [&] { return step(out_.str()) || Clock::now() > end; }, options_);
  }

  TempDir dir_;
  LocalExchange exchange_;
  WeatherProxy proxy_;
  std::unique_ptr<TdmMain> dm_;
  TWatchOptions options_;
  std::ostringstream out_;
};

TEST_F(WatchWeather, KeepsWatchingThroughAnOutageAndTellsWhatArrivedOnce) {
  enum { Watching, Out, Back } phase = Watching;
  Clock::time_point back;
  const int code = Watch([&](const std::string& out) {
    switch (phase) {
      case Watching:
        if (!Has(out, R"("content":"offer 2")")) return false;
        proxy_.SetMode(WeatherProxy::Mode::Refuse);
        proxy_.CloseAll();
        phase = Out;
        return false;
      case Out:
        if (!Has(out, R"({"type":"offline")")) return false;
        // More than a newest page carries arrives meanwhile; the network
        // returns by the proxy's schedule.
        exchange_.Publish(kShenzhen, mcFreight, 25, 500);
        back = Clock::now() + std::chrono::milliseconds(1000);
        proxy_.Schedule({{1000, WeatherProxy::Mode::Pass}});
        phase = Back;
        return false;
      case Back:
        return Has(out, R"("content":"offer 524")");
    }
    return true;
  });
  const auto took = Clock::now() - back;
  EXPECT_EQ(code, kCliOk);
  const std::vector<std::string> lines = Lines(out_.str());
  ASSERT_GE(lines.size(), 4u) << out_.str();
  EXPECT_EQ(lines[0], R"({"type":"watch","city":40197,"category":1,"total":3})");
  const auto offline =
      std::find_if(lines.begin(), lines.end(), [](auto& l) { return Has(l, R"("type":"offline")"); });
  ASSERT_NE(offline, lines.end());
  EXPECT_EQ(offline - lines.begin(), 4) << "after the three offers";
  // When the first try is due: within its step of 200 ms.
  const std::string head = R"({"type":"offline","message":"网络中断，1秒后重试","retryIn":)";
  ASSERT_TRUE(offline->starts_with(head)) << *offline;
  const int retryIn = std::stoi(offline->substr(head.size()));
  EXPECT_GT(retryIn, 0);
  EXPECT_LE(retryIn, 200);
  ASSERT_GE(lines.end() - offline, 27) << out_.str();
  EXPECT_EQ(offline[1], R"({"type":"online","total":28})");
  // The 25 offers, each once, the oldest first, and nothing else.
  for (int k = 0; k < 25; ++k) {
    const std::string& line = offline[2 + k];
    EXPECT_TRUE(Has(line, R"("content":"offer )" + std::to_string(500 + k) + "\"")) << k << ": " << line;
    EXPECT_TRUE(Has(line, R"("position":)" + std::to_string(4 + k) + ",")) << line;
  }
  EXPECT_EQ(lines.end() - offline, 27) << out_.str();
  // Within one step of the return (the last step is at most 800 ms), the
  // older page the gap needed included.
  EXPECT_LT(took, std::chrono::milliseconds(800 + 300 + 500));
}

TEST_F(WatchWeather, ExitOnFailureEndsTheWatchAtTheFirstPause) {
  options_.ExitOnFailure = true;
  bool outage = false;
  const auto begin = Clock::now();
  const int code = Watch([&](const std::string& out) {
    if (!outage && Has(out, R"("content":"offer 2")")) {
      proxy_.SetMode(WeatherProxy::Mode::Refuse);
      proxy_.CloseAll();
      outage = true;
    }
    return false;
  });
  EXPECT_EQ(code, kCliNetwork);
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(10));
  const std::vector<std::string> lines = Lines(out_.str());
  ASSERT_EQ(lines.size(), 5u) << out_.str();
  EXPECT_EQ(lines[4], R"({"type":"paused","message":"网络错误，请重新搜索。"})");
}

}  // namespace
