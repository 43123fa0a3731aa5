// The session's connection against the local exchange when the exchange
// closes connections as a real server does (one that sent nothing within its
// first-request limit, one that sat idle between requests) and behind the
// weather proxy (a farm that goes down and comes back, an address that
// drops connection attempts). The user reads a box for a while, then the
// next request must still succeed; a request that changes data must not go
// out twice; no outage locks the user out once it is over; no connect waits
// longer than its bound.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/uDM.h"
#include "app/uLogin.h"
#include "tests/support/LocalExchange.h"
#include "tests/support/TempDir.h"
#include "tests/support/WeatherProxy.h"

using testsupport::LocalExchange;
using testsupport::LocalExchangeLimits;
using testsupport::TempDir;
using testsupport::WeatherProxy;
using U = testsupport::LocalExchangeUsers;
using Mode = WeatherProxy::Mode;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int32_t kCity = 40333;

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TMPGetNew02Request BoardPage() {
  TMPGetNew02Request page;
  page.Kind = 1;
  page.Region = kCity;
  return page;
}

// Runs a board page on Dm's channel on another thread; when it is still
// running after LimitMs it is cut short (so that a client without a bound
// fails the test instead of hanging it). Returns the error text ("" for
// success) and the time taken.
std::pair<std::string, long long> TimedBoardPage(TdmMain& dm, int limitMs) {
  const auto start = Clock::now();
  auto running = std::async(std::launch::async, [&]() -> std::string {
    try {
      TMPGetNew02Response response;
      dm.Channel().Exchange(BoardPage(), response);
      return {};
    } catch (const Exception& e) {
      return e.Silent() ? "(silent) " + e.MessageUtf8() : e.MessageUtf8();
    }
  });
  if (running.wait_for(std::chrono::milliseconds(limitMs)) != std::future_status::ready) {
    dm.TcpClient().CutExchange();
  }
  std::string error = running.get();
  return {error, MsSince(start)};
}

// An exchange that closes a silent new connection after 150 ms and an idle
// one after 250 ms, and a data module pointed at it.
class ClosingExchange : public ::testing::Test {
 protected:
  explicit ClosingExchange(const char* addr = "127.0.0.151")
      : exchange_({addr}, {}, LocalExchangeLimits{150, 250}), dm_(exchange_.NewDataModule(dir_.Str())) {}

  // Until the exchange has closed the one connection the client holds.
  void WaitUntilTheExchangeClosedIt() {
    ASSERT_TRUE(exchange_.WaitOpenConnections(1, 2000));
    ASSERT_TRUE(exchange_.WaitOpenConnections(0, 3000));
  }
  void LogIn(const char* user, const char* password) {
    const TLoginOutcome outcome = LoginOnce(*dm_, user, password);
    ASSERT_EQ(outcome.Kind, TLoginOutcome::lkOk) << outcome.Message << " " << outcome.Detail;
  }
  int32_t BoardTotal() {
    TMPGetNew02Response response;
    dm_->Channel().Exchange(BoardPage(), response);
    return response.Total;
  }

  TempDir dir_;
  LocalExchange exchange_;
  std::unique_ptr<TdmMain> dm_;
};

TEST_F(ClosingExchange, ALoginOnAConnectionTheExchangeClosedWhileTheUserReadSucceedsAtOnce) {
  // A connection opened ahead of the login, as the weekly upgrade check
  // did; the user reads its box past the exchange's first-request limit.
  bool isNew = false;
  dm_->TcpClient().EnsureConnected(isNew);
  ASSERT_TRUE(isNew);
  WaitUntilTheExchangeClosedIt();

  const TLoginOutcome outcome = LoginOnce(*dm_, U::kViewer, U::kViewerPassword);
  EXPECT_EQ(outcome.Kind, TLoginOutcome::lkOk) << outcome.Message << " " << outcome.Detail;
  EXPECT_TRUE(dm_->LoggedIn());
  EXPECT_EQ(exchange_.Server().Stats().Accepted, 2u);
}

TEST_F(ClosingExchange, RequestsSafeToRepeatGoOutAgainAfterAnIdleCloseWithTheSessionLoggedInFirst) {
  LogIn(U::kViewer, U::kViewerPassword);
  const int32_t total = BoardTotal();
  const uint64_t sessionsBefore = exchange_.Server().Stats().Accepted;

  // The first board page after the user read the first day's notice.
  WaitUntilTheExchangeClosedIt();
  EXPECT_EQ(BoardTotal(), total);
  // The search set-up belongs to the connection: set up and read on the new one.
  WaitUntilTheExchangeClosedIt();
  TMPSearchSetParam02Request search;
  search.Kind = 1;
  search.Regions = std::string{static_cast<char>(kCity & 0xFF), static_cast<char>((kCity >> 8) & 0xFF), 0, 0};
  search.AndKeys = "offer";
  TMPSearchSetParam02Response setUp;
  dm_->Channel().Exchange(search, setUp);
  EXPECT_EQ(setUp.Result, 0);
  EXPECT_EQ(exchange_.Server().Stats().Accepted, sessionsBefore + 2);
  EXPECT_TRUE(dm_->LoggedIn());
}

TEST_F(ClosingExchange, APublicationIsNeverSentTwice) {
  LogIn(U::kPublisher, U::kPublisherPassword);
  const int32_t total = BoardTotal();
  WaitUntilTheExchangeClosedIt();

  TMPUpload01Request upload;
  upload.Category = 20004;
  upload.CityFrom = upload.CityPut = upload.CityTo = upload.UserRegion = kCity;
  upload.Content = "offer once";
  upload.Tel = "13800000000";
  upload.UserName = U::kPublisher;
  TMPUpload01Response response;
  try {
    dm_->Channel().Exchange(upload, response);
    ADD_FAILURE() << "nothing raised";
  } catch (const Exception& e) {
    EXPECT_EQ(e.MessageUtf8(), "服务器断开了连接");
  }
  // Nothing was published; the next request opens a new connection.
  EXPECT_EQ(BoardTotal(), total);
}

// A farm of two addresses, each behind a proxy of its own on one port (as a
// farm shares its port), and a signed-in data module that knows both.
class FarmBehindProxies : public ::testing::Test {
 protected:
  FarmBehindProxies()
      : exchange_({"127.0.0.153"}),
        first_(exchange_.Addr(), exchange_.Port(), "127.0.0.154"),
        second_(exchange_.Addr(), exchange_.Port(), "127.0.0.155", first_.Port()) {
    TDeploySettings deploy = exchange_.Deploy();
    deploy.ServiceHost = first_.Addr();
    deploy.ServerList = second_.Addr();
    deploy.MessagePort = first_.Port();
    deploy.ConnectTimeoutMs = 300;
    dm_ = LocalExchange::NewDataModule(dir_.Str(), deploy);
    // Nobody answers the probe on the proxies' addresses: a short wait.
    dm_->TcpClient().SetProbeWindow(100);
  }
  void SetUp() override {
    const TLoginOutcome outcome = LoginOnce(*dm_, U::kViewer, U::kViewerPassword);
    ASSERT_EQ(outcome.Kind, TLoginOutcome::lkOk) << outcome.Message << " " << outcome.Detail;
  }
  void Weather(Mode mode) {
    for (WeatherProxy* p : {&first_, &second_}) {
      p->SetMode(mode);
      p->CloseAll();
    }
  }

  TempDir dir_;
  LocalExchange exchange_;
  WeatherProxy first_, second_;
  std::unique_ptr<TdmMain> dm_;
};

TEST_F(FarmBehindProxies, AfterAnOutageOfTheWholeFarmTheNextRequestSucceedsAtOnce) {
  Weather(Mode::Refuse);
  // Each request during the outage tries both servers, then says so.
  for (int i = 0; i < 2; ++i) {
    auto [error, ms] = TimedBoardPage(*dm_, 5000);
    EXPECT_EQ(error, "网络错误，无可用服务器");
  }
  const int attempts = first_.Accepted() + second_.Accepted();
  Weather(Mode::Pass);
  // Both servers failed moments ago; the first request after the farm is
  // back is answered, logged in again on its new connection.
  auto [error, ms] = TimedBoardPage(*dm_, 5000);
  EXPECT_EQ(error, "");
  EXPECT_LT(ms, 2000);
  EXPECT_EQ(first_.Accepted() + second_.Accepted(), attempts + 1);
  EXPECT_TRUE(dm_->LoggedIn());
}

TEST_F(FarmBehindProxies, AnAddressThatDropsConnectionAttemptsCostsOnlyTheConnectBound) {
  Weather(Mode::Drop);
  // Both addresses hang; each attempt gives up after 300 ms.
  auto [error, ms] = TimedBoardPage(*dm_, 10000);
  EXPECT_EQ(error, "网络错误，无可用服务器");
  EXPECT_GE(ms, 2 * 300 - 50);
  EXPECT_LT(ms, 3000);
  // One of them comes back: the next request finds it at once.
  second_.SetMode(Mode::Pass);
  std::tie(error, ms) = TimedBoardPage(*dm_, 10000);
  EXPECT_EQ(error, "");
  EXPECT_LT(ms, 2000);
}

TEST_F(FarmBehindProxies, AConnectionClosedOnTheWayCostsNoPageAndAChangeOfStateIsNotSentAgain) {
  TMPGetNew02Response page;
  dm_->Channel().Exchange(BoardPage(), page);
  // Every live connection is closed, as a gateway that forgets idle ones.
  Weather(Mode::Pass);
  auto [error, ms] = TimedBoardPage(*dm_, 5000);
  EXPECT_EQ(error, "");
  Weather(Mode::Pass);
  const int connections = first_.Accepted() + second_.Accepted();
  TMPChgMIS01Request change;
  TMPChgMIS01Response changed;
  try {
    dm_->Channel().Exchange(change, changed);
    ADD_FAILURE() << "nothing raised";
  } catch (const Exception& e) {
    EXPECT_EQ(e.MessageUtf8(), "服务器断开了连接");
  }
  EXPECT_EQ(first_.Accepted() + second_.Accepted(), connections);
}

}  // namespace
