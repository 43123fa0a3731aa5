// Opening a message: the telephone codes and the request they cause, the
// answer replacing Tel and Publisher, the refresh pause on every path, the
// change of state and the reload it asks for, the publisher's details with their
// membership texts, the view counters and the view's texts. The server is
// an in-memory channel that records what it is sent.
#include "board/uViewLogic.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "app/uDM.h"
#include "app/uLogin.h"
#include "app/uSession.h"
#include "protocol/uMsgEnvelope.h"
#include "tests/board/ViewFakes.h"
#include "zrbase/ZRStream.h"
#include "zrbase/ZRSysUtils.h"

namespace {

using namespace viewfakes;

// Each test starts from a fresh channel, board and settings. The user name is set to "demo"
// because the tests use it as the publisher that counts as the user's own and as the text whose
// check value goes out in requests.
class ViewLogic : public ::testing::Test {
 protected:
  ViewLogic() {
    config.Update([&](TSettings& s) { s.Username = "demo"; });
  }
  // Builds a view over the fixture's fakes, with the board passed for both of its board
  // parameters. Login is the relogin prompt: tests that make the channel demand a login pass a
  // lambda whose result declines or accepts it.
  TMsgView View(std::function<bool()> login = {}) {
    return TMsgView(channel, board, board, config, TMPSharedTexts{}, login);
  }

  FakeChannel channel;
  FakeBoard board;
  TConfig config;
};

// Each case gives a stored telephone text, whether opening it must send a request, and the text
// GetTel must return. Only "$2" and "$3" as whole texts, and any other "$" code, are answered
// locally. An empty text, "$1" with or without a suffix, and plain numbers all ask the server.
TEST_F(ViewLogic, TelephoneCodes) {
  struct {
    const char* name;
    std::string tel;
    bool asks;
    std::string expected;  // UTF-8
  } cases[] = {
      {"$2: not for this level, no request", "$2", false, std::string(kTelLevelText)},
      {"$3: allowance used up, no request", "$3", false, std::string(kTelLimitText)},
      {"another code is shown as it is", "$9", false, "$9"},
      {"$3 is a whole text: more after it is another code", "$3 ", false, "$3 "},
      {"$1 asks the server", "$1", true, "0755-12345678"},
      {"$1 with more after it asks the server too", "$1 0755****", true, "0755-12345678"},
      {"an empty text asks the server", "", true, "0755-12345678"},
      {"a number asks the server too", "13912345678", true, "0755-12345678"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The slot, selection, packets and answer are reset on every pass, so a publisher or telephone
    // stored by one case cannot leak into the next.
    board.Slots = {Loaded(7, c.tel, "pub")};
    board.Sel = 0;
    board.TotalCount = 1;
    channel.Packets.clear();
    channel.Answer = [](const TMPRequest&, TMsgBase& r) { TelAnswer(r, "0755-12345678", "publisher2"); };
    std::string publisher = "pub";
    auto view = View();
    // GetTel returns GBK, so it is converted before comparing. Publisher is an in/out argument,
    // replaced by the answer's publisher only when a request went out.
    EXPECT_EQ(GbkToUtf8(view.GetTel(publisher)), c.expected);
    EXPECT_EQ(channel.Packets.size(), c.asks ? 1u : 0u);
    EXPECT_EQ(publisher, c.asks ? "publisher2" : "pub");
    // Every path, with or without a request, must leave refresh pauses and resumes balanced.
    EXPECT_EQ(board.Pauses, board.Resumes);
  }
}

// Worked example: five slots with keys 100 to 104 out of 120 messages and the selection at 3.
// Position is 120 - 3 = 117 and Key is the selected slot's key, 100 + 3 = 103.
TEST_F(ViewLogic, PositionAndListFieldsOfTheTelephoneRequest) {
  for (int i = 0; i < 5; ++i) board.Slots.push_back(Loaded(100 + i, "$1", "p"));
  board.TotalCount = 120;
  board.Sel = 3;
  channel.Answer = [](const TMPRequest&, TMsgBase& r) { TelAnswer(r, "1", "p"); };
  std::string publisher;
  View().GetTel(publisher);
  auto list = Decode<TMPGetMsgItemTel01Request>(channel.Packets.at(0));
  EXPECT_EQ(channel.Packets[0].substr(0, 3), "\x3E\x29\x01");
  EXPECT_EQ(list.Region, 40192);
  EXPECT_EQ(list.Position, 117);
  EXPECT_EQ(list.Key, 103);
  EXPECT_EQ(list.Kind, 20004);
  EXPECT_TRUE(list.Flag);

  // Each call appends its own packet, so the second request is read from index 1. Position and Key
  // stay the same, while the list fields drop to zero or false.
  board.List = false;  // a search result: no city, category or flag
  View().GetTel(publisher);
  auto search = Decode<TMPGetMsgItemTel01Request>(channel.Packets.at(1));
  EXPECT_EQ(search.Region, 0);
  EXPECT_EQ(search.Position, 117);
  EXPECT_EQ(search.Key, 103);
  EXPECT_EQ(search.Kind, 0);
  EXPECT_FALSE(search.Flag);
}

// OpenSelected stores the server's telephone and publisher back into the selected slot. It also
// returns what it shows, so the slot and the shown message must agree.
TEST_F(ViewLogic, OpeningStoresTheAnswerInTheSlot) {
  board.Slots = {Loaded(1, "$1", "someone"), Loaded(2, "$2", "other")};
  board.TotalCount = 2;
  // The server names the user as the publisher: the message becomes one's own.
  channel.Answer = [](const TMPRequest&, TMsgBase& r) {
    TelAnswer(r, Utf8ToGbk("电话 13912345678"), "demo");
  };
  auto view = View();
  const auto shown = view.OpenSelected();
  ASSERT_TRUE(shown);
  EXPECT_EQ(GbkToUtf8(board.Slots[0].Tel()), "电话 13912345678");
  EXPECT_EQ(board.Slots[0].Publisher(), "demo");
  EXPECT_EQ(shown->Tel(), board.Slots[0].Tel());
  EXPECT_TRUE(view.IsOwnMessage(*shown));
  // The slot remembers that the user opened this number (a kept board keeps it).
  EXPECT_TRUE(board.Slots[0].TelOpened);
  EXPECT_FALSE(board.Slots[1].TelOpened);

  // "$2" opens at once and the status text replaces the code on the row.
  board.Sel = 1;
  // The "$2" open sends nothing and does not pause. The single packet, pause and resume are still
  // the ones from the first open.
  ASSERT_TRUE(view.OpenSelected());
  EXPECT_EQ(GbkToUtf8(board.Slots[1].Tel()), kTelLevelText);
  EXPECT_EQ(channel.Packets.size(), 1u);
  EXPECT_EQ(board.Pauses, 1);
  EXPECT_EQ(board.Resumes, 1);
}

// No request and no pause for a deleted slot, a slot that is requested but not yet loaded, or a
// selection at or past the count or below zero.
TEST_F(ViewLogic, NothingOpensWithoutALoadedLiveSlot) {
  board.Slots = {Loaded(1, "$1", "p", msDeleted), Loaded(2, "$1", "p")};
  board.Slots[1].LoadState = lsRequested;
  board.TotalCount = 2;
  for (int32_t sel : {0, 1, 2, -1}) {
    board.Sel = sel;
    EXPECT_FALSE(View().OpenSelected()) << sel;
  }
  EXPECT_TRUE(channel.Packets.empty());
  EXPECT_EQ(board.Pauses, 0);
}

// The channel's exception propagates out of OpenSelected. The slot keeps "$1", and the pause taken
// before the exchange is still resumed.
TEST_F(ViewLogic, AFailedExchangeResumesTheRefreshAndChangesNothing) {
  board.Slots = {Loaded(1, "$1", "p")};
  board.TotalCount = 1;
  channel.Answer = [](const TMPRequest&, TMsgBase&) { throw Exception("网络错误"); };
  EXPECT_THROW(View().OpenSelected(), Exception);
  EXPECT_EQ(board.Slots[0].Tel(), "$1");
  EXPECT_EQ(board.Pauses, 1);
  EXPECT_EQ(board.Resumes, 1);
}

// LoginRequiredTimes makes the channel demand a login that many times before it answers.
TEST_F(ViewLogic, ReloginOrNot) {
  board.Slots = {Loaded(1, "$1", "p")};
  board.TotalCount = 1;
  channel.Answer = [](const TMPRequest&, TMsgBase& r) { TelAnswer(r, "88888888", "p"); };
  // Declined: an empty telephone text, the view still opens.
  channel.LoginRequiredTimes = 1;
  int dialogs = 0;
  auto declined = View([&] {
    ++dialogs;
    return false;
  });
  // When the login is declined, the prompt is shown once and nothing is sent. The telephone is
  // blanked in both the shown message and the slot, and TelOpened stays false.
  auto shown = declined.OpenSelected();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->Tel(), "");
  EXPECT_EQ(board.Slots[0].Tel(), "");
  EXPECT_FALSE(board.Slots[0].TelOpened);
  EXPECT_EQ(dialogs, 1);
  EXPECT_TRUE(channel.Packets.empty());

  // Logged in again: the request goes out once.
  board.Slots[0].SetTel("$1");
  channel.LoginRequiredTimes = 1;
  auto accepted = View([] { return true; });
  EXPECT_EQ(accepted.OpenSelected()->Tel(), "88888888");
  EXPECT_EQ(channel.Packets.size(), 1u);
  EXPECT_EQ(board.Pauses, board.Resumes);
}

// ChangeState sends the key, category, location, publisher, its check text and the new state. On
// success it queues the key for a reload and leaves the slot's own state untouched.
TEST_F(ViewLogic, ChangeStateSendsTheDigestAndQueuesTheReload) {
  board.Slots = {Loaded(1, "1", "p"), Loaded(99, "1", "demo")};
  board.Sel = 1;
  channel.Answer = [](const TMPRequest&, TMsgBase& r) { dynamic_cast<TMPChgMIS01Response&>(r).Result = 0; };
  auto view = View();
  EXPECT_EQ(view.ChangeState(99, mcFreight, 40192, "demo", nsDeleted), 0);
  auto sent = Decode<TMPChgMIS01Request>(channel.Packets.at(0));
  EXPECT_EQ(channel.Packets[0].substr(0, 3), "\x3E\x2C\x01");
  EXPECT_EQ(sent.Key, 99);
  EXPECT_EQ(sent.Category, mcFreight);
  EXPECT_EQ(sent.Location, 40192);
  EXPECT_EQ(sent.Publisher, "demo");
  EXPECT_EQ(sent.Check, MPCheckText("demo"));
  EXPECT_EQ(sent.NewState, 47);
  EXPECT_EQ(board.Reloaded, std::vector<int64_t>{99});
  // The slot itself waits for its reload.
  EXPECT_EQ(board.Slots[1].State, msOpen);

  // A refusal is passed back; declining the login sends nothing.
  channel.Answer = [](const TMPRequest&, TMsgBase& r) { dynamic_cast<TMPChgMIS01Response&>(r).Result = -1; };
  // A refusal's result is returned as it is, and a declined login returns no result at all. Across
  // the three calls, two reloads end up queued.
  EXPECT_EQ(view.ChangeState(99, mcFreight, 40192, "demo", nsClosed), -1);
  channel.LoginRequiredTimes = 1;
  EXPECT_EQ(View([] { return false; }).ChangeState(99, mcFreight, 40192, "demo", nsClosed), std::nullopt);
  EXPECT_EQ(board.Reloaded.size(), 2u);
  EXPECT_EQ(board.Pauses, board.Resumes);
}

// Worked example of the level text: a scope of 1 gives 本地 and 11 gives 全国. Type 2 gives 正式. Type 1
// gives 信用 when the site yields any link and 试用 when it yields none.
TEST_F(ViewLogic, PublisherDetailsAndMembershipTexts) {
  struct {
    const char* name;
    std::string site;
    int32_t type, scope;
    std::string link, level;
  } cases[] = {
      {"vip inside url", "<url><vip>http://x.cn/v</vip></url>", 1, 1, "http://x.cn/v", "本地信用会员"},
      {"plain text is the link", "http://plain.cn", 1, 11, "http://plain.cn", "全国信用会员"},
      {"no membership, regular, nationwide", "", 2, 11, "", "全国正式会员"},
      {"no membership, trial, local", "", 1, 1, "", "本地试用会员"},
      {"url without vip", "<url><web>w</web></url>", 2, 1, "", "本地正式会员"},
      {"malformed xml shows no link", "<url><vip>x</url>", 2, 11, "", "全国正式会员"},
      {"unclosed wrapping is plain text", "<url>abc", 1, 1, "<url>abc", "本地信用会员"},
      {"vip text in GBK", Utf8ToGbk("<url><vip>信用网</vip></url>"), 1, 1, "信用网", "本地信用会员"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMPGetUserInfo01Response r;
    r.Site = c.site;
    r.UserType = c.type;
    r.UserScope = c.scope;
    r.Region = 40192;
    r.Company = Utf8ToGbk("驿途物流");
    r.Tel3 = "13912345678";
    // The user name and company go in as GBK and come out as UTF-8. Region 40192 becomes the
    // province and city text.
    const TPublisherDetails d = PublisherDetails(Utf8ToGbk("张师傅"), r);
    EXPECT_EQ(d.WebSite, c.link);
    EXPECT_EQ(d.Level, c.level);
    EXPECT_EQ(d.UserName, "张师傅");
    EXPECT_EQ(d.Company, "驿途物流");
    EXPECT_EQ(d.Mobile, "13912345678");
    EXPECT_EQ(d.City, "广东广州");
  }

  // The same details, now fetched through the channel. The request carries the name and its check
  // text.
  channel.Answer = [](const TMPRequest&, TMsgBase& r) {
    auto& u = dynamic_cast<TMPGetUserInfo01Response&>(r);
    u.Status = true;
    u.UserType = 2;
    u.UserScope = 11;
  };
  const auto got = View().GetUserInfo("demo");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Level, "全国正式会员");
  auto sent = Decode<TMPGetUserInfo01Request>(channel.Packets.at(0));
  EXPECT_EQ(sent.UserName, "demo");
  EXPECT_EQ(sent.Check, MPCheckText("demo"));
  EXPECT_EQ(board.Pauses, board.Resumes);
}

// ViewHit counts every view. CityViewHitCount holds only the last city viewed, paired with that
// running total: after 40192 and then 40443 it reads "40443:2".
TEST_F(ViewLogic, ViewCounters) {
  auto view = View();
  view.CountView(40192);
  EXPECT_EQ(config.Value().ViewHit, 1);
  EXPECT_EQ(config.Value().CityViewHitCount, "40192:1");
  view.CountView(40443);
  EXPECT_EQ(config.Value().ViewHit, 2);
  EXPECT_EQ(config.Value().CityViewHitCount, "40443:2");
}

TEST(ViewTexts, Table) {
  EXPECT_EQ(LocationAndCategoryText(40192, mcVehicle), "广东广州 车源");
  EXPECT_EQ(LocationAndCategoryText(40192, mcFreight), "广东广州 货源");
  // A category other than vehicle or freight leaves only the location and a trailing space.
  EXPECT_EQ(LocationAndCategoryText(40192, 7), "广东广州 ");
  EXPECT_EQ(StateText(msClosed), "已成交");
  EXPECT_EQ(StateText(msOpen), "");
  // 2026-03-07 09:05:10: date (46 << 9 | 3 << 5 | 7), time (9 << 11 | 5 << 5 | 5).
  const uint32_t packed = ((46u << 9 | 3u << 5 | 7u) << 16) | (9u << 11 | 5u << 5 | 5u);
  // The packed value shows month-day and hour:minute without zero padding, dropping the year and
  // the seconds field.
  EXPECT_EQ(FormatPubTime(packed), "3-7 9:5");
  EXPECT_EQ(UserAndTimeText(Utf8ToGbk("张师傅"), packed), "张师傅 发布于3-7 9:5");
}

}  // namespace
