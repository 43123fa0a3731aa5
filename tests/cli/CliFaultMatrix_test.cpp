// The board command against a connection cut after every possible number of
// bytes: the exchange's answers pass through a relay that forwards the first
// N bytes of each connection and then closes it, for N across the login
// response and the board page. Every run must end, either with the exact
// output of an uncut run and exit 0, or with exit 2 and one network error
// line (nothing that reads as success). Then the other commands that talk
// to the exchange, cut inside their own exchanges: the same error shape.
// In-process, so the matrix stays quick.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/CliCommands.h"
#include "protocol/uMsgItem.h"
#include "tests/support/LocalExchange.h"
#include "tests/support/TempDir.h"

using testsupport::LocalExchange;
using testsupport::TempDir;
using U = testsupport::LocalExchangeUsers;

namespace {

// Relays one connection at a time from Addr to the exchange; of what the
// exchange answers, at most Budget bytes a connection reach the client,
// then both ends are closed.
class CuttingRelay {
 public:
  CuttingRelay(const std::string& addr, const std::string& upstreamAddr, uint16_t upstreamPort)
      : addr_(addr), upstream_(upstreamAddr), upstreamPort_(upstreamPort) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = Addr(addr_, 0);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listen_, 8) != 0)
      throw std::runtime_error("relay: cannot listen on " + addr_);
    socklen_t len = sizeof sa;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    stop_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Loop(); });
  }
  ~CuttingRelay() {
    uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    thread_.join();
    close(listen_);
    close(stop_);
  }

  uint16_t Port() const { return port_; }
  void SetBudget(int64_t bytes) { budget_ = bytes; }
  // Connections relayed to their end so far.
  int Finished() const { return finished_; }
  // Bytes the exchange sent on the last connection (before any cut), once
  // more than Before connections have ended.
  int64_t LastUpstreamBytes(int before = 0) const {
    for (int i = 0; i < 500 && finished_ <= before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return lastUpstream_;
  }

 private:
  static sockaddr_in Addr(const std::string& addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    return sa;
  }

  void Loop() {
    for (;;) {
      pollfd fds[2] = {{stop_, POLLIN, 0}, {listen_, POLLIN, 0}};
      poll(fds, 2, -1);
      if (fds[0].revents) return;
      const int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa = Addr(upstream_, upstreamPort_);
      if (connect(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) Pump(client, server);
      close(server);
      close(client);
    }
  }

  void Pump(int client, int server) {
    const int64_t budget = budget_;
    int64_t passed = 0, upstream = 0;
    char buf[16384];
    for (;;) {
      if (passed >= budget) break;
      pollfd fds[3] = {{stop_, POLLIN, 0}, {client, POLLIN, 0}, {server, POLLIN, 0}};
      poll(fds, 3, -1);
      if (fds[0].revents) break;
      if (fds[1].revents) {
        const ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0 || send(server, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      if (fds[2].revents) {
        const ssize_t n = recv(server, buf, sizeof buf, 0);
        if (n <= 0) break;
        upstream += n;
        const ssize_t pass = static_cast<ssize_t>(std::min<int64_t>(n, budget - passed));
        if (send(client, buf, static_cast<size_t>(pass), MSG_NOSIGNAL) != pass) break;
        passed += pass;
      }
    }
    lastUpstream_ = upstream;
    ++finished_;
  }

  std::string addr_, upstream_;
  uint16_t upstreamPort_;
  uint16_t port_ = 0;
  int listen_ = -1, stop_ = -1;
  std::atomic<int64_t> budget_{INT64_MAX};
  std::atomic<int64_t> lastUpstream_{0};
  std::atomic<int> finished_{0};
  std::thread thread_;
};

struct CliRun {
  int code;
  std::string out, err;
};

TEST(CliFaultMatrix, EveryCutEndsInTheExactResultOrACleanNetworkError) {
  LocalExchange exchange({"127.0.0.81"});
  exchange.Publish(40000, mcFreight, 14, 0);
  exchange.Publish(40000, mcVehicle, 10, 14);
  CuttingRelay relay("127.0.0.82", exchange.Addr(), exchange.Port());
  TempDir dir;
  const std::string deploy = dir.File("wmqpt.deploy");
  std::ofstream(deploy) << "service.host = 127.0.0.82\nservice.servers = 127.0.0.82\n"
                        << "test.message_port = " << relay.Port() << "\ntest.probe_port = 9\n";
  setenv("XDG_CONFIG_HOME", dir.Str().c_str(), 1);  // the key that seals the saved password

  const auto run = [&] {
    std::ostringstream out, err;
    std::istringstream in(std::string(U::kViewerPassword) + "\n");
    const int code = RunCli(
        {"--deploy", deploy, "--home", dir.Str(), "--user", U::kViewer, "--password-stdin", "board", "40000"},
        out, err, in);
    return CliRun{code, out.str(), err.str()};
  };

  const CliRun whole = run();
  ASSERT_EQ(whole.code, kCliOk) << whole.out << whole.err;
  ASSERT_NE(whole.out.find(R"("total":24,"first":0,"count":20})"), std::string::npos) << whole.out;
  const int64_t total = relay.LastUpstreamBytes();  // the login response and the board page
  ASSERT_GT(total, 1000) << "the login response and a page of 20";

  const std::string failure =
      R"({"type":"error","command":"board","error":"network","message":"网络错误。","detail":")";
  int complete = 0, failed = 0;
  auto longest = std::chrono::steady_clock::duration::zero();
  // Every byte count through the login response and the page's head, then
  // a step of 17 through the messages, and the end itself.
  std::vector<int64_t> cuts;
  for (int64_t cut = 0; cut < total; cut += cut < 300 ? 1 : 17) cuts.push_back(cut);
  for (int64_t cut : {total - 1, total, total + 1}) cuts.push_back(cut);
  for (const int64_t cut : cuts) {
    relay.SetBudget(cut);
    const auto start = std::chrono::steady_clock::now();
    const CliRun r = run();
    longest = std::max(longest, std::chrono::steady_clock::now() - start);
    if (r.code == kCliOk) {
      ++complete;
      EXPECT_EQ(r.out, whole.out) << "cut at " << cut;
    } else {
      ++failed;
      EXPECT_EQ(r.code, kCliNetwork) << "cut at " << cut << ": " << r.out;
      EXPECT_EQ(r.out.rfind(failure, 0), 0u) << "cut at " << cut << ": " << r.out;
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << "cut at " << cut << ": " << r.out;
      EXPECT_GT(r.out.size(), failure.size() + 3) << "a cause in detail, cut at " << cut;
    }
    if (HasFailure()) break;  // one broken cut tells enough
  }
  EXPECT_GT(failed, 300);
  EXPECT_EQ(complete, 2);  // the cuts at and past the end
  EXPECT_LT(longest, std::chrono::seconds(10)) << "a cut run waited for a time-out";
  unsetenv("XDG_CONFIG_HOME");
}

// search, publish, tel and user with the connection cut after the login
// response, inside the command's own exchanges: exit 2, no line that reads
// as success, and as the last line the network error with the text the
// client shows and the library's cause. The upload has gone out whole
// before its answer is cut, so publishing tells an unknown outcome.
TEST(CliFaultMatrix, EveryCommandTellsACutExchangeInOneShape) {
  LocalExchange exchange({"127.0.0.83"});
  exchange.Publish(40000, mcFreight, 6, 0);
  TExchangeUser poster;  // publishes with no interval, so every cut may send again
  poster.name = "poster";
  poster.password = "pw-poster";
  poster.region = 40000;
  poster.tel1 = "0755-9";
  poster.publishRight = 1;
  exchange.Store().AddUser(poster);
  CuttingRelay relay("127.0.0.84", exchange.Addr(), exchange.Port());
  TempDir dir;
  const std::string deploy = dir.File("wmqpt.deploy");
  std::ofstream(deploy) << "service.host = 127.0.0.84\nservice.servers = 127.0.0.84\n"
                        << "test.message_port = " << relay.Port() << "\ntest.probe_port = 9\n";
  setenv("XDG_CONFIG_HOME", dir.Str().c_str(), 1);

  const auto run = [&](const std::vector<std::string>& command, const std::string& user,
                       const std::string& password) {
    std::vector<std::string> args = {"--deploy", deploy, "--home",          dir.Str(),
                                     "--user",   user,   "--password-stdin"};
    args.insert(args.end(), command.begin(), command.end());
    std::ostringstream out, err;
    std::istringstream in(password + "\n");
    const int code = RunCli(args, out, err, in);
    return CliRun{code, out.str(), err.str()};
  };
  const auto lines = [](const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  };

  const struct {
    std::vector<std::string> command;
    std::string user, password;
    std::string message;  // the text the client shows
    std::string before;   // the type of the lines allowed before the error
    std::string error = "network";
  } cases[] = {
      {{"search", "40000", "--any", "1"}, U::kViewer, U::kViewerPassword, "网络错误。", ""},
      {{"search", "40000"}, U::kViewer, U::kViewerPassword, "网络错误。", ""},  // the city's list
      {{"publish", "--kind", "freight"},
       "poster",
       "pw-poster",
       "网络中断，不能确定信息是否已发布。请稍后在信息板上查看。",
       "offer",
       "unknown"},
      {{"tel", "3", "--city", "40000"}, U::kViewer, U::kViewerPassword, "网络错误。", ""},
      {{"user", "publisher"}, U::kViewer, U::kViewerPassword, "网络错误。", ""},
  };
  for (const auto& c : cases) {
    const std::string name = c.command[0] + " " + c.command[1];
    // The bytes of the login alone, then of the whole command, uncut.
    relay.SetBudget(INT64_MAX);
    int finished = relay.Finished();
    const CliRun login = run({"login"}, c.user, c.password);
    ASSERT_EQ(login.code, kCliOk) << name << ": " << login.out;
    const int64_t loginBytes = relay.LastUpstreamBytes(finished);
    finished = relay.Finished();
    const CliRun whole = run(c.command, c.user, c.password);
    ASSERT_EQ(whole.code, kCliOk) << name << ": " << whole.out << whole.err;
    const int64_t total = relay.LastUpstreamBytes(finished);
    ASSERT_GT(total, loginBytes) << name;

    const std::string failure = R"({"type":"error","command":")" + c.command[0] + R"(","error":")" + c.error +
                                R"(","message":")" + c.message + R"(","detail":")";
    for (const int64_t cut : {loginBytes, loginBytes + 1, (loginBytes + total) / 2, total - 1}) {
      relay.SetBudget(cut);
      const CliRun r = run(c.command, c.user, c.password);
      const std::vector<std::string> out = lines(r.out);
      EXPECT_EQ(r.code, kCliNetwork) << name << ", cut at " << cut << ": " << r.out;
      ASSERT_FALSE(out.empty()) << name << ", cut at " << cut;
      EXPECT_EQ(out.back().rfind(failure, 0), 0u) << name << ", cut at " << cut << ": " << r.out;
      EXPECT_GT(out.back().size(), failure.size() + 2) << name << ": a cause in detail, cut at " << cut;
      for (size_t i = 0; i + 1 < out.size(); ++i)
        EXPECT_TRUE(!c.before.empty() && out[i].rfind(R"({"type":")" + c.before + '"', 0) == 0)
            << name << ", cut at " << cut << ": " << r.out;
    }
  }
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
