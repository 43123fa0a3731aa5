// Publishing: the composed texts character for character, the destination
// caption, the telephone text, the interval test, the limits of what an
// offer may carry, the request on the wire, the counters, an answer lost
// after the upload went out (unknown, and the same offer looked for on its
// board before it goes again), and the publish command's steps with its
// failures.
#include "publish/uPublish.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/uDM.h"
#include "app/uLogin.h"
#include "protocol/uMsgList.h"
#include "tests/support/RecordingChannel.h"

using testsupport::RecordingChannel;

namespace {

// City codes used by the board and the destination caption; the caption cases show 广州 and 深圳 in
// one province and 长沙 in another.
constexpr int32_t kGuangzhou = 40192, kShenzhen = 40197, kBeijing = 40443, kChangsha = 40176;

// Sets only the departure text, the destination caption and the destination code. Every other
// field keeps its default, so ComposeText leaves it out, as the "广州有货, 求车" case shows.
TOfferFields Fields(std::string from, std::string to, int32_t toCity) {
  TOfferFields f;
  f.From = std::move(from);
  f.To = std::move(to);
  f.ToCity = toCity;
  return f;
}

// With a destination code the route reads "from->to" (plus 方向 for a vehicle offer); with code 0
// only the departure is written. A freight offer puts goods and quantity after 有 and the vehicle
// after 求. A vehicle offer swaps the two. An unset unit is written as 吨, e.g. 钢材 and 20 give
// "有钢材20吨".
TEST(Compose, TextsComeOutCharacterForCharacter) {
  TOfferFields full = Fields("广州", "北京", kBeijing);
  full.Goods = "钢材";
  full.Quantity = "20";
  full.Length = "9.6";
  full.Vehicle = "平板车";
  full.Count = "2";
  full.Extra = "急";
  // Goods 货 and an empty quantity make the vehicle case end its 求 part with a bare 货 and no
  // quantity or unit.
  TOfferFields vehicle = full;
  vehicle.Goods = "货";
  vehicle.Quantity = "";

  TOfferFields spaced = Fields("广州", "北京", kBeijing);
  spaced.Quantity = "   ";  // blanks only: not filled, no unit either
  spaced.Length = " 9.6 ";  // filled, copied as typed
  spaced.Count = "\t3 ";
  // Count and extra are trimmed: "\t3 " gives "车3辆" and the CR LF is dropped. The length " 9.6 "
  // keeps its blanks, giving "求 9.6 米车". The unit 方 never shows, because the quantity counts as
  // unfilled.
  spaced.Extra = " 今天装车\r\n";
  spaced.Unit = "方";

  TOfferFields quantity = Fields("", "", 0);  // the board shows no city
  quantity.Quantity = " 5 ";
  // The unit replaces the default 吨 after the trimmed quantity, giving 5公斤. On a vehicle offer the
  // quantity moves to the 求 side: "求货5公斤".
  quantity.Unit = "公斤";

  const struct {
    int32_t kind;
    TOfferFields fields;
    std::string text;
  } cases[] = {
      {mcFreight, full, "广州->北京 有钢材20吨, 求9.6米平板车2辆, 急"},
      {mcVehicle, vehicle, "广州->北京方向 有9.6米平板车2辆, 求货, 急"},
      {mcFreight, Fields("广州", "到达城市", 0), "广州有货, 求车"},
      {mcVehicle, Fields("广州", "到达城市", 0), "广州有车, 求货"},
      {mcFreight, spaced, "广州->北京 有货, 求 9.6 米车3辆, 今天装车"},
      {mcVehicle, spaced, "广州->北京方向 有 9.6 米车3辆, 求货, 今天装车"},
      {mcFreight, quantity, "有货5公斤, 求车"},
      {mcVehicle, quantity, "有车, 求货5公斤"},
  };
  for (const auto& c : cases) EXPECT_EQ(ComposeText(c.kind, c.fields), c.text);
}

// Only bytes below 33 (control codes and the ASCII space) are cut, and only at both ends. '!' is
// code 33 and stays. Multibyte characters such as the ideographic space are kept whole.
TEST(Compose, TrimmingStopsAtCode33) {
  EXPECT_EQ(TrimBelow33("\x01 \x1F!x!\x20"), "!x!");
  EXPECT_EQ(TrimBelow33(" 　急 "), "　急");  // the ideographic space is no blank here
  // Text made only of such bytes trims to the empty string.
  EXPECT_EQ(TrimBelow33("\t\r\n"), "");
}

// The destination's province is put before the caption only when it differs from the departure's
// province, or when there is no departure. A city whose caption already equals its province name,
// or a destination of 0, leaves the caption as given.
TEST(Compose, DestinationCaptionShowsTheProvinceOfAnotherProvince) {
  const struct {
    int32_t from, to;
    std::string caption, shown;
  } cases[] = {
      {kGuangzhou, kChangsha, "长沙", "湖南长沙"},
      {kGuangzhou, kShenzhen, "深圳", "深圳"},  // same province: unchanged
      {kGuangzhou, kBeijing, "北京", "北京"},   // province and city names equal
      {0, kShenzhen, "深圳", "广东深圳"},       // no departure
      {kGuangzhou, 0, "到达城市", "到达城市"},  // no destination
      {kGuangzhou, 45116, "青岛", "山东青岛"},  // an old code of 青岛
  };
  for (const auto& c : cases) EXPECT_EQ(DestinationCaption(c.from, c.to, c.caption), c.shown) << c.shown;
}

// Limits are counted in characters, not bytes. kMaxExtraChars copies of the three-byte 急 still
// pass, while one more ASCII character fails.
TEST(Compose, FieldsAtTheirLimits) {
  TOfferFields f;
  f.Quantity = std::string(kMaxSmallFieldChars, '9');
  f.Extra = "";
  for (int i = 0; i < kMaxExtraChars; ++i) f.Extra += "急";
  EXPECT_NO_THROW(CheckOfferFields(f));
  // Starts from the accepted fields and overwrites one member through a pointer-to-member. Each
  // throwing case therefore differs from a valid offer in that single field.
  const auto over = [](TOfferFields g, std::string TOfferFields::*field, std::string text) {
    g.*field = std::move(text);
    EXPECT_THROW(CheckOfferFields(g), EOfferText);
  };
  over(f, &TOfferFields::Quantity, std::string(kMaxSmallFieldChars + 1, '9'));
  // Nine ASCII digits exceed the length field's limit, and nine Chinese characters exceed the
  // count's: width per character does not matter.
  over(f, &TOfferFields::Length, "123456789");
  over(f, &TOfferFields::Count, "一二三四五六七八九");
  over(f, &TOfferFields::Extra, f.Extra + "x");
}

// Tel1 always leads. The chosen second telephone, mobile and company follow in that order, joined
// by "; ". An empty Tel2 is skipped even when chosen. The default choice adds nothing beyond Tel1.
TEST(Telephone, ChosenValuesInTheirOrder) {
  TSession s;
  s.Tel1 = "020-1";
  s.Tel2 = "020-2";
  s.Mobile = "139";
  s.Company = Utf8ToGbk("货运公司");
  TSession noSecond = s;
  noSecond.Tel2 = "";
  const struct {
    const TSession& session;
    TTelChoice choice;
    std::string tel;
  } cases[] = {
      {s, {}, "020-1"},
      {s, {true, true, true}, "020-1; 020-2; 139; " + Utf8ToGbk("货运公司")},
      {s, {false, true, false}, "020-1; 139"},
      {noSecond, {true, false, true}, "020-1; " + Utf8ToGbk("货运公司")},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildTelephoneText(c.session, c.choice), c.tel);
}

// Publishing is allowed only when now minus last, taken modulo 2^32, is strictly greater than the
// interval. E.g. 0x100 - 0xFFFFFF00 wraps to 0x200 = 512 ms, which passes 511 but not 512. A last
// tick of 0 is not special: 5000 - 0 does not exceed 5000.
TEST(Interval, StrictlyMoreThanTheIntervalSinceTheLastOffer) {
  const struct {
    uint32_t now, last;
    int32_t interval;
    bool allowed;
  } cases[] = {
      {5000, 0, 5000, false},  // no offer yet: the tick count itself is compared
      {5001, 0, 5000, true},
      {100000, 95000, 5000, false},
      {100001, 95000, 5000, true},
      {95000, 95000, 0, false},
      {95000, 95000, -1, true},               // a negative interval is sign-extended
      {0xFFFFFFFFu, 0, 0x7FFFFFFF, true},     // no 32-bit overflow
      {0x00000100u, 0xFFFFFF00u, 511, true},  // the counter wrapped: 512 ms passed
      {0x00000100u, 0xFFFFFF00u, 512, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PublishIntervalElapsed(c.now, c.last, c.interval), c.allowed) << c.now << " " << c.last;
}

TEST(Offer, RefusedBeforeSendingWhenTheRequestCannotCarryIt) {
  const TOffer ok = MakeOffer(mcFreight, 1, 2, 3, "广州有货", "t");
  EXPECT_EQ(ok.Text, Utf8ToGbk("广州有货"));
  EXPECT_THROW(MakeOffer(mcFreight, 1, 2, 3, "广州有货\xF0\x9F\x9A\x9A", "t"), EOfferText);  // never "?"
  // The text limit leaves room for kPublishMark, which is appended to the content before sending.
  // Text of kMaxOfferTextBytes minus the mark's size is the longest accepted. The emoji case shows
  // that a character GBK cannot hold throws rather than being replaced.
  const std::string atLimit(kMaxOfferTextBytes - kPublishMark.size(), 'x');
  EXPECT_NO_THROW(MakeOffer(mcFreight, 1, 2, 3, atLimit, "t"));
  EXPECT_THROW(MakeOffer(mcFreight, 1, 2, 3, atLimit + "x", "t"), EOfferText);
  EXPECT_NO_THROW(MakeOffer(mcFreight, 1, 2, 3, "x", std::string(kMaxOfferTelBytes, '1')));
  EXPECT_THROW(MakeOffer(mcFreight, 1, 2, 3, "x", std::string(kMaxOfferTelBytes + 1, '1')), EOfferText);
}

// Integers go out little-endian (0x01020304 as 04 03 02 01). Each string carries a two-byte
// little-endian length. The mark is already on the content, so "ab" travels as 7 bytes. The order
// is from, put, to, content, telephone, the 32-bit value given to UploadRequest, then the user
// name.
TEST(Offer, TheRequestOnTheWire) {
  TOffer offer;
  offer.Kind = mcVehicle;
  offer.FromCity = 0x01020304;
  offer.PutCity = 0x05060708;
  offer.ToCity = 0x090A0B0C;
  offer.Text = "ab";
  offer.Tel = "t1";
  const std::string packet = MPPacket(UploadRequest(offer, 0x0D0E0F10, "me"));
  const std::string expected = std::string("\x3E\x30\x02", 3) + std::string("\x23\x4E\x00\x00", 4) +
                               "\x04\x03\x02\x01"
                               "\x08\x07\x06\x05"
                               "\x0C\x0B\x0A\x09" +  // from, put, to
                               std::string("\x07\x00", 2) +
                               "ab (WM)" + std::string("\x02\x00", 2) + "t1" + "\x10\x0F\x0E\x0D" +
                               std::string("\x02\x00", 2) + "me";
  EXPECT_EQ(packet, expected);
}

// ------------------------------------------------------------ publisher

TMPUpload01Response Verdict(int32_t result) {
  // An upload answer with only Result set. In these tests positive results are accepted, while 0
  // and -2 are refused.
  TMPUpload01Response r;
  r.Result = result;
  return r;
}

// The config holds the user name sent with each upload and the day (46000) that the upload
// counters are compared with. The session supplies the home city and a 60 s interval.
struct PublisherFixture : ::testing::Test {
  PublisherFixture() {
    config.Update([&](TSettings& s) {
      s.Username = Utf8ToGbk("张三");
      s.SetLastRun(46000);
    });
    session.HomeCity = kShenzhen;
    session.PublishInterval = 60000;
  }
  TOffer Offer() const {
    return MakeOffer(mcFreight, kGuangzhou, kShenzhen, kBeijing, "广州有货, 求车", "020");
  }

  RecordingChannel channel;
  TConfig config;
  std::atomic<uint32_t> lastTick{0};
  // The clock the publisher reads through the lambda, so tests move time without waiting.
  uint32_t now = 700000;
  TSession session;
  // Declared after the members it binds; members initialize in declaration order, so channel,
  // config and lastTick exist when the publisher is built.
  TPublisher publisher{channel, config, lastTick, [this] { return now; }};
};

// The stored date 45999 is older than the run day, so an accept resets the count to 1 and stores
// 46000 instead of making it 5. A second accept on the same day raises the count to 2. The tick of
// the accept, 700000, is what the interval counts from.
TEST_F(PublisherFixture, AnAcceptedOfferCountsForItsDay) {
  config.Update([&](TSettings& s) {
    s.SetLastUploadDate(45999);
    s.UploadCount = 4;
  });
  channel.Answer(Verdict(17));
  const TPublishResult r = publisher.Publish(Offer(), session);
  EXPECT_TRUE(r.Accepted);
  EXPECT_EQ(r.Message, kPublishAcceptedText);
  EXPECT_EQ(config.Value().LastUploadDate, 46000);
  EXPECT_EQ(config.Value().UploadCount, 1) << "the first offer of a new day";
  EXPECT_EQ(lastTick.load(), 700000u);
  const auto sent = channel.Request<TMPUpload01Request>(0);
  EXPECT_EQ(sent.Content, Utf8ToGbk("广州有货, 求车") + " (WM)");
  EXPECT_EQ(sent.UserName, Utf8ToGbk("张三"));
  EXPECT_EQ(sent.UserRegion, kShenzhen);
  EXPECT_EQ(sent.CityPut, kShenzhen);

  // Exactly 60000 ms after the last accept is not enough; one more millisecond is.
  now = 700000 + 60000;
  EXPECT_FALSE(publisher.IntervalElapsed(session));
  now += 1;
  EXPECT_TRUE(publisher.IntervalElapsed(session));
  channel.Answer(Verdict(1));
  EXPECT_TRUE(publisher.Publish(Offer(), session).Accepted);
  EXPECT_EQ(config.Value().UploadCount, 2);
}

// Refusals and a thrown read error leave the date, the count and the last tick as they were. The
// error propagates out of Publish rather than becoming a result.
TEST_F(PublisherFixture, ARefusalOrAFailureChangesNothing) {
  config.Update([&](TSettings& s) {
    s.SetLastUploadDate(45999);
    s.UploadCount = 4;
  });
  for (int32_t result : {0, -2}) {
    channel.Answer(Verdict(result));
    const TPublishResult r = publisher.Publish(Offer(), session);
    EXPECT_FALSE(r.Accepted);
    EXPECT_EQ(r.Message, kPublishRefusedText);
  }
  channel.Fail([] { throw EReadError(); });
  EXPECT_THROW(publisher.Publish(Offer(), session), EReadError);
  EXPECT_EQ(config.Value().LastUploadDate, 45999);
  EXPECT_EQ(config.Value().UploadCount, 4);
  EXPECT_EQ(lastTick.load(), 0u);
}

// A cut answer: two of the four bytes of the result.
const std::string kCutAnswer("\x05\x00", 2);

// One board message as a list page carries it.
struct Listed {
  const char* publisher;  // UTF-8
  int32_t category;
  const char* text;  // UTF-8, as sent (with the mark)
  // Offers on the board are open unless a case marks them deleted.
  uint8_t state = msOpen;
};

// A list page of Total messages holding Items, newest first.
TMPListResponse Page(int32_t total, const std::vector<Listed>& items) {
  TMPListResponse r;
  r.Total = total;
  TMsgList list;
  std::vector<TMsgItem> held(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    TMsgItem& m = held[i];
    // Publication times count down from 1000 + total, so the first item is the newest: total 3
    // gives 1003, 1002, 1001.
    m.PubTime = static_cast<uint32_t>(1000 + total - static_cast<int32_t>(i));
    m.Category = items[i].category;
    m.Location = kShenzhen;
    m.State = items[i].state;
    m.SetContent(Utf8ToGbk(items[i].text));
    m.SetTel("020");
    m.SetPublisher(Utf8ToGbk(items[i].publisher));
    // The list takes pointers into held. held is sized before the loop, so no reallocation moves
    // the items before SaveToString reads them.
    list.Add(&m);
  }
  // A page without items leaves ListData empty.
  if (!items.empty()) r.ListData = list.SaveToString();
  return r;
}

// Two bytes of a four-byte result make the verdict unknown. Nothing is counted and no tick is
// stored, as for a failure.
TEST_F(PublisherFixture, ALostAnswerIsUnknownAndChangesNothing) {
  channel.AnswerBytes(kCutAnswer);
  const TPublishResult r = publisher.Publish(Offer(), session);
  EXPECT_EQ(r.Verdict, TPublishResult::pvUnknown);
  EXPECT_FALSE(r.Accepted);
  EXPECT_EQ(r.Message, "网络中断，不能确定信息是否已发布。请稍后在信息板上查看。");
  EXPECT_EQ(config.Value().UploadCount, 0);
  EXPECT_EQ(lastTick.load(), 0u);

  // A failure before the upload went out stays a failure, and nothing is
  // looked for afterwards.
  RecordingChannel fresh;
  // A fresh channel with no cut answer behind it. Its thrown read error arms no look-up, so the
  // next publish uploads at once. The codes recorded are 0x30 twice, and never the 0x21 the
  // look-up uses in the later test.
  TPublisher other(fresh, config, lastTick, [this] { return now; });
  fresh.Fail([] { throw EReadError(); });
  EXPECT_THROW(other.Publish(Offer(), session), EReadError);
  fresh.Answer(Verdict(4));
  EXPECT_EQ(other.Publish(Offer(), session).Verdict, TPublishResult::pvAccepted);
  EXPECT_EQ(fresh.Commands(), (std::vector<int>{0x30, 0x30})) << "two uploads, no list";
}

// After a lost answer the same offer is looked for among the newest of its
// kind on the board it went to; found, it is not sent again.
TEST_F(PublisherFixture, TheSameOfferAfterALostAnswerIsLookedForOnItsBoardFirst) {
  // The board shows the content as it was sent, so a match compares against the text with its
  // mark.
  const char* kSent = "广州有货, 求车 (WM)";
  const struct Case {
    const char* name;
    std::vector<TMPListResponse> pages;  // the look-up's pages, newest first
    bool there;
  } cases[] = {
      {"on the newest page",
       {Page(3, {{"李四", mcFreight, kSent}, {"张三", mcFreight, kSent}, {"张三", mcFreight, "x"}})},
       true},
      {"on an older page",
       {Page(12, std::vector<Listed>(10, {"李四", mcFreight, kSent})),
        Page(12, {{"张三", mcFreight, kSent}})},
       true},
      {"another user's copy only", {Page(1, {{"李四", mcFreight, kSent}})}, false},
      {"another kind only", {Page(1, {{"张三", mcVehicle, kSent}})}, false},
      {"deleted", {Page(1, {{"张三", mcFreight, kSent, msDeleted}})}, false},
      {"an empty board", {Page(0, {})}, false},
  };
  // Each case builds its own channel, config and tick, so a look-up armed in one case cannot leak
  // into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingChannel ch;
    TConfig cfg;
    cfg.Update([&](TSettings& s) {
      s.Username = Utf8ToGbk("张三");
      s.SetLastRun(46000);
    });
    std::atomic<uint32_t> last{0};
    uint32_t t = 5000;
    TPublisher p(ch, cfg, last, [&t] { return t; });
    ch.AnswerBytes(kCutAnswer);
    ASSERT_EQ(p.Publish(Offer(), session).Verdict, TPublishResult::pvUnknown);

    t += 60000;
    // Answers are consumed in order: the look-up's pages, then, only when no match is found, the
    // upload verdict. Done() confirms nothing queued was left unread. A match needs the configured
    // user name, the same kind and an open state; the second case has it only on the second page.
    for (const TMPListResponse& page : c.pages) ch.Answer(page);
    if (!c.there) ch.Answer(Verdict(8));
    const TPublishResult r = p.Publish(Offer(), session);
    EXPECT_TRUE(ch.Done());
    const TMPGetNew02Request look = ch.Request<TMPGetNew02Request>(1);
    EXPECT_EQ(ch.Commands().at(1), look.Command());
    EXPECT_EQ(look.Region, kShenzhen) << "the board the offer was published to";
    EXPECT_EQ(look.Kind, mcFreight);
    // Both outcomes are accepted and counted once, since the lost upload was never counted. The
    // stored tick tells them apart: 5000 for the copy found on the board, 65000 for a new upload.
    EXPECT_EQ(r.Accepted, true);
    EXPECT_EQ(cfg.Value().UploadCount, 1);
    if (c.there) {
      EXPECT_EQ(r.Verdict, TPublishResult::pvAlreadyThere);
      EXPECT_EQ(r.Message, "信息板上已有这条信息（网络中断前已发布成功），这次不再重复发布。");
      const std::vector<int> commands = ch.Commands();
      EXPECT_EQ(std::count(commands.begin(), commands.end(), 0x30), 1) << "nothing sent again";
      EXPECT_EQ(last.load(), 5000u) << "the interval counts from the upload that got through";
    } else {
      EXPECT_EQ(r.Verdict, TPublishResult::pvAccepted);
      EXPECT_EQ(ch.Commands().back(), 0x30);
      EXPECT_EQ(last.load(), 65000u);
    }

    // Settled either way: the next copy goes out without a look.
    ch.Answer(Verdict(9));
    EXPECT_EQ(p.Publish(Offer(), session).Verdict, TPublishResult::pvAccepted);
    EXPECT_EQ(ch.Commands().back(), 0x30);
  }
}

// The lost upload happened at now = 700000, which starts the look-up's keep time.
TEST_F(PublisherFixture, TheLookUpIsKeptWhileItFailsAndEndsAfterItsTime) {
  channel.AnswerBytes(kCutAnswer);
  ASSERT_EQ(publisher.Publish(Offer(), session).Verdict, TPublishResult::pvUnknown);
  // Another offer is not looked for.
  channel.Answer(Verdict(2));
  // A vehicle offer with the same text does not match the armed look-up. It is uploaded directly,
  // and the look-up stays armed for the freight offer.
  EXPECT_EQ(
      publisher.Publish(MakeOffer(mcVehicle, kGuangzhou, kShenzhen, 0, "广州有货, 求车", "020"), session)
          .Verdict,
      TPublishResult::pvAccepted);
  // A failed look-up sends nothing and is made again next time.
  channel.Fail([] { throw EReadError(); });
  // The look-up's read fails before any upload, so the error propagates and the look-up stays
  // armed.
  EXPECT_THROW(publisher.Publish(Offer(), session), EReadError);
  EXPECT_EQ(channel.Commands(), (std::vector<int>{0x30, 0x30, 0x21}));
  // Past its time it is sent without a look.
  now += TPublisher::kUnsureKeepMs;
  channel.Answer(Verdict(3));
  EXPECT_EQ(publisher.Publish(Offer(), session).Verdict, TPublishResult::pvAccepted);
  EXPECT_EQ(channel.Commands(), (std::vector<int>{0x30, 0x30, 0x21, 0x30}));
}

// ------------------------------------------------------ publish command

struct CommandFixture : PublisherFixture {
  std::vector<std::string> steps;
  bool composeOk = true;
  // By default the login dialog is declined.
  bool loginOk = false;
  TComposed composed;

  // Every hook appends its step to steps, so the tests compare the whole sequence of window,
  // refresh and message calls.
  TPublishCommand::THooks Hooks() {
    TPublishCommand::THooks h;
    h.Compose = [this](TComposed& c) {
      steps.push_back("compose");
      c = composed;
      return composeOk;
    };
    h.PauseRefresh = [this] { steps.push_back("pause"); };
    h.ResumeRefresh = [this] { steps.push_back("resume"); };
    h.LoginDialog = [this] {
      steps.push_back("login");
      return loginOk;
    };
    h.Message = [this](const std::string& m) { steps.push_back(m); };
    h.BringToFront = [this] { steps.push_back("front"); };
    return h;
  }
  // A new command is built for each run. The session lambda hands it the fixture's session as it
  // stands at the moment of the call.
  int Run() {
    TPublishCommand command(publisher, Hooks());
    return command.Run([this] { return session; });
  }
  CommandFixture() {
    composed.FromCity = kGuangzhou;
    composed.PutCity = kShenzhen;
    composed.FreightText = Utf8ToGbk("广州有货, 求车");
    composed.Tel = "020";
  }
};

using Steps = std::vector<std::string>;

// A negative publish right ends the run with a message only: no compose window, no pause, no
// packet.
TEST_F(CommandFixture, AUserWithoutTheRightIsStoppedBeforeAnyWindow) {
  session.PublishRight = -1;
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(steps, (Steps{"你被禁止发布信息，请咨询所属运营商"}));
  EXPECT_TRUE(channel.Packets().empty());
}

// A cancelled compose window brings the main window back without pausing the refresh or sending
// anything.
TEST_F(CommandFixture, CancelledWindowSendsNothing) {
  composeOk = false;
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(steps, (Steps{"compose", "front"}));
  EXPECT_TRUE(channel.Packets().empty());
}

// The vehicle text is sent first and the freight text second; each verdict is shown, then the
// window is brought to front. One accepted text out of two gives a result of 1 here.
TEST_F(CommandFixture, EachTextIsSentWithItsKindAndTheVerdictShown) {
  composed.VehicleText = Utf8ToGbk("广州有车, 求货");
  channel.Answer(Verdict(3));
  channel.Answer(Verdict(0));
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(steps,
            (Steps{"compose", "front", "pause", "发布成功", "front", "发布被拒绝", "front", "resume"}));
  EXPECT_EQ(channel.Request<TMPUpload01Request>(0).Category, mcVehicle);
  EXPECT_EQ(channel.Request<TMPUpload01Request>(1).Category, mcFreight);
}

TEST_F(CommandFixture, EveryStopResumesTheRefresh) {
  const struct {
    const char* name;
    std::function<void(RecordingChannel&)> script;
    Steps after;  // the steps after "compose", "front", "pause"
  } cases[] = {
      {"nothing went out",
       [](RecordingChannel& ch) { ch.Fail([] { throw EReadError(); }); },
       {"网络错误，发布失败", "front", "resume"}},
      {"the answer was lost",
       [](RecordingChannel& ch) { ch.AnswerBytes(kCutAnswer); },
       {"网络中断，不能确定信息是否已发布。请稍后在信息板上查看。", "front", "resume"}},
      // The user did not log in: silent.
      {"login declined",
       [](RecordingChannel& ch) { ch.Fail([] { throw ELoginRequired(); }); },
       {"login", "resume"}},
      // A refused silent login again opens the login window too.
      {"silent login refused, login declined",
       [](RecordingChannel& ch) {
         // A refused silent login carries its own message and code. The user still sees only the
         // login dialog, and no message once it is declined.
         ch.Fail([] { throw ELogin(Utf8ToGbk("登陆失败\r\n密码不正确，请检查。"), 2); });
       },
       {"login", "resume"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    steps.clear();
    loginOk = false;
    // The failure is queued on the fixture's channel before each run, so each case's first send
    // meets it.
    c.script(channel);
    EXPECT_EQ(Run(), 0);
    Steps expected{"compose", "front", "pause"};
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(steps, expected);
  }
  EXPECT_EQ(config.Value().UploadCount, 0);
}

TEST_F(CommandFixture, ALoginInTheWindowSendsTheOfferAfterAll) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "silent login refused" : "no session");
    steps.clear();
    loginOk = true;
    if (refused)
      channel.Fail([] { throw ELogin(Utf8ToGbk("登陆失败\r\n密码不正确，请检查。"), 2); });
    else
      channel.Fail([] { throw ELoginRequired(); });
    // The verdict is queued behind the failure: the first send meets the login error, and the send
    // after the accepted dialog gets the accept.
    channel.Answer(Verdict(9));
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(steps, (Steps{"compose", "front", "pause", "login", "发布成功", "front", "resume"}));
  }
  EXPECT_EQ(channel.Packets().size(), 4u);
}

}  // namespace
