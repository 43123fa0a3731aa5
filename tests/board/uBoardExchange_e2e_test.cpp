// The board exchanges against the local exchange started in-process: the
// newest page and older pages of a city's list, the category filter, what a
// known total and newest key ask for, the server's reset, and the
// connection preamble.
#include <gtest/gtest.h>

#include "app/uDM.h"
#include "app/uLogin.h"
#include "board/uBoardExchange.h"
#include "app/uSession.h"
#include "tests/support/LocalExchange.h"
#include "tests/support/TempDir.h"

using testsupport::LocalExchange;
using testsupport::TempDir;
using U = testsupport::LocalExchangeUsers;

namespace {

class BoardE2E : public ::testing::Test {
 protected:
  static constexpr int32_t kCity = 40000;

  BoardE2E() : exchange_({"127.0.0.52"}), dm_(exchange_.NewDataModule(dir_.Str())) {
    // 25 freight offers, then 3 vehicle offers: "offer 0" is the oldest.
    exchange_.Publish(kCity, mcFreight, 25, 0);
    exchange_.Publish(kCity, mcVehicle, 3, 25);
  }

  void LogIn() { ASSERT_EQ(LoginOnce(*dm_, U::kViewer, U::kViewerPassword).Kind, TLoginOutcome::lkOk); }
  TBoardExchange Exchange() { return TBoardExchange(dm_->Channel()); }

  static std::vector<std::string> Contents(const TBoardPage& page) {
    std::vector<std::string> out;
    for (const TMyMsgItem& m : page.Items) out.push_back(m.Content());
    return out;
  }
  static std::vector<std::string> Offers(int from, int downTo) {
    std::vector<std::string> out;
    for (int i = from; i >= downTo; --i) out.push_back("offer " + std::to_string(i));
    return out;
  }

  TempDir dir_;
  LocalExchange exchange_;
  std::unique_ptr<TdmMain> dm_;
};

TEST_F(BoardE2E, NewestPageThenOlderPagesReadTheWholeList) {
  LogIn();
  TBoardExchange exchange = Exchange();
  TBoardPager pager(exchange);
  TBoardPage page = pager.Start(kCity, bcAll);
  EXPECT_FALSE(page.Reset);
  EXPECT_EQ(page.Total, 28);
  EXPECT_EQ(Contents(page), Offers(27, 8));  // the newest 20, newest first
  EXPECT_EQ(pager.NewestKey(), page.Items[0].Key);
  for (const TMyMsgItem& m : page.Items) {
    EXPECT_EQ(m.Location, kCity);
    EXPECT_EQ(m.LoadState, lsLoaded);
  }

  page = pager.Older();
  EXPECT_EQ(Contents(page), Offers(7, 0));
  EXPECT_FALSE(pager.HasOlder());
}

TEST_F(BoardE2E, CategoryFilter) {
  LogIn();
  TBoardExchange exchange = Exchange();
  const struct {
    int32_t category;
    int32_t total;
    std::string newest;
  } cases[] = {{bcAll, 28, "offer 27"}, {bcVehicle, 3, "offer 27"}, {bcFreight, 25, "offer 24"}};
  for (const auto& c : cases) {
    const TBoardPage page = exchange.FetchNew(kCity, c.category, 0, 0);
    EXPECT_EQ(page.Total, c.total) << c.category;
    ASSERT_FALSE(page.Items.empty());
    EXPECT_EQ(page.Items[0].Content(), c.newest);
    if (c.category == bcAll) continue;
    for (const TMyMsgItem& m : page.Items) EXPECT_EQ(m.Category, c.category);
  }
  // Older pages of ten from a position.
  const TBoardPage old = exchange.FetchOld(kCity, bcFreight, 15, 10);
  EXPECT_EQ(Contents(old), Offers(14, 5));
}

TEST_F(BoardE2E, KnownTotalAndNewestKeyAskOnlyForWhatIsNew) {
  LogIn();
  TBoardExchange exchange = Exchange();
  const TBoardPage first = exchange.FetchNew(kCity, bcAll, 0, 0);
  exchange_.Publish(kCity, mcFreight, 2, 100);

  const TBoardPage next = exchange.FetchNew(kCity, bcAll, first.Total, first.Items[0].Key);
  EXPECT_FALSE(next.Reset);
  EXPECT_EQ(next.Total, 30);
  EXPECT_EQ(Contents(next), (std::vector<std::string>{"offer 101", "offer 100"}));

  // A newest key that is not at the known total: the board's view is stale.
  const TBoardPage stale = exchange.FetchNew(kCity, bcAll, first.Total, first.Items[1].Key);
  EXPECT_TRUE(stale.Reset);
  EXPECT_EQ(stale.Total, 30);
  // Positions the list does not have.
  EXPECT_TRUE(exchange.FetchOld(kCity, bcAll, 31, 10).Reset);
}

TEST_F(BoardE2E, ANewConnectionLogsInAgainBeforeThePage) {
  LogIn();
  {
    auto lock = dm_->TcpClient().LockExchange();
    dm_->TcpClient().Handler()->Disconnect();
  }
  TBoardExchange exchange = Exchange();
  const TBoardPage page = exchange.FetchNew(kCity, bcAll, 0, 0);
  EXPECT_FALSE(page.Reset);
  EXPECT_EQ(page.Total, 28);
}

TEST_F(BoardE2E, WithoutASessionThePageIsAbandoned) {
  TBoardExchange exchange = Exchange();
  EXPECT_THROW(exchange.FetchNew(kCity, bcAll, 0, 0), ELoginRequired);
  EXPECT_EQ(exchange_.Server().Stats().Exchanges, 0u);
}

}  // namespace
