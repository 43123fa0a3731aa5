// The wmqpt-exchange program as a separate process: its options, the ready
// line with the ports it bound, a seeded farm kept in a database file across
// a restart, a farm of member processes over one file that outlives a
// member, the control port, fault switches given at the start, the fixed
// ports moved by --port-offset, a clean stop on SIGTERM, and the identity
// site that takes checks only for accounts logged in on the message server.
// Addresses 127.0.0.150 to 127.0.0.159; 127.0.0.161 to 127.0.0.163 for a farm
// of member processes over one database file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/uLogin.h"
#include "protocol/uIdCheckWire.h"
#include "protocol/uMsgPackEx.h"
#include "tests/exchange/ExchangeTestUtil.h"
#include "tests/support/TempDir.h"
#include "zrnet/ZRHTTP.h"

extern char** environ;

using namespace xtest;

namespace {

constexpr const char* kProgram = WMQPT_EXCHANGE_PROGRAM;

// The program running with Args; its standard output is read up to the
// ready line, its standard error is collected on a thread.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    args.insert(args.begin(), kProgram);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, kProgram, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    if (rc != 0) {
      close(err[0]);
      pid_ = -1;
      throw std::runtime_error("cannot start " + std::string(kProgram));
    }
    errReader_ = std::thread([this, fd = err[0]] {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard<std::mutex> lock(mutex_);
        err_.append(buf, static_cast<size_t>(n));
      }
      close(fd);
    });
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (errReader_.joinable()) errReader_.join();
    close(out_);
  }

  // The first line of standard output ("" when the program ended first or
  // nothing came within TimeoutMs).
  std::string ReadLine(int timeoutMs = 15000) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
              .count();
      pollfd p{out_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return "";
      char c;
      if (read(out_, &c, 1) != 1) return "";
      if (c == '\n') return line;
      line += c;
    }
  }
  // The rest of standard output, until the program closes it.
  std::string ReadAll() {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(out_, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    return all;
  }

  // Sends Signal (0: none) and waits for the exit; the exit status, or -1
  // when it did not end within TimeoutMs (it is then killed).
  int Stop(int signal = SIGTERM, int timeoutMs = 15000) {
    if (signal) kill(pid_, signal);
    int status = 0;
    const bool ended = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeoutMs);
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (errReader_.joinable()) errReader_.join();
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Err() {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::thread errReader_;
  std::mutex mutex_;
  std::string err_;
};

// The ready line's values: tcp, probe, report, control, addresses.
std::map<std::string, std::string> ReadyValues(const std::string& line) {
  std::map<std::string, std::string> v;
  if (line.rfind("ready ", 0) != 0) return v;
  size_t pos = 6;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    const std::string pair = line.substr(pos, end - pos);
    const size_t eq = pair.find('=');
    if (eq != std::string::npos) v[pair.substr(0, eq)] = pair.substr(eq + 1);
    pos = end + 1;
  }
  return v;
}

uint16_t PortOf(const std::map<std::string, std::string>& v, const std::string& key) {
  return static_cast<uint16_t>(std::stoi(v.at(key)));
}

std::vector<std::string> FreePorts(const std::vector<std::string>& more = {}) {
  std::vector<std::string> a = {"--port", "0", "--probe-port", "0", "--report-port", "0"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// One line to the control port and its reply, up to "ok" or "error: ...".
std::string ControlLine(const std::string& addr, uint16_t port, const std::string& line) {
  RawConnection c(addr, port);
  c.Send(line + "\n");
  std::string reply;
  WaitUntil([&] {
    reply += c.Receive(4096, 50);
    return reply.find("ok\n") != std::string::npos || reply.find("error: ") != std::string::npos;
  });
  return reply;
}

TEST(ExchangeProgram, HelpNamesEveryOptionAndBadOptionsAreRefused) {
  Program help({"--help"});
  const std::string text = help.ReadAll();
  EXPECT_EQ(help.Stop(0), 0);
  for (const char* option : {"--db",
                             "--seed demo",
                             "--seed-value",
                             "--listen",
                             "--farm",
                             "--allow-non-loopback",
                             "--port ",
                             "--probe-port",
                             "--report-port",
                             "--port-offset",
                             "--control-port",
                             "--max-connections",
                             "--max-per-peer",
                             "--session-lifetime",
                             "--first-request-timeout",
                             "--idle-timeout",
                             "--request-timeout",
                             "--fault",
                             "delay=",
                             "close-after=",
                             "refuse",
                             "silent",
                             "drop-probes",
                             "garbage",
                             "--upgrade-dir",
                             "--upgrade-port",
                             "--upgrade-fault",
                             "--help"})
    EXPECT_NE(text.find(option), std::string::npos) << option;

  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  } const cases[] = {
      {{"--bogus"}, 2, "unknown option \"--bogus\""},
      {{"--port", "70000"}, 2, "--port: expected a number from 0 to 65535"},
      {{"--listen"}, 2, "--listen needs a value"},
      {{"--seed", "other"}, 2, "--seed: the only data set is \"demo\""},
      {FreePorts({"--listen", "127.0.0.150", "--fault", "127.0.0.150:explode"}), 2, "unknown fault switch"},
      {FreePorts({"--listen", "127.0.0.150", "--fault", "127.0.0.9:refuse"}), 2, "does not serve 127.0.0.9"},
      {FreePorts({"--listen", "10.1.2.3"}), 1, "not a loopback address (--allow-non-loopback)"},
      {{"--farm", "127.0.0.161,one"}, 2, "--farm: \"one\" is not an IPv4 address"},
      {{"--listen", "127.0.0.161", "--farm", "127.0.0.161,127.0.0.162"}, 2, "share one --db file"},
      {{"--db", "/nonexistent/x.db", "--listen", "127.0.0.161", "--farm", "127.0.0.162,127.0.0.163"},
       2,
       "--farm does not name the --listen address 127.0.0.161"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    Program p(k.args);
    EXPECT_EQ(p.ReadLine(), "");
    EXPECT_EQ(p.Stop(0), k.status);
    EXPECT_NE(p.Err().find(k.message), std::string::npos) << p.Err();
  }
}

TEST(ExchangeProgram, ASeededFarmInAFileSurvivesARestart) {
  const std::string dir = testing::TempDir() + "xsrv-program-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string db = dir + "/exchange.db";
  const std::vector<std::string> args =
      FreePorts({"--db", db, "--seed", "demo", "--listen", "127.0.0.150,127.0.0.151", "--control-port", "0"});
  constexpr int32_t kGuangzhou = 40192;
  int32_t total = 0;
  {
    Program p(args);
    const auto ready = ReadyValues(p.ReadLine());
    ASSERT_EQ(ready.count("tcp"), 1u) << p.Err();
    EXPECT_EQ(ready.at("addresses"), "127.0.0.150,127.0.0.151");
    const std::vector<std::string> farm = {"127.0.0.150", "127.0.0.151"};
    auto c = ClientOf(farm, PortOf(ready, "tcp"), PortOf(ready, "probe"));
    TMPLogin03Response login = Login(*c, "demo", "demo123");
    ASSERT_EQ(login.Result, 0);
    EXPECT_EQ(login.AreaServers.Count, 1);
    // The demo board holds offers; one more is published.
    TMPGetNew02Request page;
    page.Kind = 1;
    page.Region = kGuangzhou;
    TMPGetNew02Response n;
    c->Exchange(page, n);
    EXPECT_GT(n.Total, 20);
    EXPECT_EQ(Contents(n).size(), 20u);
    ASSERT_EQ(Login(*c, "fast", "fast123").Result, 0);
    TMPUpload01Request up;
    up.Category = mcFreight;
    up.CityFrom = up.CityPut = up.UserRegion = kGuangzhou;
    up.CityTo = 40443;
    up.Content = Gbk("广州到北京 钢材 30吨 (WM)");
    up.Tel = "13757100000";
    up.UserName = "fast";
    TMPUpload01Response accepted;
    c->Exchange(up, accepted);
    EXPECT_EQ(accepted.Result, n.Total + 1);
    total = accepted.Result;

    // The control port switches faults at run time.
    const uint16_t control = PortOf(ready, "control");
    EXPECT_EQ(ControlLine("127.0.0.150", control, "fault 127.0.0.150:refuse"), "ok\n");
    EXPECT_FALSE(RawConnection("127.0.0.150", PortOf(ready, "tcp")).Connected());
    EXPECT_TRUE(RawConnection("127.0.0.151", PortOf(ready, "tcp")).Connected());
    EXPECT_EQ(ControlLine("127.0.0.150", control, "faults"), "127.0.0.150 refuse\n127.0.0.151 none\nok\n");
    EXPECT_EQ(ControlLine("127.0.0.150", control, "fault 127.0.0.150:refuse=0"), "ok\n");
    EXPECT_TRUE(RawConnection("127.0.0.150", PortOf(ready, "tcp")).Connected());
    EXPECT_EQ(ControlLine("127.0.0.150", control, "fault 127.0.0.150:melt").rfind("error: ", 0), 0u);
    EXPECT_NE(ControlLine("127.0.0.150", control, "stats").find("exchanges="), std::string::npos);

    c.reset();
    EXPECT_EQ(p.Stop(SIGTERM), 0);
    const std::string err = p.Err();
    EXPECT_NE(err.find("user=\"demo\" 0x10 TMPLogin03Request result=\"login demo: ok\""), std::string::npos)
        << err;
    EXPECT_NE(err.find("0x30 TMPUpload01Request"), std::string::npos);
    EXPECT_NE(err.find("stopped"), std::string::npos);
    EXPECT_EQ(err.find("demo123"), std::string::npos);
    EXPECT_EQ(err.find("fast123"), std::string::npos);
  }
  {
    // The file is not seeded again: the published offer is still the newest.
    Program p(args);
    const auto ready = ReadyValues(p.ReadLine());
    ASSERT_EQ(ready.count("tcp"), 1u) << p.Err();
    auto c = ClientOf({"127.0.0.151"}, PortOf(ready, "tcp"), PortOf(ready, "probe"));
    ASSERT_EQ(Login(*c, "fast", "fast123").Result, 0);
    TMPGetNew02Request page;
    page.Kind = 1;
    page.Region = kGuangzhou;
    TMPGetNew02Response n;
    c->Exchange(page, n);
    EXPECT_EQ(n.Total, total);
    ASSERT_FALSE(Contents(n).empty());
    EXPECT_EQ(Contents(n)[0], Gbk("广州到北京 钢材 30吨 (WM)"));
    c.reset();
    EXPECT_EQ(p.Stop(SIGINT), 0);
  }
  std::filesystem::remove_all(dir);
}

// The farm as separate processes over one database file: each member
// listens on its own address and hands out the others at login; what one
// member takes, every member serves; and when the member a client uses dies
// without a word (SIGKILL), the client's next command is served by another
// member, logged in there anew.
TEST(ExchangeProgram, AFarmOfMemberProcessesOutlivesAMember) {
  testsupport::TempDir dir("xsrv-farm");
  const std::string db = dir.File("exchange.db");
  const std::vector<std::string> farm = {"127.0.0.161", "127.0.0.162", "127.0.0.163"};
  const std::string farmList = farm[0] + "," + farm[1] + "," + farm[2];
  // The first member picks the ports and seeds the file; the others take
  // the same ports on their own addresses and find the file seeded.
  std::vector<std::unique_ptr<Program>> members;
  members.push_back(std::make_unique<Program>(
      FreePorts({"--db", db, "--seed", "demo", "--listen", farm[0], "--farm", farmList})));
  const auto ready = ReadyValues(members[0]->ReadLine());
  ASSERT_EQ(ready.count("tcp"), 1u) << members[0]->Err();
  for (size_t i = 1; i < farm.size(); ++i) {
    members.push_back(std::make_unique<Program>(std::vector<std::string>{
        "--db", db, "--seed", "demo", "--listen", farm[i], "--farm", farmList, "--port", ready.at("tcp"),
        "--probe-port", ready.at("probe"), "--report-port", ready.at("report")}));
    const auto r = ReadyValues(members[i]->ReadLine());
    ASSERT_EQ(r.count("tcp"), 1u) << members[i]->Err();
    EXPECT_EQ(r.at("tcp"), ready.at("tcp"));
  }
  const uint16_t port = PortOf(ready, "tcp"), probe = PortOf(ready, "probe");

  // Each member's area-server table lists the other two.
  for (const std::string& member : farm) {
    auto c = ClientOf({member}, port, probe);
    const TMPLogin03Response login = Login(*c, "viewer", "view123");
    ASSERT_EQ(login.Result, 0) << member;
    std::set<std::string> table, others(farm.begin(), farm.end());
    others.erase(member);
    for (int32_t k = 0; k < login.AreaServers.Count; ++k)
      table.insert(LongToIPv4Text(login.AreaServers.Items[static_cast<size_t>(k)].Address));
    EXPECT_EQ(table, others) << member;
  }

  // Published through the second member, on the third member's board.
  constexpr int32_t kHangzhou = 40073;
  TMPGetNew02Request page;
  page.Kind = 1;
  page.Region = kHangzhou;
  auto second = ClientOf({farm[1]}, port, probe), third = ClientOf({farm[2]}, port, probe);
  ASSERT_EQ(Login(*second, "fast", "fast123").Result, 0);
  ASSERT_EQ(Login(*third, "viewer", "view123").Result, 0);
  TMPGetNew02Response before, after;
  third->Exchange(page, before);
  ASSERT_GT(before.Total, 20);
  TMPUpload01Request up;
  up.Category = mcFreight;
  up.CityFrom = up.CityPut = up.UserRegion = kHangzhou;
  up.CityTo = 40332;
  up.Content = Gbk("杭州到上海 服装 5吨 (WM)");
  up.Tel = "13757100001";
  up.UserName = "fast";
  TMPUpload01Response accepted;
  second->Exchange(up, accepted);
  EXPECT_EQ(accepted.Result, before.Total + 1);
  third->Exchange(page, after);
  EXPECT_EQ(after.Total, before.Total + 1);
  ASSERT_FALSE(Contents(after).empty());
  EXPECT_EQ(Contents(after)[0], up.Content);
  second.reset();
  third.reset();

  // A client of the whole farm, as the program sets it up, logs in.
  TdmMainOptions options;
  options.ConfigPath = dir.File("wmqpt.cfg");
  options.KeyDir = dir.Str();
  options.Deploy.ServiceHost = farm[0];
  options.Deploy.ServerList = farm[1] + "," + farm[2];
  options.Deploy.MessagePort = port;
  options.Deploy.ProbePort = probe;
  options.Deploy.ReportPort = PortOf(ready, "report");
  TdmMain dm(options);
  Login(dm, "viewer", "view123");
  const auto current = [&] {
    auto lock = dm.TcpClient().LockExchange();
    return dm.TcpClient().Handler()->Current();
  };
  const std::string used = current();
  const size_t dead = static_cast<size_t>(std::find(farm.begin(), farm.end(), used) - farm.begin());
  ASSERT_LT(dead, farm.size()) << used;
  TMPGetNew02Response first;
  dm.Channel().Exchange(page, first);
  EXPECT_EQ(first.Total, after.Total);

  // Its member dies without a word. The command then under way finds the
  // connection gone; the client drops it, as after any failed exchange, and
  // the next command goes to another member, which logs the client in first.
  EXPECT_EQ(members[dead]->Stop(SIGKILL), -1);
  TMPGetNew02Response next;
  try {
    dm.Channel().Exchange(page, next);
  } catch (const std::exception& e) {
    SCOPED_TRACE(std::string("the command under way: ") + e.what());
    dm.Channel().Exchange(page, next);
  }
  EXPECT_EQ(next.Total, after.Total);
  ASSERT_FALSE(Contents(next).empty());
  EXPECT_EQ(Contents(next)[0], up.Content);
  const std::string now = current();
  EXPECT_NE(now, used);
  const size_t serving = static_cast<size_t>(std::find(farm.begin(), farm.end(), now) - farm.begin());
  ASSERT_LT(serving, farm.size()) << now;
  const auto servedAfterLogin = [&] {
    const std::string log = members[serving]->Err();
    const size_t login = log.rfind("user=\"viewer\" 0x10 TMPLogin03Request result=\"login viewer: ok\"");
    return login != std::string::npos && log.find("TMPGetNew02Request", login) != std::string::npos;
  };
  EXPECT_TRUE(WaitUntil(servedAfterLogin)) << members[serving]->Err();
  dm.DataModuleDestroy();
  for (size_t i = 0; i < members.size(); ++i) {
    if (i != dead) {
      EXPECT_EQ(members[i]->Stop(SIGTERM), 0) << farm[i];
    }
  }
}

TEST(ExchangeProgram, PortOffsetAndFaultsFromTheStart) {
  // The protocol's ports moved by an offset, on an address of this test's
  // own (so no other program holds them); another offset when one is taken.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int offset = 20000 + static_cast<int>((getpid() * 7 + attempt * 131) % 9000);
    Program p({"--listen", "127.0.0.152,127.0.0.153", "--port-offset", std::to_string(offset), "--fault",
               "127.0.0.153:drop-probes,garbage", "--fault", "127.0.0.152:delay=1"});
    const auto ready = ReadyValues(p.ReadLine());
    if (ready.empty()) continue;
    EXPECT_EQ(PortOf(ready, "tcp"), 27262 + offset);
    EXPECT_EQ(PortOf(ready, "probe"), 6299 + offset);
    EXPECT_EQ(PortOf(ready, "report"), 25717 + offset);
    EXPECT_EQ(ready.at("control"), "-");
    std::optional<std::string> a = Probe("127.0.0.152", static_cast<uint16_t>(6299 + offset), 3000);
    ASSERT_TRUE(a && a->size() == 47u);
    EXPECT_EQ(static_cast<uint8_t>((*a)[41]) | (static_cast<uint8_t>((*a)[42]) << 8), 27262 + offset);
    // The farm client picks the member that answers; the other answers garbage.
    auto c = ClientOf({"127.0.0.153", "127.0.0.152"}, static_cast<uint16_t>(27262 + offset),
                      static_cast<uint16_t>(6299 + offset));
    EXPECT_EQ(Login(*c, "nobody", "x").Result, 1);
    {
      auto lock = c->LockExchange();
      EXPECT_EQ(c->Handler()->Current(), "127.0.0.152");
    }
    RawConnection raw("127.0.0.153", static_cast<uint16_t>(27262 + offset));
    raw.Send(MPPacket(LoginRequest("nobody", "x")));
    const std::string garbage = raw.Receive(4, 5000);
    ASSERT_EQ(garbage.size(), 4u);
    EXPECT_NE(garbage, std::string("\x01\x00\x00\x00", 4));
    c.reset();
    EXPECT_EQ(p.Stop(SIGTERM), 0);
    EXPECT_NE(p.Err().find("probe dropped (fault)"), std::string::npos);
    return;
  }
  FAIL() << "no free offset found";
}

TEST(ExchangeProgram, UpgradeSiteAndUsageReportsThroughTheControlPort) {
  const std::string dir = testing::TempDir() + "xsrv-upgrade-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir + "/wmqptvi.txt") << "4700\r\n4705\r\n";
    std::ofstream(dir + "/radod.exe") << std::string(5000, 'x');
  }
  Program p(FreePorts({"--listen", "127.0.0.154,127.0.0.155", "--control-port", "0", "--upgrade-dir", dir,
                       "--upgrade-port", "0", "--upgrade-fault", "program:cut=100"}));
  const auto ready = ReadyValues(p.ReadLine());
  ASSERT_EQ(ready.count("upgrade"), 1u) << p.Err();
  const uint16_t http = PortOf(ready, "upgrade"), control = PortOf(ready, "control");
  auto get = [&](const char* addr, const std::string& path) {
    RawConnection c(addr, http);
    c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string reply;
    c.WaitClosed(5000, &reply);
    return reply;
  };
  // Both addresses serve the site; the switch from the start cuts the program.
  EXPECT_TRUE(get("127.0.0.155", "/radod/pda/wmqptvi.txt").ends_with("\r\n\r\n4700\r\n4705\r\n"));
  const std::string cut = get("127.0.0.154", "/radod/pda/radod.exe");
  EXPECT_NE(cut.find("Content-Length: 5000\r\n"), std::string::npos);
  EXPECT_EQ(cut.size() - cut.find("\r\n\r\n") - 4, 100u);
  EXPECT_EQ(ControlLine("127.0.0.154", control, "upgrade-faults"), "version none\nprogram cut=100\nok\n");
  EXPECT_EQ(ControlLine("127.0.0.154", control, "upgrade-fault version:404"), "ok\n");
  EXPECT_EQ(get("127.0.0.154", "/radod/pda/wmqptvi.txt").rfind("HTTP/1.1 404 ", 0), 0u);
  EXPECT_EQ(ControlLine("127.0.0.154", control, "upgrade-fault version:bogus").rfind("error: ", 0), 0u);

  // A usage report is recorded and counted.
  TMPUserReport02Request report;
  report.UserName = "demo";
  report.ClientBuild = 4700;
  RawConnection r("127.0.0.155", PortOf(ready, "report"));
  r.Send(MPPacket(report));
  EXPECT_EQ(r.Receive(4, 5000).size(), 4u);
  const std::string stats = ControlLine("127.0.0.154", control, "stats");
  EXPECT_NE(stats.find(" reports=1"), std::string::npos) << stats;
  EXPECT_NE(stats.find(" upgrade-version=1 upgrade-downloads=0"), std::string::npos) << stats;
  EXPECT_EQ(p.Stop(SIGTERM), 0);
  std::filesystem::remove_all(dir);

  // Without a folder there is no site, and its options are refused.
  Program none(FreePorts({"--listen", "127.0.0.156"}));
  EXPECT_EQ(ReadyValues(none.ReadLine())["upgrade"], "-");
  Program bad(FreePorts({"--listen", "127.0.0.156", "--upgrade-port", "0"}));
  EXPECT_EQ(bad.Stop(0), 2);
  EXPECT_NE(bad.Err().find("need --upgrade-dir"), std::string::npos);
}

// The identity site of the program asks its message server who is logged
// in from where: a check is taken only for an account with a session from
// the same address, and its photograph goes to that account only.
TEST(ExchangeProgram, IdentityChecksOnlyForAccountsLoggedInFromTheSameAddress) {
  Program p(FreePorts({"--seed", "demo", "--listen", "127.0.0.157", "--control-port", "0", "--idcheck-port",
                       "0"}));
  const auto ready = ReadyValues(p.ReadLine());
  ASSERT_EQ(ready.count("idcheck"), 1u) << p.Err();
  const uint16_t site = PortOf(ready, "idcheck");
  const std::string id = "110101198005120137";
  // One HTTP request from the loopback address From; the reply's status line
  // and body.
  const auto http = [&](const std::string& from, const std::string& head, const std::string& body = {}) {
    RawConnection c("127.0.0.157", site, 0, from);
    c.Send(head + "Host: x\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body);
    std::string reply;
    c.WaitClosed(5000, &reply);
    const size_t end = reply.find("\r\n\r\n");
    return std::make_pair(reply.substr(0, reply.find("\r\n")),
                          end == std::string::npos ? std::string() : reply.substr(end + 4));
  };
  const auto check = [&](const std::string& from, const std::string& user) {
    const std::string name = Gbk("王建国");
    const std::string form = "username=" + URLEncode(user) + "&Card_ID=" + id + "&Card_Name=" + URLEncode(name) +
                             "&CRC=" + IdCheckDigest(MsgConst::IdCheckTag, user, id, name);
    return GbkToUtf8(http(from, std::string("POST ") + IdCheckWire::kIdentityPath +
                                    " HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n",
                          form)
                         .second);
  };
  const auto photo = [&](const std::string& from, const std::string& user) {
    return http(from, std::string("GET ") + IdCheckWire::kPhotoPath + "?id=" + id + "&username=" + user +
                          " HTTP/1.1\r\n")
        .first;
  };
  const auto charges = [&] {
    const std::string stats = ControlLine("127.0.0.157", PortOf(ready, "control"), "stats");
    const size_t at = stats.find("idcheck-charges=");
    return at == std::string::npos ? std::string("?") : stats.substr(at + 16, stats.find_first_of(" \n", at) - at - 16);
  };
  EXPECT_EQ(check("127.0.0.158", "demo"), "ERR\r\n请先登录");
  EXPECT_EQ(check("127.0.0.158", "nosuchuser"), "ERR\r\n请先登录");
  EXPECT_EQ(charges(), "0");

  // Two accounts log in from 127.0.0.158, one of them checks the number.
  std::vector<std::unique_ptr<RawConnection>> logins;
  for (const auto& [user, password] : {std::pair{"demo", "demo123"}, std::pair{"zhangsan", "zs2024"}}) {
    logins.push_back(std::make_unique<RawConnection>("127.0.0.157", PortOf(ready, "tcp"), 0, "127.0.0.158"));
    logins.back()->Send(MPPacket(LoginRequest(user, password)));
    ASSERT_FALSE(logins.back()->Receive(1, 5000).empty()) << user;
  }
  EXPECT_EQ(check("127.0.0.159", "demo"), "ERR\r\n请先登录") << "not from the address of the session";
  EXPECT_EQ(check("127.0.0.158", "demo"), "OK\r\n03\r\n1");
  EXPECT_EQ(charges(), "1");
  EXPECT_EQ(photo("127.0.0.158", "demo"), "HTTP/1.1 200 OK");
  EXPECT_EQ(photo("127.0.0.158", "zhangsan").rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(photo("127.0.0.159", "demo").rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(p.Stop(SIGTERM), 0);
  EXPECT_NE(p.Err().find("idcheck identity user=demo refused: no session from 127.0.0.158"), std::string::npos);
}

}  // namespace
