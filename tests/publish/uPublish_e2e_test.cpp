// Publishing and searching against the local exchange: an accepted offer
// reaches a second client's board with its next poll, the interval holds
// the next offer back, the exchange's refusal, an answer lost after the
// exchange took the offer, and a search that survives a fail-over to the
// other server of a two-address farm.
#include <gtest/gtest.h>

#include "app/uLogin.h"
#include "board/uBoardExchange.h"
#include "board/uSearchQuery.h"
#include "publish/uPublish.h"
#include "tests/support/LocalExchange.h"
#include "tests/support/TempDir.h"

using testsupport::LocalExchange;
using testsupport::TempDir;
using U = testsupport::LocalExchangeUsers;

namespace {

constexpr int32_t kCity = 40000;

// One client: a data module with its own settings folder, logged in.
struct Client {
  Client(const LocalExchange& exchange, const char* user, const char* password)
      : Client(exchange.Deploy(), user, password) {}
  Client(TDeploySettings deploy, const char* user, const char* password) {
    dm = LocalExchange::NewDataModule(dir.Str(), std::move(deploy));
    const TLoginOutcome outcome = LoginOnce(*dm, user, password);
    EXPECT_EQ(outcome.Kind, TLoginOutcome::lkOk) << outcome.Message;
  }
  TSession Session() const { return *dm->Session(); }
  TPublisher Publisher() { return TPublisher(dm->Channel(), dm->Config(), dm->LastPublishTick); }

  TempDir dir;
  std::unique_ptr<TdmMain> dm;
};

TOffer Offer(const std::string& utf8) {
  return MakeOffer(mcFreight, kCity, kCity, 0, utf8, "0349-1");
}

TEST(PublishE2E, AnAcceptedOfferIsOnAnotherClientsBoardWithItsNextPoll) {
  LocalExchange exchange({"127.0.0.88"});
  exchange.Publish(kCity, mcFreight, 12);
  Client reader(exchange, U::kViewer, U::kViewerPassword);
  TBoardExchange board(reader.dm->Channel());
  const TBoardPage first = board.FetchNew(kCity, bcAll, 0, 0);
  ASSERT_EQ(first.Total, 12);

  Client writer(exchange, U::kPublisher, U::kPublisherPassword);
  TPublisher publisher = writer.Publisher();
  const TPublishResult r = publisher.Publish(Offer("朔州有煤炭, 求车"), writer.Session());
  ASSERT_TRUE(r.Accepted);
  EXPECT_EQ(r.Message, "发布成功");

  const TBoardPage next = board.FetchNew(kCity, bcAll, first.Total, first.Items.front().Key);
  EXPECT_FALSE(next.Reset);
  EXPECT_EQ(next.Total, 13);
  ASSERT_EQ(next.Items.size(), 1u) << "only what is new";
  EXPECT_EQ(GbkToUtf8(next.Items[0].Content()), "朔州有煤炭, 求车 (WM)");
  EXPECT_EQ(next.Items[0].Category, mcFreight);
}

TEST(PublishE2E, TheIntervalHoldsTheNextOfferBackAndTheExchangeRefusesAnotherClient) {
  LocalExchange exchange({"127.0.0.89"});
  Client a(exchange, U::kViewer, U::kViewerPassword);  // interval 60 s
  TPublisher publisher = a.Publisher();
  ASSERT_TRUE(publisher.IntervalElapsed(a.Session())) << "the tick count itself passes the interval";
  ASSERT_TRUE(publisher.Publish(Offer("天津有货, 求车"), a.Session()).Accepted);
  EXPECT_FALSE(publisher.IntervalElapsed(a.Session())) << "发布间隔时间未到，请过一会再发布";
  EXPECT_EQ(a.dm->Config().Value().UploadCount, 1);
  EXPECT_EQ(a.dm->Config().Value().LastUploadDate, LocalExchange::ServerDay());

  // The same account on a second device knows nothing of the first offer;
  // the exchange refuses it.
  Client b(exchange, U::kViewer, U::kViewerPassword);
  TPublisher second = b.Publisher();
  ASSERT_TRUE(second.IntervalElapsed(b.Session()));
  const TPublishResult refused = second.Publish(Offer("天津有货, 求车"), b.Session());
  EXPECT_FALSE(refused.Accepted);
  EXPECT_EQ(refused.Message, "发布被拒绝");
  EXPECT_EQ(b.dm->LastPublishTick.load(), 0u);
  EXPECT_EQ(b.dm->Config().Value().UploadCount, 0);
}

// The exchange takes an offer and the connection breaks before its answer
// arrives: the user is told the outcome is unknown, and the same offer
// published again is found on its board and not sent a second time. A
// publish that reaches no server at all stays a plain failure.
TEST(PublishE2E, ALostAnswerIsToldAsUnknownAndTheSameOfferIsNotPublishedTwice) {
  LocalExchange exchange({"127.0.0.84"});
  Client writer(exchange, U::kPublisher, U::kPublisherPassword);  // no interval
  TPublisher publisher = writer.Publisher();
  std::vector<std::string> steps;
  TComposed composed;
  composed.FromCity = kCity;
  composed.PutCity = kCity;
  composed.FreightText = Utf8ToGbk("朔州有煤炭, 求车");
  composed.Tel = "0349-1";
  TPublishCommand::THooks hooks;
  hooks.Compose = [&](TComposed& c) {
    c = composed;
    return true;
  };
  hooks.PauseRefresh = [&] { steps.push_back("pause"); };
  hooks.ResumeRefresh = [&] { steps.push_back("resume"); };
  hooks.Message = [&](const std::string& m) { steps.push_back(m); };
  TPublishCommand command(publisher, hooks);
  auto run = [&] { return command.Run([&] { return writer.Session(); }); };
  const int64_t before = exchange.Store().OfferCount();

  // The answer is cut: the exchange has the offer, the client cannot know.
  exchange.Server().ApplyFaultSwitches("close-after=0");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(exchange.Store().OfferCount(), before + 1);
  EXPECT_EQ(writer.dm->Config().Value().UploadCount, 0);

  // Published again once the network is back: found on the board.
  exchange.Server().ApplyFaultSwitches("none");
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(exchange.Store().OfferCount(), before + 1) << "no second copy on the board";
  EXPECT_EQ(writer.dm->Config().Value().UploadCount, 1);
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "pause", "网络中断，不能确定信息是否已发布。请稍后在信息板上查看。", "resume", "pause",
                       "信息板上已有这条信息（网络中断前已发布成功），这次不再重复发布。", "resume"}));

  // Nothing reaches the exchange (the held connection is gone, no new one
  // is taken): a failure, and the refresh goes on.
  steps.clear();
  exchange.Server().ApplyFaultSwitches("refuse");
  {
    auto lock = writer.dm->TcpClient().LockExchange();
    writer.dm->TcpClient().Handler()->Disconnect();
  }
  composed.FreightText = Utf8ToGbk("朔州有焦炭, 求车");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(steps, (std::vector<std::string>{"pause", "网络错误，发布失败", "resume"}));
  EXPECT_EQ(exchange.Store().OfferCount(), before + 1);
}

TEST(SearchE2E, ASearchIsSetUpAgainOnTheOtherServerAfterAFailOver) {
  LocalExchange exchange({"127.0.0.85", "127.0.0.86"});
  for (int i = 0; i < 30; ++i) exchange.Publish(kCity, i % 2 ? mcFreight : mcVehicle, 1, i);
  TDeploySettings deploy = exchange.Deploy();
  deploy.ServerList = "127.0.0.86";
  Client client(deploy, U::kViewer, U::kViewerPassword);
  std::string first;
  {
    auto lock = client.dm->TcpClient().LockExchange();
    first = client.dm->TcpClient().Handler()->Current();
  }

  // "offer 1" ... "offer 9" and "offer 1x": 11 offers with a 1, both kinds.
  TSearchExchange search(client.dm->Channel());
  ASSERT_TRUE(search.Set(MakeSearchQuery(kCity, bcAll, {}, {"offer 1", "offer 9"})));
  const TBoardPage page = search.FetchNew(0);
  ASSERT_EQ(page.Total, 12);

  // The connected server cuts its next answer after its first byte (an
  // answer begun is never asked for again) and takes no more clients.
  TExchangeFaults faults;
  faults.CloseAfterBytes = 1;
  faults.Refuse = true;
  exchange.Server().SetFaults(first, faults);
  EXPECT_THROW(search.FetchNew(page.Total), Exception);

  // The next poll reaches the other server, which never saw the search.
  const TBoardPage after = search.FetchNew(page.Total);
  {
    auto lock = client.dm->TcpClient().LockExchange();
    EXPECT_NE(client.dm->TcpClient().Handler()->Current(), first);
  }
  EXPECT_FALSE(after.Reset) << "the board keeps its result";
  EXPECT_EQ(after.Total, 12);
  EXPECT_EQ(search.Restores(), 1);
  const TBoardPage older = search.FetchOld(2, 2);
  EXPECT_EQ(older.Items.size(), 2u);
  EXPECT_EQ(GbkToUtf8(older.Items[1].Content()), "offer 1");
}

}  // namespace
