// wmqpt-cli idvalidate and idcheck as a black box: the real program against
// the local exchange started in-process on loopback, its identity site
// beside its message server (a check is taken only for an account logged in
// from the same address).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "exchange/ExchangeHttp.h"
#include "exchange/ExchangeIdCheck.h"
#include "tests/cli/CliTestSupport.h"
#include "tests/support/LocalExchange.h"
#include "tests/support/LoopbackPeers.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

using testsupport::LocalExchange;
using testsupport::LocalExchangeUsers;
using testsupport::ProgramResult;
using testsupport::TempDir;

namespace {

class CliIdCheck : public ::testing::Test {
 protected:
  CliIdCheck() : exchange_({"127.0.0.74"}), site_(SiteOptions(exchange_)), http_(Options()) {
    site_.Install(http_);
    http_.Start();
    deploy_ = clitest::WriteDeploy(dir_, exchange_);
    std::ofstream(deploy_, std::ios::app) << "idcheck.host_chinanet = 127.0.0.74:" << http_.Port() << "\n"
                                          << "idcheck.host_cnc = 127.0.0.75:1\n";
  }

  static TIdCheckSiteOptions SiteOptions(LocalExchange& exchange) {
    TIdCheckSiteOptions o;
    o.LiveSession = [&exchange](const std::string& user, const std::string& peer) {
      return exchange.Server().LiveSession(user, peer);
    };
    return o;
  }

  static THttpServerOptions Options() {
    THttpServerOptions o;
    o.Addresses = {"127.0.0.74"};
    return o;
  }

  // Runs wmqpt-cli as the viewer account (no password: idcheck needs none).
  ProgramResult Cli(std::vector<std::string> args, const char* password = nullptr) {
    return clitest::RunCli(deploy_, dir_, std::move(args), kUser, password);
  }
  // Logs the viewer in on the message server, as the client does before a check.
  void LogIn() {
    const ProgramResult r = Cli({"login"}, LocalExchangeUsers::kViewerPassword);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }

  static constexpr const char* kUser = LocalExchangeUsers::kViewer;
  TempDir dir_;
  LocalExchange exchange_;
  TIdCheckSite site_;
  TExchangeHttp http_;
  std::string deploy_;
};

TEST_F(CliIdCheck, ValidateWithoutNetwork) {
  struct {
    const char* id;
    int exit;
    std::string line;
  } cases[] = {
      {"11010519491231002x", 0,
       R"({"type":"idvalidate","id":"11010519491231002x","valid":true,"sex":"女","birthday":"1949年12月31日","place":"北京市朝阳区"})"},
      {"110221800615013", 0,
       R"({"type":"idvalidate","id":"110221800615013","valid":true,"sex":"男","birthday":"1980年06月15日","place":"北京市昌平县"})"},
      {"110105194912310021", 1,
       R"({"type":"error","command":"idvalidate","error":"invalid","message":"身份证号码错误，该号码不存在"})"},
      {"1101051949123100", 1,
       R"({"type":"error","command":"idvalidate","error":"invalid","message":"身份证号码长度不正确，只能为15位或18位"})"},
  };
  for (const auto& c : cases) {
    const ProgramResult r = Cli({"idvalidate", c.id});
    EXPECT_EQ(r.exitCode, c.exit) << r.err;
    EXPECT_EQ(r.out, c.line + "\n");
  }
  EXPECT_EQ(site_.TotalCharges(), 0);
  EXPECT_EQ(Cli({"idvalidate"}).exitCode, 64);
}

// Without a login the site refuses the check, says why, and charges nothing;
// logged in, the same check is taken.
TEST_F(CliIdCheck, ACheckNeedsALogin) {
  ProgramResult r = Cli({"idcheck", "310104199203080245", "李秀英"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.out, R"({"type":"error","command":"idcheck","error":"refused","message":)"
                   R"("身份证验证失败，以下是错误内容：\r\nERR\r\n请先登录"})"
                   "\n");
  EXPECT_EQ(site_.TotalCharges(), 0);
  LogIn();
  r = Cli({"idcheck", "310104199203080245", "李秀英"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find(R"("outcome":"match")"), std::string::npos) << r.out;
  EXPECT_EQ(site_.Charges(kUser), 1);
}

TEST_F(CliIdCheck, MatchMismatchAndFailures) {
  LogIn();
  const std::string photo = dir_.File("photo.jpg");
  ProgramResult r = Cli({"idcheck", "310104199203080245", "李秀英", "--photo", photo});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"type":"idcheck","outcome":"match","message":"验证完成：\r\n身份证号码与姓名符合\r\n已扣费",)"
            R"("name":"李秀英","id":"310104199203080245","sex":"女","birthday":"1992年03月08日",)"
            R"("place":"上海市徐汇区","photoBytes":)" +
                std::to_string(TIdCheckSite::People()[1].Photo.size()) + R"(,"photoFile":")" + photo +
                "\"}\n");
  std::ifstream saved(photo, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), TIdCheckSite::People()[1].Photo);

  r = Cli({"idcheck", "310104199203080245", "张三"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(
      r.out,
      R"({"type":"idcheck","outcome":"mismatch","message":"验证完成：\r\n身份证号码与姓名不匹配\r\n已扣费"})"
      "\n");
  r = Cli({"idcheck", "110221800615013", "赵磊"});
  EXPECT_NE(r.out.find(R"("place":"北京市昌平县","photoBytes":0})"), std::string::npos) << r.out;
  EXPECT_EQ(site_.Charges(kUser), 3);

  // Refused before anything is sent.
  r = Cli({"idcheck", "310104199203080245", "李\xF0\x9F\x98\x80"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find(R"("error":"invalid")"), std::string::npos);
  // The other network has nobody listening: the text the program shows,
  // then the address that did not answer.
  r = Cli({"idcheck", "310104199203080245", "李秀英", "--cnc"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out.rfind(R"({"type":"error","command":"idcheck","error":"network","message":"验证失败",)"
                        R"("detail":"no answer from http://)",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(r.Lines().size(), 1u) << r.out;
  EXPECT_EQ(site_.Charges(kUser), 3);
}

}  // namespace
