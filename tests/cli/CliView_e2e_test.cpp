// wmqpt-cli tel and user as a black box against the local exchange started
// in-process: the number of an offer, the daily allowance running out and
// the placeholder text that follows, a level that may not see the number,
// the publisher's details with their membership link, refusals and usage
// errors.
#include <gtest/gtest.h>

#include "protocol/uMsgItem.h"
#include "tests/cli/CliTestSupport.h"
#include "tests/support/LocalExchange.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "zrbase/ZRSysUtils.h"

using testsupport::LocalExchange;
using testsupport::ProgramResult;
using testsupport::TempDir;

namespace {

// Fragment match, as in the other CLI tests.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class CliViewE2E : public ::testing::Test {
 protected:
  // Five freight offers in city 40000 are the positions that tel looks up.
  CliViewE2E() : exchange_({"127.0.0.72"}) {
    exchange_.Publish(40000, mcFreight, 5, 0);
    TExchangeUser local;
    local.name = "local";
    local.password = "pw-local";
    local.userScope = 1;
    local.region = 40192;  // another province than the offers' city
    // A daily allowance of 100 keeps a single lookup far below the limit, so any refusal in the
    // level test comes from elsewhere.
    local.telDailyLimit = 100;
    exchange_.Store().AddUser(local);
    TExchangeUser member;
    // Names and company are stored in GBK; the CLI prints them back as UTF-8, as PublisherDetails
    // expects.
    member.name = Utf8ToGbk("张师傅");
    member.password = "pw";
    member.userType = 2;
    member.userScope = 11;
    member.region = 40126;
    member.tel3 = "13912345678";
    member.company = Utf8ToGbk("青岛驿途物流");
    // PublisherDetails expects the website field to be the text inside the vip element, with the
    // markup stripped.
    member.site = "<url><vip>http://vip.example.cn/zsf</vip></url>";
    exchange_.Store().AddUser(member);

    deploy_ = clitest::WriteDeploy(dir_, exchange_);
  }

  ProgramResult Cli(std::vector<std::string> args, const std::string& user, const std::string& password) {
    return clitest::RunCli(deploy_, dir_, std::move(args), user.c_str(), password.c_str());
  }

  TempDir dir_;
  LocalExchange exchange_;
  std::string deploy_;
};

TEST_F(CliViewE2E, NumbersUntilTheAllowanceRunsOut) {
  // Positions 5, 4 open a number each; the third offer finds the day's
  // allowance used up; an offer opened today still shows its number.
  for (const char* position : {"5", "4"}) {
    // Each run is a separate process and a fresh login, so what carries over between runs is held
    // by the exchange.
    const ProgramResult r = Cli({"tel", position, "--city", "40000"}, "limit2", "pw-limit2");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "\"type\":\"tel\",\"position\":" + std::string(position))) << r.out;
    EXPECT_TRUE(
        Has(r.out, "\"code\":\"$1\",\"tel\":\"13800000000\",\"publisher\":\"publisher\",\"asked\":true"))
        << r.out;
  }
  const ProgramResult used = Cli({"tel", "3", "--city", "40000"}, "limit2", "pw-limit2");
  EXPECT_EQ(used.exitCode, 0);
  EXPECT_TRUE(Has(used.out, "\"code\":\"$3\",\"tel\":\"双击查看次数已超过限制值\"")) << used.out;
  EXPECT_TRUE(Has(used.out, "\"asked\":false")) << used.out;
  // Re-opening position 5 still yields the number, so a lookup of an offer opened earlier today
  // does not trip the used-up allowance.
  const ProgramResult again = Cli({"tel", "5", "--city", "40000"}, "limit2", "pw-limit2");
  EXPECT_TRUE(Has(again.out, "\"tel\":\"13800000000\"")) << again.out;
}

TEST_F(CliViewE2E, LevelThatMayNotSeeTheNumber) {
  const ProgramResult r = Cli({"tel", "1", "--city", "40000", "--category", "20004"}, "local", "pw-local");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "\"code\":\"$2\",\"tel\":\"您的用户级别不能查看这个电话\"")) << r.out;
}

TEST_F(CliViewE2E, PublisherDetails) {
  const ProgramResult r = Cli({"user", "张师傅"}, "limit2", "pw-limit2");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(
      r.out,
      "{\"type\":\"user\",\"user\":\"张师傅\",\"city\":\"山东青岛\",\"level\":\"全国信用会员\","
      "\"website\":\"http://vip.example.cn/zsf\",\"tel1\":\"\",\"tel2\":\"\",\"mobile\":\"13912345678\","
      "\"netNumber\":\"\",\"realName\":\"\",\"nickName\":\"\",\"company\":\"青岛驿途物流\",\"address\":\"\","
      "\"url\":\"\"}\n");
}

TEST_F(CliViewE2E, RefusalsAndUsage) {
  // A wrong password ends with exit 1 and a refusal line naming the user command.
  const ProgramResult refused = Cli({"user", "张师傅"}, "limit2", "wrong");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(Has(refused.out, "\"type\":\"error\",\"command\":\"user\",\"error\":\"refused\""))
      << refused.out;

  // Position 999 lies beyond the five offers, which gives exit 2 and a position error rather than
  // a usage error.
  const ProgramResult beyond = Cli({"tel", "999", "--city", "40000"}, "limit2", "pw-limit2");
  EXPECT_EQ(beyond.exitCode, 2);
  EXPECT_TRUE(Has(beyond.out, "\"error\":\"position\"")) << beyond.out;

  for (const std::vector<std::string>& args : {std::vector<std::string>{"tel"},
                                               {"tel", "0"},
                                               {"tel", "x"},
                                               {"tel", "1", "--category", "5"},
                                               {"tel", "1", "--city"},
                                               {"user"},
                                               {"user", "a", "b"}}) {
    // Each usage error exits 64 and prints nothing to standard output; the argument count in the
    // message shows which case failed.
    const ProgramResult r = Cli(args, "limit2", "pw-limit2");
    EXPECT_EQ(r.exitCode, 64) << args.size() << r.out;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

}  // namespace
