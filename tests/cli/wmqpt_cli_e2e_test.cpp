// wmqpt-cli as a black box: the real program, run as a child process,
// against the local exchange started in-process on loopback. Credentials go
// through the environment; every run gets its own home folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "protocol/uMsgItem.h"
#include "tests/cli/CliTestSupport.h"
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

// Path of the CLI binary under test, fixed at build time by the WMQPT_CLI_PATH macro; the tests
// that spawn the program themselves use it directly.
constexpr const char* kCli = WMQPT_CLI_PATH;

using clitest::WriteDeploy;

class CliE2E : public ::testing::Test {
 protected:
  // The exchange starts before the body runs because the deploy file needs its address, message
  // port and probe port.
  CliE2E() : exchange_({"127.0.0.71"}) {
    // 25 freight offers in city 40000, whose contents run "offer 0" to "offer 24" in the tests
    // below, so the numbering starts at the last argument.
    exchange_.Publish(40000, mcFreight, 25, 0);
    // Three vehicle offers numbered on from 25, so the whole board holds 25 + 3 = 28; the tests
    // expect "total":28 for all categories and 25 for category 20004.
    exchange_.Publish(40000, mcVehicle, 3, 25);
    // deploy_ holds the path of the deploy file; the diag test later appends keys to that same
    // file.
    deploy_ = WriteDeploy(dir_, exchange_.Addr(), exchange_.Port(), exchange_.Server().ProbePort());
  }

  // Every run uses the fixture's deploy file and home folder, so settings saved by one run are
  // seen by the next run in the same test; the credentials default to the viewer account.
  ProgramResult Cli(std::vector<std::string> args, const char* user = U::kViewer,
                    const char* password = U::kViewerPassword,
                    const std::optional<std::string>& input = std::nullopt) {
    return clitest::RunCli(deploy_, dir_, std::move(args), user, password, input);
  }

  TempDir dir_;
  LocalExchange exchange_;
  std::string deploy_;
};

// Substring test used throughout, since most output lines carry keys or numbers that vary from run
// to run.
bool Has(const std::string& line, const std::string& part) {
  return line.find(part) != std::string::npos;
}

// A successful login prints exactly one JSON line and leaves the settings file and the data key in
// the home folder.
TEST_F(CliE2E, LoginShowsTheSessionAndKeepsTheSettings) {
  const ProgramResult r = Cli({"login"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(r.Lines().size(), 1u) << r.out;
  const std::string line = r.Lines()[0];
  // rfind with position 0 only matches at the start, so this checks that the line begins with the
  // fixed prefix.
  EXPECT_EQ(line.rfind("{\"type\":\"login\",\"user\":\"viewer\",\"server\":\"127.0.0.71\",", 0), 0u) << line;
  // Each expected field is looked up on its own, so the order of the remaining fields is not
  // pinned.
  for (const std::string part :
       {"\"region\":45105", "\"homeCity\":40333", "\"publishRight\":3", "\"publishInterval\":60000",
        "\"mobile\":\"13900000001\"", "\"company\":\"测试物流\"", "\"firstDay\":true"})
    EXPECT_TRUE(Has(line, part)) << part << " in " << line;
  // lastRun must equal the exchange's own day, not the machine's.
  EXPECT_TRUE(Has(line, "\"lastRun\":" + std::to_string(LocalExchange::ServerDay())));
  // Nothing names the password.
  EXPECT_FALSE(Has(r.out + r.err, U::kViewerPassword));

  // The settings of the home folder were saved as the client saves them.
  const ProgramResult s = Cli({"settings", "show", dir_.File("wmqpt.cfg")});
  // The settings command reads the saved file without logging in, so it needs no server.
  EXPECT_EQ(s.exitCode, 0);
  // The output shows the password field as "sealed" rather than the viewer's password.
  EXPECT_TRUE(Has(s.out, "\"Username\":\"viewer\",\"Password\":\"sealed\"")) << s.out;
  // Showing a file opens no data module: the login's run is the only one.
  EXPECT_TRUE(Has(s.out, "\"RunCount\":1,")) << s.out;
  // The login also left a data key in the home folder's wmqpt subfolder.
  EXPECT_TRUE(std::filesystem::exists(dir_.File("wmqpt/data.key")));
}

// Each refusal carries the server's result code (1, 2 or 7) and its message as given, yet all
// three share exit code 1.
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
    // The whole of standard output is compared, so nothing but the one error line may be printed.
    EXPECT_EQ(r.out, c.line + "\n");
  }
  // Credentials on the command line win over the environment.
  const ProgramResult r = Cli({"login", U::kViewer, "wrong"}, U::kViewer, U::kViewerPassword);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.out, "\"result\":2"));
}

TEST_F(CliE2E, BoardListsTheNewestPageThenOlderPages) {
  // --older 3 allows up to three older pages, but 28 offers give only 28 − 20 = 8 after the newest
  // page, so one older page ends the list.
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
  // Positions count down from the total: index 0 is position 28, and index 20 is 28 − 20 = 8.
  EXPECT_TRUE(Has(lines[1], R"({"type":"message","index":0,"position":28,"key":)")) << lines[1];
  EXPECT_TRUE(Has(lines[1], R"("state":0,"category":20003,"location":40000,"content":"offer 27","tel":)"))
      << lines[1];
  EXPECT_TRUE(Has(lines[1], R"("publisher":"publisher"})"));
  EXPECT_TRUE(Has(lines[22], R"({"type":"message","index":20,"position":8,)"));
  // The last line is the oldest offer.
  EXPECT_TRUE(Has(lines[29], R"("content":"offer 0")"));
}

TEST_F(CliE2E, BoardByCategoryWithPagesOfTen) {
  // Filtering to category 20004 leaves only the 25 freight offers: a page of 20, then an older
  // page of 25 − 20 = 5.
  const ProgramResult r = Cli({"board", "40000", "--category", "20004", "--older", "1"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> lines = r.Lines();
  ASSERT_EQ(lines.size(), 1u + 20u + 1u + 5u);
  EXPECT_TRUE(Has(lines[0], R"("category":20004,"reset":false,"total":25,"first":0,"count":20)"));
  EXPECT_TRUE(Has(lines[1], R"("content":"offer 24")"));
  EXPECT_TRUE(Has(lines[21], R"("kind":"old")"));
  // lines[26] is the fifth message of the older page, and it sits at position 1, the bottom of the
  // list.
  EXPECT_TRUE(Has(lines[26], R"("position":1,)"));

  // A refused login ends the command before any page.
  const ProgramResult refused = Cli({"board", "40000"}, U::kViewer, "wrong");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.Lines().size(), 1u);
  EXPECT_TRUE(Has(refused.out, R"("command":"board","error":"refused","result":2)"));
}

TEST_F(CliE2E, ProbeShowsTheCandidatesAndTheChoice) {
  // A second exchange with two addresses, so probing has two real candidates.
  LocalExchange farm({"127.0.0.72", "127.0.0.73"});
  TempDir dir;
  const std::string deploy =
      WriteDeploy(dir, "127.0.0.72", farm.Port(), farm.Server().ProbePort(), "127.0.0.73,127.0.0.72");
  // Run directly without credentials, since probing needs no login.
  const ProgramResult r = testsupport::RunProgram(kCli, {"--deploy", deploy, "--home", dir.Str(), "probe"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(r.Lines().size(), 1u);
  const std::string line = r.Lines()[0];
  EXPECT_TRUE(Has(line, R"("host":"127.0.0.72","addonAddresses":"127.0.0.73,127.0.0.72",)")) << line;
  EXPECT_TRUE(Has(line, R"("candidates":["127.0.0.72","127.0.0.73"])")) << line;
  // Either address may be chosen, so the test accepts both.
  EXPECT_TRUE(Has(line, R"("chosen":"127.0.0.72")") || Has(line, R"("chosen":"127.0.0.73")")) << line;
  EXPECT_EQ(farm.Server().Stats().Accepted, 0u);  // a probe connects nowhere
}

TEST(CliNetwork, AnUnreachableFarmExitsWithTwo) {
  testsupport::RefusedTcpPort refused("127.0.0.74");
  TempDir dir;
  const std::string deploy = WriteDeploy(dir, refused.Addr(), refused.Port(), 9);
  // Any credentials do: the failure comes before a login is ever checked.
  const std::map<std::string, std::optional<std::string>> env = {{"WMQPT_USER", "u"},
                                                                 {"WMQPT_PASSWORD", "p"}};
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"login"}, std::vector<std::string>{"board", "40000"}}) {
    std::vector<std::string> args = {"--deploy", deploy, "--home", dir.Str()};
    args.insert(args.end(), command.begin(), command.end());
    const ProgramResult r = testsupport::RunProgram(kCli, args, env);
    // Network failures exit with 2, distinct from refusals (1) and usage errors (64).
    EXPECT_EQ(r.exitCode, 2) << command[0];
    // The text the client shows, then the cause.
    EXPECT_EQ(r.out.rfind(R"({"type":"error","command":")" + command[0] +
                              R"(","error":"network","message":"网络错误，无可用服务器","detail":")",
                          0),
              0u)
        << r.out;
    EXPECT_EQ(r.Lines().size(), 1u) << r.out;
  }
}

TEST_F(CliE2E, AResponseCutShortExitsWithTwo) {
  TExchangeFaults faults;
  // The exchange closes the connection after 6 bytes, so the login response arrives incomplete.
  faults.CloseAfterBytes = 6;
  exchange_.Server().SetFaults("", faults);
  const ProgramResult r = Cli({"login"});
  // A response cut short counts as a network error and exits with 2, like an unreachable farm.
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
  EXPECT_EQ(
      r.Lines(),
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
  // The site answers with status 500 and a GBK body; the expected TCP check still succeeds and
  // shows the page text.
  site.Route("/", testsupport::HttpTestServer::Reply(500, "Error", {}, Utf8ToGbk("<p>本地站点</p>")));
  std::ofstream(deploy_, std::ios::app) << "diag.site = 127.0.0.72 LO 本地站点\n"
                                        << "diag.dns_server = 127.0.0.73\n"
                                        << "test.dns_port = " << dns.Port() << "\n"
                                        << "test.http_port = " << site.Port() << "\n";
  r = Cli({"diag", "normal"});
  // Exit 0 or 2 are both allowed because the gateway and DNS checks depend on the machine the test
  // runs on.
  EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 2) << r.exitCode;
  const std::vector<std::string> lines = r.Lines();
  // Five checks, each on its own line, whether they pass or not.
  ASSERT_EQ(lines.size(), 5u) << r.out << r.err;
  EXPECT_TRUE(
      Has(lines[0], R"({"type":"check","sequence":"normal","title":"检查本机网关设置....","success":)"));
  EXPECT_TRUE(
      Has(lines[1], R"({"type":"check","sequence":"normal","title":"检查本机DNS设置.....","success":)"));
  EXPECT_EQ(
      lines[2],
      R"({"type":"check","sequence":"normal","title":"检查域名翻转........","success":true,"information":"LO 127.0.0.72"})");
  EXPECT_EQ(
      lines[3],
      R"({"type":"check","sequence":"normal","title":"检查UDP外发.........","success":true,"information":"LO 192.0.2.10"})");
  EXPECT_EQ(
      lines[4],
      R"({"type":"check","sequence":"normal","title":"检查TCP外连.........","success":true,"information":"127.0.0.72 127.0.0.72 本地站点"})");

  // A failed check exits with 2; a sequence that is not one is a usage error.
  testsupport::RefusedTcpPort refused(exchange_.Addr());
  // The message port now points at a refusing port on the exchange's address, so the service TCP
  // check fails.
  std::ofstream(deploy_, std::ios::app) << "test.message_port = " << refused.Port() << "\n";
  r = Cli({"diag", "service"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(Has(r.out, R"("title":"检查驿途TCP通讯...","success":false,"information":""})")) << r.out;
  // A missing sequence, an unknown one and an extra argument are all usage errors: exit 64,
  // nothing on standard output, and the reason on standard error.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"diag"}, {"diag", "both"}, {"diag", "normal", "extra"}}) {
    r = Cli(args);
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(Has(r.err, "diag needs 'normal' or 'service'")) << r.err;
  }
}

}  // namespace

namespace {

// The arguments of a running process as /proc shows them to every local user.
std::string CommandLineOf(pid_t pid) {
  // /proc separates arguments with NUL bytes; turning them into spaces lets plain substring
  // searches span arguments.
  std::string text = testsupport::ReadFileBytes("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// While a login hangs, the process's visible command line must no longer contain the password,
// whichever way it was passed.
TEST_F(CliE2E, APasswordArgumentIsBlankedWhileTheProgramRuns) {
  // The exchange reads the login and never answers: the program waits.
  TExchangeFaults silent;
  // A silent exchange keeps the child waiting, so its command line can be read while it still
  // runs.
  silent.Silent = true;
  exchange_.Server().SetFaults("", silent);
  const std::string secret = "s3cret-on-the-line";
  const std::vector<std::vector<std::string>> lines = {
      {"--user", U::kViewer, "--password", secret, "login"},
      {"login", U::kViewer, secret},
      {"--password", secret, "--user", U::kViewer, "board", "40000"},
  };
  for (std::vector<std::string> line : lines) {
    // After the five prepended items, line[5] is the first original argument; it labels the
    // failure messages below.
    line.insert(line.begin(), {kCli, "--deploy", deploy_, "--home", dir_.Str()});
    std::vector<char*> argv;
    for (std::string& a : line) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to /dev/null: nothing reads it, and the child must not block on a full pipe.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const uint64_t before = exchange_.Server().Stats().Exchanges;
    pid_t pid = -1;
    // The child inherits the test's environment through environ.
    ASSERT_EQ(posix_spawn(&pid, kCli, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Once the login reached the exchange the arguments have long been read.
    for (int i = 0; i < 1000 && exchange_.Server().Stats().Exchanges == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Read before the kill, while the process and its /proc entry still exist.
    const std::string seen = CommandLineOf(pid);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_GT(exchange_.Server().Stats().Exchanges, before) << line[5];
    EXPECT_EQ(seen.find(secret), std::string::npos) << seen;
    // Only the password may be blanked; the other arguments must stay visible.
    EXPECT_NE(seen.find("--deploy " + deploy_), std::string::npos) << "the other arguments stay: " << seen;
  }
}

TEST_F(CliE2E, ThePasswordFromStandardInput) {
  const struct {
    std::string input;
    int exitCode;
    std::string start;  // of standard output
  } cases[] = {
      {std::string(U::kViewerPassword) + "\n", 0, R"({"type":"login","user":"viewer",)"},
      {std::string(U::kViewerPassword) + "\r\nsecond line\n", 0, R"({"type":"login","user":"viewer",)"},
      {U::kViewerPassword, 0, R"({"type":"login","user":"viewer",)"},  // no line end
      {"wrong\n", 1, R"({"type":"error","command":"login","error":"refused","result":2,)"},
      {"\n", 64, ""},  // an empty password
      {"", 64, ""},    // nothing at all
  };
  for (const auto& c : cases) {
    const ProgramResult r =
        Cli({"--user", U::kViewer, "--password-stdin", "login"}, nullptr, nullptr, c.input);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.input << r.err;
    EXPECT_EQ(r.out.rfind(c.start, 0), 0u) << r.out;
    if (c.exitCode == 64) {
      EXPECT_TRUE(r.out.empty()) << r.out;
    }
  }
}

// A CLI run that goes on until told to stop: its standard output read line
// by line while it runs.
class RunningCli {
 public:
  RunningCli(const std::vector<std::string>& args, const std::string& home) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // The child drops its copy of the read end.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> argv = {kCli};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    // The child gets only these three variables; its home folder is given through XDG_CONFIG_HOME.
    std::vector<std::string> env = {"WMQPT_USER=" + std::string(U::kViewer),
                                    "WMQPT_PASSWORD=" + std::string(U::kViewerPassword),
                                    "XDG_CONFIG_HOME=" + home};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // If the spawn fails, pid_ stays -1, so the destructor sends no signal.
    if (posix_spawn(&pid_, kCli, &actions, nullptr, argp.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, read returns 0 once the child exits, and Line ends with
    // nothing.
    close(fds[1]);
    fd_ = fds[0];
  }
  ~RunningCli() {
    // A child already reaped by Stop is not signalled again.
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(fd_);
  }
  // The next line, or nothing within Ms.
  std::optional<std::string> Line(int ms = 10000) {
    // One deadline covers all reads, however many partial chunks arrive.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      // Lines already buffered are returned before any further read.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // On a timeout or an interrupted poll, the loop checks the deadline again.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(fd_, buf, sizeof buf);
      // At end of file or on an error, any partial line left in buffer_ is never returned.
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  // Sends Signal and returns the exit code (-1: killed or no end within 10 s).
  int Stop(int signal) {
    kill(pid_, signal);
    // Polls up to 1000 × 10 ms = 10 s for the child to exit.
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        // A death by signal also reports -1, so only a normal exit gives a code.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  // Set once Stop has reaped the child.
  bool ended_ = false;
  // Bytes read past the last newline, kept for the next call to Line.
  std::string buffer_;
};

TEST_F(CliE2E, WatchPrintsEachOfferOnceAsItArrivesUntilSignalled) {
  // Two freight offers, "offer 500" and "offer 501", in city 40197, which the city name given to
  // watch resolves to.
  exchange_.Publish(40197, mcFreight, 2, 500);
  RunningCli watch({"--deploy", deploy_, "--home", dir_.Str(), "watch", "深圳", "--category", "20004"},
                   dir_.Str());
  // The header comes first with the current total, then each existing offer once.
  EXPECT_EQ(watch.Line().value_or(""), R"({"type":"watch","city":40197,"category":20004,"total":2})");
  EXPECT_TRUE(Has(watch.Line().value_or(""), R"("content":"offer 500")"));
  EXPECT_TRUE(Has(watch.Line().value_or(""), R"("content":"offer 501")"));
  // A vehicle offer falls outside category 20004, so the next line must be the freight offer
  // published after it.
  exchange_.Publish(40197, mcVehicle, 1, 600);  // another category: not shown
  exchange_.Publish(40197, mcFreight, 1, 700);
  const std::string next = watch.Line(15000).value_or("");
  // The new offer is at index 0 and position 3: the two earlier offers plus this one.
  EXPECT_TRUE(Has(next, R"({"type":"message","index":0,"position":3,)")) << next;
  EXPECT_TRUE(Has(next, R"("content":"offer 700")")) << next;
  // SIGINT ends the watch with exit code 0.
  EXPECT_EQ(watch.Stop(SIGINT), 0);
}

TEST_F(CliE2E, BoardTakesACityName) {
  exchange_.Publish(40197, mcFreight, 1, 800);
  // The city name is resolved to code 40197, which the output shows.
  const ProgramResult r = Cli({"board", "深圳"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.out, R"("city":40197)"));
  EXPECT_TRUE(Has(r.out, R"("content":"offer 800")"));
}

}  // namespace
