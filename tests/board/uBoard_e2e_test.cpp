// The board against the local exchange started in-process, on the data
// module's own session: the home city's board after a login, older pages
// as the painter asks for them, an offer published elsewhere arriving with
// the next poll, and the quiet fail-over when the server in use dies.
#include <gtest/gtest.h>

#include "app/uDM.h"
#include "app/uLogin.h"
#include "board/uBoard.h"
#include "app/uSession.h"
#include "tests/board/BoardTestSupport.h"
#include "tests/support/LocalExchange.h"
#include "tests/support/TempDir.h"

using boardtest::TestHost;
using testsupport::LocalExchange;
using testsupport::TempDir;
using U = testsupport::LocalExchangeUsers;

namespace {

constexpr int32_t kHome = 40333;  // the viewer's home city

class BoardE2E : public ::testing::Test {
 protected:
  // Farm: the exchange's addresses; the client knows all of them.
  explicit BoardE2E(std::vector<std::string> farm = {"127.0.0.74"}) : exchange_(farm) {
    TDeploySettings deploy = exchange_.Deploy();
    std::string list;
    for (size_t i = 1; i < farm.size(); ++i) list += (list.empty() ? "" : ",") + farm[i];
    deploy.ServerList = list;
    dm_ = LocalExchange::NewDataModule(dir_.Str(), deploy);
    dm_->TcpClient().SetResponseTimeout(3000);
    channel_ = std::make_unique<TClientChannel>(*dm_);
    session_ = std::make_unique<TDmBoardSession>(*dm_);
    exchange_.Publish(kHome, mcFreight, 35, 0);  // "offer 0" is the oldest
  }
  ~BoardE2E() override { board_.reset(); }

  void Start() {
    ASSERT_EQ(LoginOnce(*dm_, U::kViewer, U::kViewerPassword).Kind, TLoginOutcome::lkOk);
    ASSERT_EQ(dm_->Session()->HomeCity, kHome);
    TBoardOptions options;
    options.PollInterval = 300;  // a shorter poll, the same cycle
    board_ = std::make_unique<TBoard>(*channel_, *session_, host_, options);
    board_->StartList(dm_->Session()->HomeCity, bcAll);
    board_->AwaitStart();
  }
  std::string Offer(int32_t index) { return board_->Store()[index].Content(); }

  TempDir dir_;
  LocalExchange exchange_;
  std::unique_ptr<TdmMain> dm_;
  std::unique_ptr<TClientChannel> channel_;
  std::unique_ptr<TDmBoardSession> session_;
  TestHost host_;
  std::unique_ptr<TBoard> board_;
};

TEST_F(BoardE2E, HomeBoardFillsOlderPagesFollowAndNewOffersArrive) {
  Start();
  TBoard& board = *board_;
  EXPECT_EQ(board.Prompt(), "天津 总数35当前1") << "the home city's name and total";
  EXPECT_EQ(board.Count(), 35);
  EXPECT_EQ(Offer(0), "offer 34");
  EXPECT_EQ(Offer(19), "offer 15");
  EXPECT_EQ(board.Store()[20].LoadState, lsEmpty);
  EXPECT_EQ(dm_->ListCity, kHome);

  // Scrolling: the painter meets slot 20; the thread loads 20-29.
  board.QueueMissing(20);
  ASSERT_TRUE(host_.Pump(board, [&] { return board.Store()[29].LoadState == lsLoaded; }));
  EXPECT_EQ(Offer(20), "offer 14");
  EXPECT_EQ(Offer(29), "offer 5");

  // Published elsewhere: at the top after one poll, the rest in place.
  exchange_.Publish(kHome, mcVehicle, 1, 100);
  ASSERT_TRUE(host_.Pump(board, [&] { return board.Total() == 36; }));
  EXPECT_EQ(Offer(0), "offer 100");
  EXPECT_EQ(Offer(1), "offer 34");
  EXPECT_EQ(Offer(30), "offer 5");
  EXPECT_FALSE(board.RefreshPaused());
}

class BoardFailOver : public BoardE2E {
 protected:
  BoardFailOver() : BoardE2E({"127.0.0.75", "127.0.0.76"}) {}
};

TEST_F(BoardFailOver, TheServerInUseDiesAndTheBoardGoesOnQuietly) {
  Start();
  TBoard& board = *board_;
  ASSERT_EQ(board.Count(), 35);
  const std::string used = session_->ServerAddress();
  ASSERT_FALSE(used.empty());
  // The server in use dies: its connection is cut, new ones are refused.
  TExchangeFaults dead;
  dead.Refuse = true;
  dead.CloseAfterBytes = 0;
  exchange_.Server().SetFaults(used, dead);

  exchange_.Publish(kHome, mcFreight, 2, 200);
  ASSERT_TRUE(host_.Pump(
      board, [&] { return board.Total() == 37; }, 8000));
  EXPECT_NE(session_->ServerAddress(), used);
  EXPECT_EQ(Offer(0), "offer 201");
  EXPECT_EQ(Offer(2), "offer 34");
  EXPECT_EQ(board.Prompt(), "天津 总数37当前1");  // no message on the way
  EXPECT_EQ(host_.failures, 0);
  EXPECT_FALSE(board.RefreshPaused());
}

}  // namespace
