// The session's connection against the local exchange when the exchange
// closes connections as a real server does: one that sent nothing within its
// first-request limit, one that sat idle between requests. The user reads a
// box for a while, then the next request must still succeed; a request that
// changes data must not go out twice.
#include <gtest/gtest.h>

#include "app/uDM.h"
#include "app/uLogin.h"
#include "tests/support/LocalExchange.h"
#include "tests/support/TempDir.h"

using testsupport::LocalExchange;
using testsupport::LocalExchangeLimits;
using testsupport::TempDir;
using U = testsupport::LocalExchangeUsers;

namespace {

constexpr int32_t kCity = 40333;

// An exchange that closes a silent new connection after 150 ms and an idle
// one after 250 ms, and a data module pointed at it.
class ClosingExchange : public ::testing::Test {
 protected:
  explicit ClosingExchange(const char* addr = "127.0.0.151")
      : exchange_({addr}, {}, LocalExchangeLimits{150, 250}), dm_(exchange_.NewDataModule(dir_.Str())) {}

  // Until the exchange has closed every connection the client holds.
  void WaitUntilTheExchangeClosedIt() {
    ASSERT_TRUE(exchange_.WaitOpenConnections(1, 2000));
    ASSERT_TRUE(exchange_.WaitOpenConnections(0, 3000));
  }
  void LogIn(const char* user, const char* password) {
    const TLoginOutcome outcome = LoginOnce(*dm_, user, password);
    ASSERT_EQ(outcome.Kind, TLoginOutcome::lkOk) << outcome.Message << " " << outcome.Detail;
  }
  int32_t BoardTotal() {
    TMPGetNew02Request page;
    page.Kind = 1;
    page.Region = kCity;
    TMPGetNew02Response response;
    dm_->Channel().Exchange(page, response);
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

}  // namespace
