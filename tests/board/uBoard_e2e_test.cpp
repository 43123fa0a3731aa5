// The board against the local exchange started in-process, on the data
// module's own session: the home city's board after a login, older pages
// as the painter asks for them, an offer published elsewhere arriving with
// the next poll, and the quiet fail-over when the server in use dies; and
// behind the weather proxy: a pause that cuts a stalled poll short, and a
// list start against an address that drops connection attempts, which
// leaves the owner thread free and ends with the connect's failure.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/uDM.h"
#include "app/uLogin.h"
#include "app/uSession.h"
#include "board/uBoard.h"
#include "tests/board/BoardTestSupport.h"
#include "tests/support/LocalExchange.h"
#include "tests/support/TempDir.h"
#include "tests/support/WeatherProxy.h"

using boardtest::TestHost;
using testsupport::LocalExchange;
using testsupport::TempDir;
using testsupport::WeatherProxy;
using Clock = std::chrono::steady_clock;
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
  ~BoardE2E() override {
    view_.reset();
    board_.reset();
  }

  // A data module whose client is pointed at Deploy.
  void UseDeploy(const TDeploySettings& deploy) {
    session_.reset();
    channel_.reset();
    dm_ = LocalExchange::NewDataModule(dir_.Str(), deploy);
    dm_->TcpClient().SetResponseTimeout(3000);
    channel_ = std::make_unique<TClientChannel>(*dm_);
    session_ = std::make_unique<TDmBoardSession>(*dm_);
  }

  static TBoardOptions ShortPoll() {
    TBoardOptions options;
    options.PollInterval = 300;  // a shorter poll, the same cycle
    return options;
  }

  void Start(TBoardOptions options = ShortPoll()) {
    ASSERT_EQ(LoginOnce(*dm_, U::kViewer, U::kViewerPassword).Kind, TLoginOutcome::lkOk);
    ASSERT_EQ(dm_->Session()->HomeCity, kHome);
    board_ = std::make_unique<TBoard>(*channel_, *session_, host_, options);
    view_ = std::make_unique<TBoardView>(*board_, host_);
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
  std::unique_ptr<TBoardView> view_;
};

TEST_F(BoardE2E, HomeBoardFillsOlderPagesFollowAndNewOffersArrive) {
  Start();
  TBoard& board = *board_;
  EXPECT_EQ(view_->Prompt(), "天津 总数35当前1") << "the home city's name and total";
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
  EXPECT_EQ(view_->Prompt(), "天津 总数37当前1");  // no message on the way
  EXPECT_EQ(host_.failures, 0);
  EXPECT_FALSE(board.RefreshPaused());
}

// The client reaches the exchange through the weather proxy (on the
// exchange's port of another loopback address).
class BoardWeather : public BoardE2E {
 protected:
  BoardWeather()
      : BoardE2E({"127.0.0.77"}), proxy_(exchange_.Addr(), exchange_.Port(), "127.0.0.78", exchange_.Port()) {
    TDeploySettings deploy = exchange_.Deploy();
    deploy.ServiceHost = proxy_.Addr();
    UseDeploy(deploy);
    // Without a cut, a pause would wait for this.
    dm_->TcpClient().SetResponseTimeout(8000);
    // The one server is not kept out after its failed connect.
    dm_->TcpClient().SetCEARUI(1);
    dm_->TcpClient().SetDNSCT(1);
  }
  static TBoardOptions Options() {
    TBoardOptions options = ShortPoll();
    options.PollInterval = 200;
    options.PauseGrace = 300;
    options.EventStep = 5;
    return options;
  }

  WeatherProxy proxy_;
};

TEST_F(BoardWeather, APauseCutsAStalledPollShort) {
  Start(Options());
  TBoard& board = *board_;
  ASSERT_EQ(board.Count(), 35);
  proxy_.SetMode(WeatherProxy::Mode::Stall);
  // A poll goes out within 200 ms and stalls.
  const auto polled = Clock::now() + std::chrono::milliseconds(600);
  host_.Pump(board, [&] { return Clock::now() > polled; });
  ASSERT_EQ(host_.failures, 0);

  const auto begin = Clock::now();
  board.PauseRefresh();
  const auto took = Clock::now() - begin;
  EXPECT_LT(took, std::chrono::milliseconds(300 + 1500)) << "the pause waited for the stalled poll";
  EXPECT_GT(host_.turns, 0) << "the owner's events turned while it waited";
  EXPECT_TRUE(board.RefreshPaused());

  // Fair weather again: the board goes on, the cut poll was no failure.
  proxy_.SetMode(WeatherProxy::Mode::Pass);
  board.ResumeRefresh();
  exchange_.Publish(kHome, mcFreight, 1, 300);
  ASSERT_TRUE(host_.Pump(
      board, [&] { return board.Total() == 36; }, 8000));
  EXPECT_EQ(Offer(0), "offer 300");
  EXPECT_EQ(host_.failures, 0);
  EXPECT_FALSE(board.RefreshPaused());
}

TEST_F(BoardWeather, AListStartAgainstADroppingAddressLeavesTheOwnerFree) {
  Start(Options());
  TBoard& board = *board_;
  ASSERT_EQ(board.Count(), 35);
  // The connection is gone, and the address now drops connection attempts;
  // 1.5 s later nothing listens there any more (the connect then fails).
  board.PauseRefresh();
  session_->Disconnect();
  proxy_.SetMode(WeatherProxy::Mode::Drop);
  proxy_.Schedule({{1500, WeatherProxy::Mode::Refuse}});

  const auto begin = Clock::now();
  board.StartList(40197, bcAll);
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(500)) << "StartList waited for the connect";
  EXPECT_EQ(view_->Prompt(), kBoardQueryingText);
  // The owner goes on: it runs its loop, navigates the board it shows.
  auto last = Clock::now();
  Clock::duration longest{};
  int turns = 0;
  const bool ended = host_.Pump(
      board,
      [&] {
        const auto now = Clock::now();
        longest = std::max(longest, now - last);
        last = now;
        ++turns;
        view_->RowDown();
        return !board.Starting();
      },
      15000);
  ASSERT_TRUE(ended);
  EXPECT_GT(turns, 50);
  EXPECT_LT(longest, std::chrono::milliseconds(500));
  // The connect's own failure is the status, the old list stays.
  EXPECT_NE(view_->Prompt(), kBoardQueryingText);
  EXPECT_FALSE(view_->Prompt().empty());
  EXPECT_TRUE(board.RefreshPaused());
  EXPECT_EQ(board.BoardCity(), kHome);
  EXPECT_EQ(board.Count(), 35);

  // Fair weather: the next start works.
  proxy_.SetMode(WeatherProxy::Mode::Pass);
  board.StartList(40197, bcAll);
  board.AwaitStart();
  EXPECT_EQ(board.BoardCity(), 40197) << view_->Prompt();
  EXPECT_FALSE(board.RefreshPaused());
}

// The board heals by itself: outages of each kind, the return scheduled on
// the proxy, and no call from the test after it.
class BoardHeals : public BoardWeather {
 protected:
  static TBoardOptions Healing() {
    TBoardOptions options = Options();
    options.RetryFirst = 200;  // 5 s in the program
    options.RetryMax = 800;    // 120 s
    options.FailuresToPause = 2;
    return options;
  }
  // The proxy goes bad as Mode, its connections cut, until the board is
  // offline; it passes again OutageMs later, by its own schedule. Returns
  // when it will.
  Clock::time_point Outage(WeatherProxy::Mode mode, int outageMs) {
    proxy_.SetMode(mode);
    proxy_.CloseAll();
    EXPECT_TRUE(host_.Pump(
        *board_, [&] { return board_->Offline(); }, 8000));
    const auto back = Clock::now() + std::chrono::milliseconds(outageMs);
    proxy_.Schedule({{outageMs, WeatherProxy::Mode::Pass}});
    return back;
  }
};

TEST_F(BoardHeals, AfterAnOutageTheBoardShowsWhatArrivedWithinOneStepOfTheReturn) {
  const struct {
    const char* name;
    WeatherProxy::Mode mode;
    int boundMs;  // how long one try may take in this weather
  } cases[] = {
      {"refused", WeatherProxy::Mode::Refuse, 0},
      {"dropped (the connect bound)", WeatherProxy::Mode::Drop, 300},
      {"accepted, never answered (the response limit)", WeatherProxy::Mode::Blackhole, 600},
  };
  Start(Healing());
  TBoard& board = *board_;
  ASSERT_EQ(board.Count(), 35);
  dm_->TcpClient().SetConnectTimeout(300);
  dm_->TcpClient().SetResponseTimeout(600);
  int published = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.offline.clear();
    const auto back = Outage(c.mode, 1500);
    ASSERT_TRUE(board.Offline());
    EXPECT_TRUE(view_->Prompt().starts_with("网络中断，")) << view_->Prompt();
    const std::string offer = "offer " + std::to_string(400 + published);
    exchange_.Publish(kHome, mcFreight, 1, 400 + published);
    ++published;
    // The return is the proxy's own; the board is only pumped. A try cut
    // off by the outage ends first (within this weather's bound); the step
    // then due is at most RetryMax.
    ASSERT_TRUE(host_.Pump(
        board, [&] { return board.Count() > 0 && board.Store()[0].Content() == offer; }, 10000));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back);
    EXPECT_LE(took.count(), Healing().RetryMax + c.boundMs + 400) << "after the return";
    EXPECT_FALSE(board.Offline());
    EXPECT_FALSE(board.RefreshPaused());
    EXPECT_EQ(board.Total(), 35 + published);
    EXPECT_EQ(view_->Prompt(), "天津 总数" + std::to_string(35 + published) + "当前1");
    EXPECT_EQ(host_.offline, (std::vector<bool>{true, false}));
    EXPECT_EQ(board.Store()[published].Content(), "offer 34") << "the rest in place";
  }
}

TEST_F(BoardHeals, ASearchBoardComesBackAsTheSameSearch) {
  Start(Healing());
  TBoard& board = *board_;
  const std::string keys = "offer 9\r\n";  // offer 9, 90-99, 900...
  board.StartSearch({kHome, bcAll, keys, ""});
  board.AwaitStart();
  ASSERT_TRUE(board.SearchMode());
  ASSERT_EQ(board.Total(), 1) << view_->Prompt();
  const auto setUps = [&] {
    const auto log = exchange_.Log();
    return std::count_if(log.begin(), log.end(),
                         [](const std::string& l) { return l.find("search set") != std::string::npos; });
  };
  const auto before = setUps();

  const auto back = Outage(WeatherProxy::Mode::Refuse, 1000);
  ASSERT_TRUE(board.Offline());
  exchange_.Publish(kHome, mcFreight, 1, 800);  // not found by the search
  exchange_.Publish(kHome, mcFreight, 1, 900);
  ASSERT_TRUE(host_.Pump(
      board, [&] { return board.Total() == 2; }, 6000))
      << view_->Prompt();
  EXPECT_GT(Clock::now(), back);
  EXPECT_TRUE(board.SearchMode());
  EXPECT_EQ(board.Query().AllKeys, keys);
  EXPECT_EQ(board.Store()[0].Content(), "offer 900");
  EXPECT_EQ(board.Store()[1].Content(), "offer 9");
  EXPECT_EQ(view_->Prompt(), "天津 找到2当前1");
  EXPECT_EQ(setUps(), before + 1) << "the search set up again on the new connection";
  EXPECT_FALSE(board.Offline());
}

TEST_F(BoardWeather, ClosingWhileAStartConnectsDoesNotWaitForTheConnect) {
  Start(Options());
  board_->PauseRefresh();
  session_->Disconnect();
  proxy_.SetMode(WeatherProxy::Mode::Drop);
  board_->StartList(40197, bcAll);
  const auto connecting = Clock::now() + std::chrono::milliseconds(200);
  host_.Pump(*board_, [&] { return Clock::now() > connecting; });
  ASSERT_TRUE(board_->Starting());
  const auto begin = Clock::now();
  view_.reset();
  board_.reset();
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(1000));
}

}  // namespace
