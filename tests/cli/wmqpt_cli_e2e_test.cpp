// wmqpt-cli as a black box: the real program, run as a child process,
// against the local exchange started in-process on loopback. Credentials go
// through the environment; every run gets its own home folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "protocol/uMsgItem.h"
#include "tests/support/DnsTestServer.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/LocalExchange.h"
#include "tests/support/LoopbackPeers.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"

using testsupport::LocalExchange;
using testsupport::ProgramResult;
using testsupport::TempDir;
using U = testsupport::LocalExchangeUsers;

namespace {

constexpr const char* kCli = WMQPT_CLI_PATH;

// A deployment file that points the client at Host:Port (the only server).
std::string WriteDeploy(const TempDir& dir, const std::string& host, uint16_t port, uint16_t probePort,
                        const std::string& servers = {}) {
  const std::string file = dir.File("wmqpt.deploy");
  std::ofstream(file) << "service.host = " << host << "\n"
                      << "service.servers = " << (servers.empty() ? host : servers) << "\n"
                      << "test.message_port = " << port << "\n"
                      << "test.probe_port = " << probePort << "\n";
  return file;
}

class CliE2E : public ::testing::Test {
 protected:
  CliE2E() : exchange_({"127.0.0.71"}) {
    exchange_.Publish(40000, mcFreight, 25, 0);
    exchange_.Publish(40000, mcVehicle, 3, 25);
    deploy_ = WriteDeploy(dir_, exchange_.Addr(), exchange_.Port(), exchange_.Server().ProbePort());
  }

  ProgramResult Cli(std::vector<std::string> args, const char* user = U::kViewer,
                    const char* password = U::kViewerPassword) {
    args.insert(args.begin(), {"--deploy", deploy_, "--home", dir_.Str()});
    std::map<std::string, std::optional<std::string>> env = {{"WMQPT_USER", std::nullopt},
                                                             {"WMQPT_PASSWORD", std::nullopt},
                                                             {"WMQPT_HOME", std::nullopt},
                                                             {"WMQPT_DEPLOY", std::nullopt},
                                                             // the key that seals the saved password
                                                             {"XDG_CONFIG_HOME", dir_.Str()}};
    if (user) env["WMQPT_USER"] = user;
    if (password) env["WMQPT_PASSWORD"] = password;
    ProgramResult r = testsupport::RunProgram(kCli, args, env);
    EXPECT_FALSE(r.timedOut);
    return r;
  }

  TempDir dir_;
  LocalExchange exchange_;
  std::string deploy_;
};

bool Has(const std::string& line, const std::string& part) {
  return line.find(part) != std::string::npos;
}

TEST_F(CliE2E, LoginShowsTheSessionAndKeepsTheSettings) {
  const ProgramResult r = Cli({"login"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(r.Lines().size(), 1u) << r.out;
  const std::string line = r.Lines()[0];
  EXPECT_EQ(line.rfind("{\"type\":\"login\",\"user\":\"viewer\",\"server\":\"127.0.0.71\",", 0), 0u) << line;
  for (const std::string part :
       {"\"region\":45105", "\"homeCity\":40333", "\"publishRight\":3", "\"publishInterval\":60000",
        "\"mobile\":\"13900000001\"", "\"company\":\"测试物流\"", "\"firstDay\":true"})
    EXPECT_TRUE(Has(line, part)) << part << " in " << line;
  EXPECT_TRUE(Has(line, "\"lastRun\":" + std::to_string(LocalExchange::ServerDay())));
  // Nothing names the password.
  EXPECT_FALSE(Has(r.out + r.err, U::kViewerPassword));

  // The settings of the home folder were saved as the client saves them.
  const ProgramResult s = Cli({"settings", "show", dir_.File("wmqpt.cfg")});
  EXPECT_EQ(s.exitCode, 0);
  EXPECT_TRUE(Has(s.out, "\"Username\":\"viewer\",\"Password\":\"sealed\"")) << s.out;
  // Showing a file opens no data module: the login's run is the only one.
  EXPECT_TRUE(Has(s.out, "\"RunCount\":1,")) << s.out;
  EXPECT_TRUE(std::filesystem::exists(dir_.File("wmqpt/data.key")));
}

TEST_F(CliE2E, RefusedLoginsExitWithOne) {
  const struct {
    const char* user;
    const char* password;
    std::string line;
  } cases[] = {
      {"nobody", "x",
       R"({"type":"error","command":"login","error":"refused","result":1,"message":"登陆失败\r\n用户名[nobody]不存在。\r\n如果是新开通用户，请3分钟后再试；\r\n如果是老用户，那么您过期了，请续费后再使用。"})"},
      {U::kViewer, "wrong",
       R"({"type":"error","command":"login","error":"refused","result":2,"message":"登陆失败\r\n密码不正确，请检查。"})"},
      {U::kRefused, U::kRefusedPassword,
       R"({"type":"error","command":"login","error":"refused","result":7,"message":"登陆失败\r\n其它错误。7"})"},
  };
  for (const auto& c : cases) {
    const ProgramResult r = Cli({"login"}, c.user, c.password);
    EXPECT_EQ(r.exitCode, 1) << c.user;
    EXPECT_EQ(r.out, c.line + "\n");
  }
  // Credentials on the command line win over the environment.
  const ProgramResult r = Cli({"login", U::kViewer, "wrong"}, U::kViewer, U::kViewerPassword);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.out, "\"result\":2"));
}

TEST_F(CliE2E, BoardListsTheNewestPageThenOlderPages) {
  const ProgramResult r = Cli({"board", "40000", "--older", "3"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::vector<std::string> lines = r.Lines();
  // The newest page (20 messages), then one older page of 8: the list ends.
  ASSERT_EQ(lines.size(), 1u + 20u + 1u + 8u) << r.out;
  EXPECT_EQ(
      lines[0],
      R"({"type":"page","kind":"new","city":40000,"category":1,"reset":false,"total":28,"first":0,"count":20})");
  EXPECT_EQ(
      lines[21],
      R"({"type":"page","kind":"old","city":40000,"category":1,"reset":false,"total":28,"first":20,"count":8})");
  EXPECT_TRUE(Has(lines[1], R"({"type":"message","index":0,"position":28,"key":)")) << lines[1];
  EXPECT_TRUE(Has(lines[1], R"("state":0,"category":20003,"location":40000,"content":"offer 27","tel":)"))
      << lines[1];
  EXPECT_TRUE(Has(lines[1], R"("publisher":"publisher"})"));
  EXPECT_TRUE(Has(lines[22], R"({"type":"message","index":20,"position":8,)"));
  EXPECT_TRUE(Has(lines[29], R"("content":"offer 0")"));
}

TEST_F(CliE2E, BoardByCategoryWithPagesOfTen) {
  const ProgramResult r = Cli({"board", "40000", "--category", "20004", "--older", "1"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> lines = r.Lines();
  ASSERT_EQ(lines.size(), 1u + 20u + 1u + 5u);
  EXPECT_TRUE(Has(lines[0], R"("category":20004,"reset":false,"total":25,"first":0,"count":20)"));
  EXPECT_TRUE(Has(lines[1], R"("content":"offer 24")"));
  EXPECT_TRUE(Has(lines[21], R"("kind":"old")"));
  EXPECT_TRUE(Has(lines[26], R"("position":1,)"));

  // A refused login ends the command before any page.
  const ProgramResult refused = Cli({"board", "40000"}, U::kViewer, "wrong");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.Lines().size(), 1u);
  EXPECT_TRUE(Has(refused.out, R"("command":"board","error":"refused","result":2)"));
}

TEST_F(CliE2E, ProbeShowsTheCandidatesAndTheChoice) {
  LocalExchange farm({"127.0.0.72", "127.0.0.73"});
  TempDir dir;
  const std::string deploy =
      WriteDeploy(dir, "127.0.0.72", farm.Port(), farm.Server().ProbePort(), "127.0.0.73,127.0.0.72");
  const ProgramResult r = testsupport::RunProgram(kCli, {"--deploy", deploy, "--home", dir.Str(), "probe"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(r.Lines().size(), 1u);
  const std::string line = r.Lines()[0];
  EXPECT_TRUE(Has(line, R"("host":"127.0.0.72","addonAddresses":"127.0.0.73,127.0.0.72",)")) << line;
  EXPECT_TRUE(Has(line, R"("candidates":["127.0.0.72","127.0.0.73"])")) << line;
  EXPECT_TRUE(Has(line, R"("chosen":"127.0.0.72")") || Has(line, R"("chosen":"127.0.0.73")")) << line;
  EXPECT_EQ(farm.Server().Stats().Accepted, 0u);  // a probe connects nowhere
}

TEST(CliNetwork, AnUnreachableFarmExitsWithTwo) {
  testsupport::RefusedTcpPort refused("127.0.0.74");
  TempDir dir;
  const std::string deploy = WriteDeploy(dir, refused.Addr(), refused.Port(), 9);
  const std::map<std::string, std::optional<std::string>> env = {{"WMQPT_USER", "u"},
                                                                 {"WMQPT_PASSWORD", "p"}};
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"login"}, std::vector<std::string>{"board", "40000"}}) {
    std::vector<std::string> args = {"--deploy", deploy, "--home", dir.Str()};
    args.insert(args.end(), command.begin(), command.end());
    const ProgramResult r = testsupport::RunProgram(kCli, args, env);
    EXPECT_EQ(r.exitCode, 2) << command[0];
    EXPECT_EQ(r.out, R"({"type":"error","command":")" + command[0] +
                         R"(","error":"network","message":"网络错误，无可用服务器"})" + "\n");
  }
}

TEST_F(CliE2E, AResponseCutShortExitsWithTwo) {
  TExchangeFaults faults;
  faults.CloseAfterBytes = 6;
  exchange_.Server().SetFaults("", faults);
  const ProgramResult r = Cli({"login"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(
      Has(r.out, R"({"type":"error","command":"login","error":"network","message":"网络错误。","detail":)"))
      << r.out;
}

TEST_F(CliE2E, DiagPrintsEachCheckAsItsOwnLine) {
  // The service checks against the exchange: its address as the host name,
  // its probe answer and its answer to the network test's request.
  std::ofstream(deploy_, std::ios::app) << "diag.servers = " << exchange_.Addr() << "\n";
  ProgramResult r = Cli({"diag", "service"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.Lines(),
            (std::vector<std::string>{
                R"({"type":"check","sequence":"service","title":"检查驿途域名翻转..","success":true,"information":"返回1"})",
                R"({"type":"check","sequence":"service","title":"检查驿途UDP通讯...","success":true,"information":"网通"})",
                R"({"type":"check","sequence":"service","title":"检查驿途TCP通讯...","success":true,"information":"电信"})"}));

  // The normal checks against a DNS responder and a site given by its
  // address; the machine's own gateway and DNS settings are whatever they are.
  testsupport::DnsTestServer dns(
      [](const testsupport::DnsTestQuery& q) -> std::optional<std::string> {
        return testsupport::DnsReplyWriter(q).A(q.Name, "192.0.2.10").Bytes();
      },
      "127.0.0.73");
  testsupport::HttpTestServer site("127.0.0.72");
  site.Route("/", testsupport::HttpTestServer::Reply(500, "Error", {}, Utf8ToGbk("<p>本地站点</p>")));
  std::ofstream(deploy_, std::ios::app) << "diag.site = 127.0.0.72 LO 本地站点\n"
                                        << "diag.dns_server = 127.0.0.73\n"
                                        << "test.dns_port = " << dns.Port() << "\n"
                                        << "test.http_port = " << site.Port() << "\n";
  r = Cli({"diag", "normal"});
  EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 2) << r.exitCode;
  const std::vector<std::string> lines = r.Lines();
  ASSERT_EQ(lines.size(), 5u) << r.out << r.err;
  EXPECT_TRUE(Has(lines[0], R"({"type":"check","sequence":"normal","title":"检查本机网关设置....","success":)"));
  EXPECT_TRUE(Has(lines[1], R"({"type":"check","sequence":"normal","title":"检查本机DNS设置.....","success":)"));
  EXPECT_EQ(lines[2],
            R"({"type":"check","sequence":"normal","title":"检查域名翻转........","success":true,"information":"LO 127.0.0.72"})");
  EXPECT_EQ(lines[3],
            R"({"type":"check","sequence":"normal","title":"检查UDP外发.........","success":true,"information":"LO 192.0.2.10"})");
  EXPECT_EQ(lines[4],
            R"({"type":"check","sequence":"normal","title":"检查TCP外连.........","success":true,"information":"127.0.0.72 127.0.0.72 本地站点"})");

  // A failed check exits with 2; a sequence that is not one is a usage error.
  testsupport::RefusedTcpPort refused(exchange_.Addr());
  std::ofstream(deploy_, std::ios::app) << "test.message_port = " << refused.Port() << "\n";
  r = Cli({"diag", "service"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(Has(r.out, R"("title":"检查驿途TCP通讯...","success":false,"information":""})")) << r.out;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"diag"}, {"diag", "both"}, {"diag", "normal", "extra"}}) {
    r = Cli(args);
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(Has(r.err, "diag needs 'normal' or 'service'")) << r.err;
  }
}

}  // namespace
