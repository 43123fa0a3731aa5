// A farm of three wmqpt-exchange member processes over one database file,
// and a client whose member dies in the middle of a poll: the member is
// frozen (SIGSTOP) until the client's next newest page waits on it, offers
// are published through another member meanwhile, and the frozen member is
// killed (SIGKILL). The board goes on from another member, which logs the
// client in first: every offer arrives, none is lost and none comes twice;
// seen by the board's store, and by the watch's lines (wmqpt-cli watch,
// in-process). Addresses 127.0.0.113 to 127.0.0.118.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "app/uDM.h"
#include "app/uLogin.h"
#include "app/uSession.h"
#include "board/uBoard.h"
#include "cli/CliCommands.h"
#include "cli/CliWatch.h"
#include "tests/board/BoardTestSupport.h"
#include "tests/exchange/ExchangeTestUtil.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

using testsupport::ChildProcess;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int32_t kHangzhou = 40073;

// The values of the exchange's ready line ("ready tcp=PORT probe=PORT ...").
std::map<std::string, std::string> ReadyValues(const std::string& line) {
  std::map<std::string, std::string> v;
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word != "ready") return v;
  while (in >> word) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) v[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return v;
}

// Three member processes over one database file, each on an address of its
// own, naming the whole farm; the first picks free ports, the others take
// them.
class MemberFarm {
 public:
  MemberFarm(const TempDir& dir, std::vector<std::string> addresses) : addresses_(std::move(addresses)) {
    const std::string db = dir.File("farm.db");
    std::string farm;
    for (const std::string& a : addresses_) farm += (farm.empty() ? "" : ",") + a;
    for (size_t i = 0; i < addresses_.size(); ++i) {
      std::vector<std::string> args = {"--db",        db,       "--seed", "demo", "--listen",
                                       addresses_[i], "--farm", farm};
      for (const char* key : {"tcp", "probe", "report"}) {
        args.push_back(std::string(key) == "tcp" ? "--port" : "--" + std::string(key) + "-port");
        args.push_back(i == 0 ? "0" : ready_.at(key));
      }
      members_.push_back(std::make_unique<ChildProcess>(WMQPT_EXCHANGE_PROGRAM, args,
                                                        std::map<std::string, std::string>{},
                                                        dir.File("member" + std::to_string(i) + ".log")));
      std::string line;
      if (!members_.back()->ReadLine(line, 60000))
        throw std::runtime_error("member " + addresses_[i] + " not ready");
      if (i == 0) ready_ = ReadyValues(line);
    }
  }
  uint16_t Port() const { return static_cast<uint16_t>(std::stoi(ready_.at("tcp"))); }
  uint16_t ProbePort() const { return static_cast<uint16_t>(std::stoi(ready_.at("probe"))); }
  const std::vector<std::string>& Addresses() const { return addresses_; }
  size_t IndexOf(const std::string& address) const {
    return static_cast<size_t>(std::find(addresses_.begin(), addresses_.end(), address) - addresses_.begin());
  }
  void Signal(size_t member, int signal) { ::kill(members_[member]->Pid(), signal); }

  // A client of the whole farm, as the program sets it up.
  TDeploySettings Deploy() const {
    TDeploySettings d;
    d.ServiceHost = addresses_[0];
    d.ServerList = addresses_[1] + "," + addresses_[2];
    d.MessagePort = Port();
    d.ProbePort = ProbePort();
    return d;
  }

  // Publishes Contents (UTF-8) on Hangzhou's board through Member, as the
  // publishing account; returns their positions.
  std::vector<int32_t> Publish(size_t member, const std::vector<std::string>& contents) {
    auto client = xtest::ClientOf({addresses_[member]}, Port(), ProbePort());
    if (xtest::Login(*client, "fast", "fast123").Result != 0) throw std::runtime_error("publisher refused");
    std::vector<int32_t> positions;
    for (const std::string& content : contents) {
      TMPUpload01Request up;
      up.Category = mcFreight;
      up.CityFrom = up.CityPut = up.UserRegion = kHangzhou;
      up.CityTo = 40332;
      up.Content = Utf8ToGbk(content);
      up.Tel = "13757100001";
      up.UserName = "fast";
      TMPUpload01Response accepted;
      client->Exchange(up, accepted);
      if (accepted.Result <= 0) throw std::runtime_error("publishing refused");
      positions.push_back(accepted.Result);
    }
    return positions;
  }

 private:
  std::vector<std::string> addresses_;
  std::map<std::string, std::string> ready_;
  std::vector<std::unique_ptr<ChildProcess>> members_;
};

// The server the client of Dm uses now.
std::string ServerInUse(TdmMain& dm) {
  auto lock = dm.TcpClient().LockExchange();
  TZRTCPMSClientHandler* handler = dm.TcpClient().Handler();
  return handler ? handler->Current() : std::string();
}

std::vector<std::string> Named(const char* prefix, int first, int count) {
  std::vector<std::string> out;
  for (int k = first; k < first + count; ++k) out.push_back(prefix + std::to_string(k));
  return out;
}

class FarmFailOver : public ::testing::Test {
 protected:
  // A data module of the farm logged in as the viewer; long response
  // limits, so that the poll that meets the frozen member waits for it.
  std::unique_ptr<TdmMain> LoggedIn(const MemberFarm& farm) {
    auto dm = std::make_unique<TdmMain>([&] {
      TdmMainOptions o;
      o.ConfigPath = dir_.File("wmqpt.cfg");
      o.KeyDir = dir_.Str();
      o.Deploy = farm.Deploy();
      return o;
    }());
    dm->TcpClient().SetResponseTimeout(10000);
    dm->TcpClient().SetProbeWindow(2000);
    EXPECT_EQ(LoginOnce(*dm, "viewer", "view123").Kind, TLoginOutcome::lkOk);
    return dm;
  }
  static TBoardOptions ShortPoll() {
    TBoardOptions options;
    options.PollInterval = 150;
    options.RetryFirst = 200;
    options.RetryMax = 800;
    return options;
  }

  TempDir dir_{"wmqpt-farm-failover"};
};

TEST_F(FarmFailOver, TheBoardGoesOnFromAnotherMemberWithNoOfferLostOrTwice) {
  MemberFarm farm(dir_, {"127.0.0.113", "127.0.0.114", "127.0.0.115"});
  auto dm = LoggedIn(farm);
  TClientChannel channel(*dm);
  TDmBoardSession session(*dm);
  boardtest::TestHost host;
  TBoard board(channel, session, host, ShortPoll());
  board.StartList(kHangzhou, bcAll);
  board.AwaitStart();
  const int32_t total = board.Total();
  ASSERT_GT(total, 20);
  const std::string used = ServerInUse(*dm);
  const size_t dead = farm.IndexOf(used);
  ASSERT_LT(dead, 3u) << used;
  const size_t other = (dead + 1) % 3;

  // The member in use freezes; the client's next poll waits on it.
  farm.Signal(dead, SIGSTOP);
  const auto frozen = Clock::now();
  ASSERT_TRUE(host.Pump(
      board, [&] { return Clock::now() - frozen > std::chrono::milliseconds(600); }, 2000));
  ASSERT_EQ(board.Total(), total) << "no answer came from the frozen member";
  // Offers arrive through another member meanwhile; then the frozen one dies.
  const std::vector<int32_t> positions = farm.Publish(other, Named("farm offer ", 0, 3));
  EXPECT_EQ(positions, (std::vector<int32_t>{total + 1, total + 2, total + 3}));
  farm.Signal(dead, SIGKILL);

  // The board goes on from another member.
  ASSERT_TRUE(host.Pump(
      board, [&] { return board.Total() == total + 3; }, 10000));
  const std::string now = ServerInUse(*dm);
  EXPECT_NE(now, used);
  EXPECT_LT(farm.IndexOf(now), 3u) << now;
  // And keeps going: more offers, through the third member.
  farm.Publish(3 - dead - other, Named("farm offer ", 3, 2));
  ASSERT_TRUE(host.Pump(
      board, [&] { return board.Total() == total + 5; }, 5000));
  EXPECT_FALSE(board.Offline());

  // The store: the five offers once each, newest first, on top of the
  // list as it was; no key twice among what is loaded.
  ASSERT_EQ(board.Count(), total + 5);
  for (int k = 0; k < 5; ++k) {
    ASSERT_EQ(board.Store()[k].LoadState, lsLoaded) << k;
    EXPECT_EQ(GbkToUtf8(board.Store()[k].Content()), "farm offer " + std::to_string(4 - k));
  }
  std::set<int64_t> keys;
  int loaded = 0;
  for (int32_t i = 0; i < board.Count(); ++i) {
    const TMyMsgItem& m = board.Store()[i];
    if (m.LoadState != lsLoaded) continue;
    ++loaded;
    EXPECT_TRUE(keys.insert(m.Key).second) << "slot " << i << " holds a message twice";
  }
  EXPECT_GE(loaded, 25) << "the page before the outage and the five";
}

TEST_F(FarmFailOver, TheWatchPrintsEveryOfferOnceThroughTheDeathOfItsMember) {
  MemberFarm farm(dir_, {"127.0.0.116", "127.0.0.117", "127.0.0.118"});
  auto dm = LoggedIn(farm);
  TWatchOptions options;
  options.Board = ShortPoll();
  std::ostringstream out;
  enum { Starting, Frozen, Killed, Back, Done } phase = Starting;
  size_t dead = 0, other = 0;
  std::string used;
  Clock::time_point frozen;
  const auto end = Clock::now() + std::chrono::seconds(30);
  auto has = [&](const std::string& part) { return out.str().find(part) != std::string::npos; };
  const int code = CliWatch(
      *dm, kHangzhou, bcAll, out,
      [&] {
        switch (phase) {
          case Starting:
            if (!has(R"({"type":"watch")")) break;
            used = ServerInUse(*dm);
            dead = farm.IndexOf(used);
            if (dead >= 3) return true;
            other = (dead + 1) % 3;
            farm.Signal(dead, SIGSTOP);
            frozen = Clock::now();
            phase = Frozen;
            break;
          case Frozen:
            if (Clock::now() - frozen < std::chrono::milliseconds(600)) break;
            farm.Publish(other, Named("watched offer ", 0, 3));
            farm.Signal(dead, SIGKILL);
            phase = Killed;
            break;
          case Killed:
            if (!has(R"("content":"watched offer 2")")) break;
            farm.Publish(3 - dead - other, Named("watched offer ", 3, 2));
            phase = Back;
            break;
          case Back:
            if (!has(R"("content":"watched offer 4")")) break;
            phase = Done;
            return true;
          case Done:
            return true;
        }
        return Clock::now() > end;
      },
      options);
  ASSERT_EQ(phase, Done) << out.str();
  EXPECT_EQ(code, kCliOk);
  EXPECT_NE(ServerInUse(*dm), used);
  // Every offer once, in the order of publication, and no position twice.
  std::istringstream lines(out.str());
  std::vector<std::string> watched;
  std::set<std::string> positions;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(R"("type":"message")") == std::string::npos) continue;
    const size_t at = line.find(R"("position":)");
    ASSERT_NE(at, std::string::npos) << line;
    const std::string position = line.substr(at, line.find(',', at) - at);
    EXPECT_TRUE(positions.insert(position).second) << "printed twice: " << line;
    const size_t content = line.find(R"("content":"watched offer )");
    if (content != std::string::npos) watched.push_back(line.substr(content + 11, 15));
  }
  EXPECT_EQ(watched, Named("watched offer ", 0, 5)) << out.str();
}

}  // namespace
