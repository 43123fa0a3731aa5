// The message-server client behind a misbehaving network (the weather
// proxy): what each kind of bad weather does to one exchange, and cutting an
// exchange or a connect short from another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/support/LoopbackPeers.h"
#include "tests/support/WeatherProxy.h"
#include "zrbase/ZRClasses.h"
#include "zrnet/ZRTCPMSClient.h"

using testsupport::TcpPeerConnection;
using testsupport::TcpTestServer;
using testsupport::WeatherProxy;
using Mode = WeatherProxy::Mode;
using Clock = std::chrono::steady_clock;

namespace {

class Client : public TZRCustomTCPMSSyncClient {
 public:
  ~Client() override { Close(); }
};

// A server that answers each two-byte request with "abcdef".
void AnswerPairs(TcpPeerConnection& c) {
  while (c.ReceiveExactly(2, 10000).size() == 2) {
    if (!c.Send("abcdef")) return;
  }
}

TMSResponseReader ReadSix(std::string& out) {
  return [&out](TStream& s) {
    out.assign(6, '\0');
    s.ReadBuffer(out.data(), 6);
  };
}

struct Rig {
  TcpTestServer server{AnswerPairs, "127.0.0.41"};
  WeatherProxy proxy{server.Addr(), server.Port(), "127.0.0.42"};
  Client client;
  Rig() {
    client.SetHost(proxy.Addr());
    client.SetPort(proxy.Port());
    client.SetResponseTimeout(300);
    client.Open();
  }
  std::string Exchange() {
    std::string got;
    client.ExchangeFrame("Q1", ReadSix(got));
    return got;
  }
};

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

}  // namespace

TEST(MSWeather, EachKindOfWeatherFailsTheExchangeAndFairWeatherHealsIt) {
  struct Case {
    const char* name;
    Mode mode;
    size_t cutAfter;
  };
  const Case cases[] = {
      {"refused", Mode::Refuse, 0},
      {"accepted and never answered", Mode::Blackhole, 0},
      {"stalled", Mode::Stall, 0},
      {"answer cut after 3 bytes", Mode::Cut, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig;
    EXPECT_EQ(rig.Exchange(), "abcdef");
    // The weather meets a new connection.
    rig.client.Handler()->Disconnect();
    rig.proxy.SetMode(k.mode, k.cutAfter);
    const auto start = Clock::now();
    EXPECT_THROW(rig.Exchange(), Exception);
    EXPECT_LT(MsSince(start), 3000);
    EXPECT_FALSE(rig.client.Handler()->HandleAllocated());
    rig.proxy.SetMode(Mode::Pass);
    // A fresh selection state: this test is about the exchange, not the
    // order that a failed connect gives the servers.
    rig.client.Open();
    EXPECT_EQ(rig.Exchange(), "abcdef");
  }
}

TEST(MSWeather, CutEndsAStalledExchangeAtOnceAndTheServerStaysEligible) {
  Rig rig;
  rig.client.SetResponseTimeout(30000);
  EXPECT_EQ(rig.Exchange(), "abcdef");
  rig.proxy.SetMode(Mode::Stall);
  const auto start = Clock::now();
  auto running = std::async(std::launch::async, [&] { return rig.Exchange(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  rig.client.CutExchange();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_THROW(running.get(), EZRExchangeCut);
  EXPECT_LT(MsSince(start), 2000);
  {
    auto lock = rig.client.LockExchange();
    EXPECT_FALSE(rig.client.Handler()->HandleAllocated());
    EXPECT_TRUE(rig.client.Handler()->Failed().empty());
  }
  rig.proxy.SetMode(Mode::Pass);
  EXPECT_EQ(rig.Exchange(), "abcdef");  // a new connection; the cut left nothing behind
}

TEST(MSWeather, CutEndsAConnectThatHangs) {
  Rig rig;
  rig.proxy.SetMode(Mode::Drop);
  const auto start = Clock::now();
  auto running = std::async(std::launch::async, [&] { return rig.Exchange(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  rig.client.CutExchange();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_THROW(running.get(), EZRExchangeCut);
  EXPECT_LT(MsSince(start), 2000);
  auto lock = rig.client.LockExchange();
  EXPECT_TRUE(rig.client.Handler()->Failed().empty());  // a cut says nothing about the server
}

TEST(MSWeather, ACutWithNoExchangeRunningLeavesTheConnectionAlone) {
  Rig rig;
  EXPECT_EQ(rig.Exchange(), "abcdef");
  rig.client.CutExchange();
  EXPECT_EQ(rig.Exchange(), "abcdef");
  EXPECT_EQ(rig.proxy.Accepted(), 1);
}

TEST(MSWeather, ScheduledWeatherChangesOnTime) {
  Rig rig;
  rig.proxy.Schedule({{0, Mode::Refuse, 0}, {300, Mode::Pass, 0}});
  // Wait until the first step has been applied.
  for (int i = 0; i < 100 && rig.proxy.GetMode() != Mode::Refuse; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_THROW(rig.Exchange(), Exception);
  for (int i = 0; i < 200 && rig.proxy.GetMode() != Mode::Pass; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  rig.client.Open();  // forget the failure
  EXPECT_EQ(rig.Exchange(), "abcdef");
}

TEST(MSWeather, AConnectThatHangsIsAFailedAttemptWithinTheConnectBound) {
  Rig rig;
  rig.client.SetConnectTimeout(200);
  rig.proxy.SetMode(Mode::Drop);
  const auto start = Clock::now();
  auto running = std::async(std::launch::async, [&] { return rig.Exchange(); });
  if (running.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    rig.client.CutExchange();  // no bound: end it, the checks below fail
  }
  try {
    running.get();
    ADD_FAILURE() << "connected through a proxy that drops attempts";
  } catch (const Exception& e) {
    EXPECT_EQ(e.MessageUtf8(), "网络错误，无可用服务器");
  }
  EXPECT_GE(MsSince(start), 190);
  EXPECT_LT(MsSince(start), 2000);
  {
    auto lock = rig.client.LockExchange();
    ASSERT_EQ(rig.client.Handler()->Failed().size(), 1u);
    EXPECT_EQ(rig.client.Handler()->Failed()[0].Addr, rig.proxy.Addr());
  }
  // Back again: the server that failed is tried at once, as the only one.
  rig.proxy.SetMode(Mode::Pass);
  EXPECT_EQ(rig.Exchange(), "abcdef");
}
