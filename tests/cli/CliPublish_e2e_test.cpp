// wmqpt-cli search and publish as a black box: the real program against the
// local exchange started in-process on loopback.
#include <gtest/gtest.h>

#include "protocol/uMsgItem.h"
#include "tests/cli/CliTestSupport.h"
#include "tests/support/LocalExchange.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

using testsupport::LocalExchange;
using testsupport::ProgramResult;
using testsupport::TempDir;
using U = testsupport::LocalExchangeUsers;

namespace {

// The city every seeded offer is published in; the search tests pass it as the literal "40000",
// and the banned account below is given it as its region.
constexpr int32_t kCity = 40000;

// Matches by fragment rather than whole JSON lines, so field order beyond the quoted pieces does
// not matter.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class CliPublishE2E : public ::testing::Test {
 protected:
  // The exchange runs in-process on its own loopback address; the offers are stored before the
  // deploy file is written.
  CliPublishE2E() : exchange_({"127.0.0.87"}) {
    // Offers that the keyword searches below tell apart (UTF-8 texts).
    const char* texts[] = {"广州 冷藏 10吨", "深圳 冷藏车", "上海 冷藏", "广州 钢材", "深圳 钢材 急",
                           "北京 冷藏",      "广州冷藏柜",  "深圳",      "杭州 冷藏", "广州 冷藏 急"};
    // Three rounds of the same ten texts make 30 freight offers, so every matching text counts
    // three times. For example, all of 冷藏 with any of 广州 or 深圳 matches four texts a round, giving
    // 4 × 3 = 12; 冷藏 alone matches seven, giving 21.
    for (int round = 0; round < 3; ++round)
      for (const char* t : texts) PublishText(kCity, mcFreight, t);
    // Four offers outside the freight texts; the listing test expects a total of 4 for --category
    // 20003.
    exchange_.Publish(kCity, mcVehicle, 4, 100);
    deploy_ = clitest::WriteDeploy(dir_, exchange_);
  }

  // Goes to the store directly, not over the network. It logs in on a session bound to the
  // exchange's address, then uploads on that same session. The content is converted to GBK before
  // storing.
  void PublishText(int32_t city, int32_t category, const std::string& utf8) {
    TExchangeSession session;
    session.localAddress = exchange_.Addr();
    std::string log;
    TMPLogin03Request login;
    login.UserName = U::kPublisher;
    login.Password = U::kPublisherPassword;
    exchange_.Store().Handle(session, login, log);
    TMPUpload01Request up;
    up.Category = category;
    up.CityFrom = up.CityPut = up.CityTo = city;
    up.Content = Utf8ToGbk(utf8);
    up.Tel = "1";
    up.UserName = U::kPublisher;
    auto r = exchange_.Store().Handle(session, up, log);
    // The cast throws if the store answers with another response type. A failed ASSERT returns
    // only from this helper, so the constructor goes on publishing, but the test is still marked
    // failed.
    ASSERT_GT(dynamic_cast<TMPUpload01Response&>(*r).Result, 0) << log;
  }

  // Defaults to the viewer account; the publishing tests pass other credentials.
  ProgramResult Cli(std::vector<std::string> args, const char* user = U::kViewer,
                    const char* password = U::kViewerPassword) {
    return clitest::RunCli(deploy_, dir_, std::move(args), user, password);
  }

  // Counts lines, not occurrences: a line holding the part twice adds one.
  size_t Count(const ProgramResult& r, const std::string& part) {
    size_t n = 0;
    for (const auto& line : r.Lines()) n += Has(line, part) ? 1 : 0;
    return n;
  }

  TempDir dir_;
  LocalExchange exchange_;
  std::string deploy_;
};

TEST_F(CliPublishE2E, AnyOfSearchEntersSearchModeAndPages) {
  // 冷藏 and (广州 or 深圳): 3 texts of every round.
  const ProgramResult r = Cli({"search", "40000", "--all", "冷藏", "--any", "广州", "深圳", "--older", "5"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const auto lines = r.Lines();
  ASSERT_FALSE(lines.empty());
  // The first line is the page header; the message lines follow it.
  EXPECT_TRUE(Has(lines[0], "\"type\":\"page\",\"mode\":\"search\",\"kind\":\"new\"")) << lines[0];
  EXPECT_TRUE(Has(lines[0], "\"total\":12")) << lines[0];
  EXPECT_EQ(Count(r, "\"type\":\"message\""), 12u);
  EXPECT_EQ(Count(r, "冷藏"), 12u);
  EXPECT_EQ(Count(r, "钢材"), 0u);
  // The exchange received the any-of words first.
  bool sawSet = false;
  // The exchange's log shows the word sets it received, so the test can check that both any-of
  // words arrived, not only the all-of word.
  for (const auto& line : exchange_.Log())
    sawSet = sawSet || Has(line, "search set: 1 cities, 1 all-of, 2 any-of");
  EXPECT_TRUE(sawSet);

  // 21 results: the newest 20, then the last one on an older page.
  const ProgramResult any = Cli({"search", "40000", "--any", "冷藏", "--older", "3"});
  ASSERT_EQ(any.exitCode, 0) << any.out;
  EXPECT_TRUE(Has(any.Lines()[0], "\"total\":21"));
  EXPECT_EQ(Count(any, "\"mode\":\"search\",\"kind\":\"old\""), 1u) << any.out;
  EXPECT_EQ(Count(any, "\"type\":\"message\""), 21u);
  // Position 1 is round 0's first text, which contains 冷藏. It is the oldest match and so comes
  // 21st, at index 20, after the newest page of 20.
  EXPECT_TRUE(Has(any.out, "\"index\":20,\"position\":1,")) << "the oldest result last";
}

TEST_F(CliPublishE2E, NoKeywordsListTheCityWithItsCategory) {
  const ProgramResult r = Cli({"search", "40000", "--category", "20003"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Has(r.Lines()[0], "\"mode\":\"list\"")) << r.Lines()[0];
  EXPECT_TRUE(Has(r.Lines()[0], "\"category\":20003"));
  EXPECT_TRUE(Has(r.Lines()[0], "\"total\":4"));

  // A city by its name, as board takes it.
  const ProgramResult named = Cli({"search", "深圳"});
  ASSERT_EQ(named.exitCode, 0) << named.out << named.err;
  // The city name resolves to code 40197, which the list header reports.
  EXPECT_TRUE(Has(named.Lines()[0], "\"mode\":\"list\",\"kind\":\"new\",\"city\":40197,")) << named.out;
}

TEST_F(CliPublishE2E, KeywordsTheRequestCannotCarryAreRefusedBeforeAnythingIsSent) {
  // The log size is taken first; an unchanged size afterwards proves no request, login included,
  // reached the exchange.
  const size_t logged = exchange_.Log().size();
  // The appended four-byte UTF-8 sequence makes the keyword unsendable, so the program stops with
  // usage exit 64.
  const ProgramResult r = Cli({"search", "40000", "--any", "冷藏\xF0\x9F\x9A\x9A"});
  EXPECT_EQ(r.exitCode, 64);
  EXPECT_TRUE(Has(r.out, "\"error\":\"input\"")) << r.out;
  EXPECT_EQ(exchange_.Log().size(), logged) << "not even a login";
}

TEST_F(CliPublishE2E, PublishesTheComposedOfferAndTheServerHoldsTheNext) {
  const ProgramResult r =
      Cli({"publish", "--kind",  "freight",    "--from",  "40192",    "--to",    "40176",
           "--goods", "钢材",    "--quantity", "20",      "--length", "9.6",     "--vehicle",
           "平板车",  "--count", "2",          "--extra", "急",       "--mobile"});
  // Two lines: the composed offer (text, sent text with " (WM)", tel), then the server's answer.
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  ASSERT_EQ(r.Lines().size(), 2u) << r.out;
  EXPECT_TRUE(Has(r.Lines()[0], "\"text\":\"广州->湖南长沙 有钢材20吨, 求9.6米平板车2辆, 急\""))
      << r.Lines()[0];
  EXPECT_TRUE(Has(r.Lines()[0], "\"sent\":\"广州->湖南长沙 有钢材20吨, 求9.6米平板车2辆, 急 (WM)\""));
  EXPECT_TRUE(Has(r.Lines()[0], "\"tel\":\"0755-1; 13900000001\"")) << r.Lines()[0];
  EXPECT_TRUE(Has(r.Lines()[1], "\"accepted\":true")) << r.Lines()[1];
  EXPECT_TRUE(Has(r.Lines()[1], "\"uploadCount\":1"));

  // On the departure's board (the publishing city defaults to it).
  const ProgramResult board = Cli({"board", "40192"});
  EXPECT_TRUE(Has(board.out, "有钢材20吨, 求9.6米平板车2辆, 急 (WM)")) << board.out;

  // The same account again at once: the exchange holds it back.
  const ProgramResult again = Cli({"publish", "--kind", "vehicle", "--from", "40192"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_TRUE(Has(again.out, "\"message\":\"发布被拒绝\"")) << again.out;
}

TEST_F(CliPublishE2E, RefusalsBeforeSending) {
  TExchangeUser banned;
  banned.name = "banned";
  banned.password = "pw-banned";
  banned.region = kCity;
  // A negative publish right makes the program refuse with the operator message before any upload.
  banned.publishRight = -1;
  exchange_.Store().AddUser(banned);
  // The offer count is checked again at the end: none of the five runs below may add an offer.
  const int64_t offers = exchange_.Store().OfferCount();

  const ProgramResult forbidden = Cli({"publish", "--kind", "freight"}, "banned", "pw-banned");
  EXPECT_EQ(forbidden.exitCode, 1);
  EXPECT_TRUE(Has(forbidden.out, "你被禁止发布信息，请咨询所属运营商")) << forbidden.out;

  // With no --from, the account's home city departs; --dry-run prints the composed text and exits
  // 0.
  const ProgramResult dry = Cli({"publish", "--kind", "vehicle", "--length", " 9.6 ", "--dry-run"});
  EXPECT_EQ(dry.exitCode, 0) << dry.out;
  EXPECT_TRUE(Has(dry.out, "\"text\":\"天津有 9.6 米车, 求货\"")) << dry.out;  // the home city departs

  const ProgramResult unknown = Cli({"publish", "--kind", "vehicle", "--goods", "砖头"});
  EXPECT_EQ(unknown.exitCode, 64);
  // A nine-digit count is refused as too long, with usage exit 64.
  const ProgramResult longCount = Cli({"publish", "--kind", "vehicle", "--count", "123456789"});
  EXPECT_EQ(longCount.exitCode, 64);
  EXPECT_TRUE(Has(longCount.out, "车辆数太长")) << longCount.out;
  const ProgramResult badText = Cli({"publish", "--kind", "vehicle", "--extra", "\xF0\x9F\x9A\x9A"});
  EXPECT_EQ(badText.exitCode, 64);
  EXPECT_EQ(exchange_.Store().OfferCount(), offers);
}

}  // namespace
