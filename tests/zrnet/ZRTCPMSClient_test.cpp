// The message-server client against farms of loopback servers (127.0.0.x
// sharing one port): candidate lists, the order that failures give them on a
// clock that starts just below the 32-bit wrap, the spare host, statuses,
// and whole exchanges with the resend of a request whose held connection
// turned out closed.
#include "zrnet/ZRTCPMSClient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/ExpectMessage.h"
#include "tests/support/LoopbackPeers.h"
#include "tests/support/MSTestFarm.h"
#include "tests/support/RecordingSocketEntity.h"

using testsupport::ExpectMessage;
using testsupport::Gbk;
using testsupport::MSTestFarm;
using testsupport::TcpPeerConnection;

namespace {

// Just below the wrap of the 32-bit tick counter.
constexpr uint32_t kNearWrap = 0xFFFFFC18u;  // 2^32 - 1000

// A client with a hand-set clock, a table in place of the DNS and a record
// of what the connection loop did.
class TestClient : public TZRCustomTCPMSSyncClient {
 public:
  ~TestClient() override { Close(); }

  std::atomic<uint32_t> now{kNearWrap};
  // Added to the clock at the start of every connection attempt, so that
  // the failures of one call fall on distinct ticks.
  uint32_t stepPerAttempt = 0;
  std::map<std::string, std::string> dns;
  std::vector<std::string> lookups;
  std::vector<int32_t> statuses;
  std::vector<std::vector<std::string>> chosenAmong;
  int connected = 0;
  int disconnected = 0;

  uint32_t TickCount() const override { return now.load(); }
  void BeforeAttempt() override { now += stepPerAttempt; }
  std::string ResolveHost(const std::string& name) override {
    lookups.push_back(name);
    auto it = dns.find(name);
    return it == dns.end() ? std::string() : it->second;
  }
  std::string ChooseServer(const std::vector<std::string>& candidates) override {
    chosenAmong.push_back(candidates);
    return TZRCustomTCPMSSyncClient::ChooseServer(candidates);
  }
  void SetStatus(int32_t value) override {
    statuses.push_back(value);
    TZRCustomTCPMSSyncClient::SetStatus(value);
  }
  void Connected(TZRTCPMSClientHandler&) override { ++connected; }
  void Disconnected(TZRTCPMSClientHandler&) override { ++disconnected; }

  // EnsureConnected; returns NewConnection and the statuses it went through.
  bool Ensure(std::vector<int32_t>* steps = nullptr) {
    statuses.clear();
    bool isNew = false;
    EnsureConnected(isNew);
    if (steps) *steps = statuses;
    return isNew;
  }
  void Reconnect() {
    Handler()->Disconnect();
    Ensure();
  }
};

// Waits until Server has accepted N connections (a connect completes before
// the server's accept thread counts it).
bool AcceptedReaches(const testsupport::TcpTestServer& server, int n) {
  for (int i = 0; i < 500 && server.Accepted() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return server.Accepted() == n;
}

using Steps = std::vector<int32_t>;
using List = std::vector<std::string>;

// A session that answers each request byte "q" with "A" until the client goes.
void AnswerEachByte(TcpPeerConnection& c) {
  while (c.ReceiveExactly(1, 5000) == "q") {
    if (!c.Send("A")) return;
  }
}

TEST(MSClient, DefaultsAndGuards) {
  TestClient c;
  EXPECT_EQ(c.DNSCT(), 180000u);
  EXPECT_EQ(c.CEARUI(), 180000u);
  EXPECT_EQ(c.ConnectTimeout(), 5000u);
  EXPECT_EQ(c.Port(), 0);
  EXPECT_EQ(c.Status(), kMSStatusDisconnected);
  EXPECT_EQ(c.ResponseTimeout(), 30000);
  EXPECT_FALSE(c.Active());
  bool isNew = true;
  ExpectMessage([&] { c.EnsureConnected(isNew); }, Gbk("必须激活才能执行"));
  EXPECT_FALSE(isNew);

  c.Open();
  EXPECT_TRUE(c.Active());
  ExpectMessage([&] { c.SetHost("h"); }, Gbk("不能在激活时执行"));
  ExpectMessage([&] { c.SetProbeHost("p"); }, Gbk("不能在激活时执行"));
  ExpectMessage([&] { c.SetAddonAddresses("127.0.0.1"); }, Gbk("不能在激活时执行"));
  ExpectMessage([&] { c.SetPort(1); }, Gbk("不能在激活时执行"));
  c.SetSpareHost("s");  // read at each selection: allowed while active
  c.SetDNSCT(1);
  c.SetCEARUI(2);
  EXPECT_EQ(c.Host(), "");
  EXPECT_EQ(c.Port(), 0);
  // The first selection rebuilds: LastResolve starts DNSCT in the past.
  EXPECT_EQ(c.Handler()->LastResolve(), kNearWrap - 180000u);
  c.Close();
  EXPECT_EQ(c.Handler(), nullptr);
}

TEST(MSClient, CandidateListSources) {
  struct Case {
    const char* name;
    std::string host, probe, addon;
    std::map<std::string, std::string> dns;
    List candidates;
    List lookups;
  };
  const Case cases[] = {
      {"host as IPv4 text is used without look-up", "127.0.0.9", "probe.test", "127.0.0.8, 127.0.0.9,,127.0.0.7,",
       {}, {"127.0.0.9", "127.0.0.8", "127.0.0.7"}, {}},
      {"a resolver that answers the probe name like the host: host ignored", "ms.test", "probe.test",
       "127.0.0.5,127.0.0.6", {{"probe.test", "10.9.9.9"}, {"ms.test", "10.9.9.9"}},
       {"127.0.0.5", "127.0.0.6"}, {"probe.test", "ms.test"}},
      {"neither name resolves: host contributes nothing", "ms.test", "probe.test", "127.0.0.5", {},
       {"127.0.0.5"}, {"probe.test", "ms.test"}},
      {"host's addresses first, then the added ones not yet present", "ms.test", "probe.test",
       "10.0.0.2,10.0.0.3", {{"ms.test", "10.0.0.1,10.0.0.2"}}, {"10.0.0.1", "10.0.0.2", "10.0.0.3"},
       {"probe.test", "ms.test"}},
      {"no probe name: only the host is looked up", "ms.test", "", "", {{"ms.test", "10.0.0.1"}}, {"10.0.0.1"},
       {"ms.test"}},
      {"added addresses alone, repeated entries once", "", "probe.test", "127.0.0.4,127.0.0.4,127.0.0.3", {},
       {"127.0.0.4", "127.0.0.3"}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TestClient c;
    c.SetHost(k.host);
    c.SetProbeHost(k.probe);
    c.SetAddonAddresses(k.addon);
    c.dns = k.dns;
    c.Open();
    bool spare = true;
    c.Handler()->SelectServer(spare);
    EXPECT_FALSE(spare);
    EXPECT_EQ(c.Handler()->Candidates(), k.candidates);
    EXPECT_EQ(c.lookups, k.lookups);
    EXPECT_EQ(c.Handler()->Current(), k.candidates.front());
    // Only a choice among several goes to ChooseServer.
    EXPECT_EQ(c.chosenAmong.size(), k.candidates.size() > 1 ? 1u : 0u);
  }
}

TEST(MSClient, NothingEligibleAndNoSpareLeavesCurrentEmpty) {
  TestClient c;
  c.SetHost("ms.test");
  c.Open();
  bool spare = false;
  c.Handler()->SelectServer(spare);
  EXPECT_TRUE(spare);  // the spare host was tried (and is empty)
  EXPECT_TRUE(c.Handler()->Current().empty());
  Steps steps;
  ExpectMessage([&] { c.Ensure(&steps); }, Gbk("网络错误，无可用服务器"));
  EXPECT_EQ(c.statuses, (Steps{kMSStatusAttempt, kMSStatusSelecting}));  // no connect attempt
}

TEST(MSClient, RebuildsAtMostOncePerDNSCTAcrossTheWrap) {
  TestClient c;
  c.SetHost("ms.test");
  c.dns["ms.test"] = "10.0.0.1";
  c.SetDNSCT(5000);
  c.Open();
  bool spare = false;
  c.Handler()->SelectServer(spare);
  EXPECT_EQ(c.lookups.size(), 1u);
  EXPECT_EQ(c.Handler()->LastResolve(), kNearWrap);
  c.dns["ms.test"] = "10.0.0.2";
  c.now = kNearWrap + 4999;  // past the wrap, 1 ms short
  c.Handler()->SelectServer(spare);
  EXPECT_EQ(c.lookups.size(), 1u);
  EXPECT_EQ(c.Handler()->Current(), "10.0.0.1");
  c.now = kNearWrap + 5000;
  c.Handler()->SelectServer(spare);
  EXPECT_EQ(c.lookups.size(), 2u);
  EXPECT_EQ(c.Handler()->Current(), "10.0.0.2");
}

TEST(MSClient, RefusingServerGoesLastForCEARUIAcrossTheWrap) {
  MSTestFarm farm({{"127.0.0.21", nullptr, nullptr}, {"127.0.0.22", AnswerEachByte, nullptr}});
  TestClient c;
  c.SetAddonAddresses(farm.AddrList());
  c.SetPort(farm.Port());
  c.SetCEARUI(3000);
  c.SetDNSCT(5000);
  c.Open();

  Steps steps;
  EXPECT_TRUE(c.Ensure(&steps));
  // The refused one is left at once for the next.
  EXPECT_EQ(steps, (Steps{1, 2, 3, 1, 2, 3, 4, 5}));
  EXPECT_EQ(c.Handler()->Current(), farm.Addr(1));
  ASSERT_EQ(c.Handler()->Failed().size(), 1u);
  EXPECT_EQ(c.Handler()->Failed()[0].Addr, farm.Addr(0));
  EXPECT_EQ(c.Handler()->Failed()[0].Tick, kNearWrap);
  EXPECT_EQ(c.connected, 1);
  EXPECT_EQ(c.Status(), kMSStatusReady);

  // A live connection: nothing to do, status 5 again.
  EXPECT_FALSE(c.Ensure(&steps));
  EXPECT_EQ(steps, (Steps{kMSStatusReady}));

  c.Handler()->Disconnect();
  EXPECT_EQ(c.Status(), kMSStatusDisconnected);
  EXPECT_EQ(c.disconnected, 1);
  EXPECT_FALSE(c.Handler()->HandleAllocated());

  // The first server starts serving, but stays behind the second for
  // CEARUI; the counter has wrapped meanwhile.
  farm.Serve(0, AnswerEachByte);
  c.now = kNearWrap + 2999;
  c.chosenAmong.clear();
  EXPECT_TRUE(c.Ensure(&steps));
  EXPECT_EQ(steps, (Steps{1, 2, 3, 4, 5}));
  EXPECT_EQ(c.Handler()->Current(), farm.Addr(1));
  EXPECT_EQ(c.Handler()->Failed().size(), 1u);
  EXPECT_TRUE(c.chosenAmong.empty());  // one server without a failure: no choice

  // Forgotten on time, with no rebuild needed: both are equal again and the
  // choice is among both.
  c.now = kNearWrap + 3000;
  c.Reconnect();
  EXPECT_EQ(c.Handler()->Current(), farm.Addr(0));
  EXPECT_TRUE(c.Handler()->Failed().empty());
  EXPECT_EQ(c.chosenAmong, (std::vector<List>{{farm.Addr(0), farm.Addr(1)}}));
  EXPECT_EQ(c.lookups.size(), 0u);
  EXPECT_TRUE(AcceptedReaches(*farm.Tcp(0), 1));
  EXPECT_TRUE(AcceptedReaches(*farm.Tcp(1), 2));
}

TEST(MSClient, AnOutageOfTheWholeFarmEndsWithTheFirstAttemptAfterIt) {
  MSTestFarm farm({{"127.0.0.23", nullptr, nullptr}, {"127.0.0.24", nullptr, nullptr}});
  TestClient c;
  c.SetAddonAddresses(farm.AddrList());
  c.SetPort(farm.Port());
  c.stepPerAttempt = 1;
  c.Open();
  const std::string noServer = Gbk("网络错误，无可用服务器");

  // Every call tries each server once, then gives up: never a loop, never
  // a refusal without an attempt.
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    ExpectMessage([&] { c.Ensure(); }, noServer);
    EXPECT_EQ(c.statuses, (Steps{1, 2, 3, 1, 2, 3, 1, 2}));
    ASSERT_EQ(c.Handler()->Failed().size(), 2u);
    // The latest failure of each server counts, the oldest first.
    EXPECT_EQ(c.Handler()->Failed()[0].Addr, farm.Addr(0));
    EXPECT_EQ(c.Handler()->Failed()[1].Addr, farm.Addr(1));
  }
  // Both recently failed when the farm comes back, well within CEARUI: the
  // next attempt succeeds with the one that failed longest ago, and its
  // exclusion ends.
  farm.Serve(0, AnswerEachByte);
  farm.Serve(1, AnswerEachByte);
  Steps steps;
  EXPECT_TRUE(c.Ensure(&steps));
  EXPECT_EQ(steps, (Steps{1, 2, 3, 4, 5}));
  EXPECT_EQ(c.Handler()->Current(), farm.Addr(0));
  ASSERT_EQ(c.Handler()->Failed().size(), 1u);
  EXPECT_EQ(c.Handler()->Failed()[0].Addr, farm.Addr(1));
  // From now on the server that answered comes first.
  c.chosenAmong.clear();
  c.Reconnect();
  EXPECT_EQ(c.Handler()->Current(), farm.Addr(0));
  EXPECT_TRUE(c.chosenAmong.empty());
}

TEST(MSClient, FailuresOrderTheCandidatesAndTheProbeChoosesAmongTheRest) {
  // Three servers, the middle one refusing; the rest answer.
  MSTestFarm farm({{"127.0.0.35", AnswerEachByte, nullptr},
                   {"127.0.0.36", nullptr, nullptr},
                   {"127.0.0.37", AnswerEachByte, nullptr}});
  TestClient c;
  c.SetAddonAddresses(farm.Addr(1) + "," + farm.Addr(0) + "," + farm.Addr(2));
  c.SetPort(farm.Port());
  c.SetCEARUI(10000);
  c.Open();
  // The probe's choice among three is the refusing one; after its failure
  // the probe chooses among the two that have not failed.
  EXPECT_TRUE(c.Ensure());
  EXPECT_EQ(c.chosenAmong, (std::vector<List>{{farm.Addr(1), farm.Addr(0), farm.Addr(2)},
                                              {farm.Addr(0), farm.Addr(2)}}));
  EXPECT_EQ(c.Handler()->Current(), farm.Addr(0));

  // While the failure is fresh the refusing server is never chosen first;
  // it is tried only after every other one failed too.
  c.Handler()->Disconnect();
  farm.Refuse(0);
  farm.Refuse(2);
  c.now = kNearWrap + 10;
  c.chosenAmong.clear();
  ExpectMessage([&] { c.Ensure(); }, Gbk("网络错误，无可用服务器"));
  EXPECT_EQ(c.chosenAmong, (std::vector<List>{{farm.Addr(0), farm.Addr(2)}}));
  ASSERT_EQ(c.Handler()->Failed().size(), 3u);
  // Failed in this call: the probe's choice, then the other fresh one, then
  // the old failure - which is now the newest.
  EXPECT_EQ(c.Handler()->Failed()[2].Addr, farm.Addr(1));
  EXPECT_EQ(c.Handler()->Failed()[2].Tick, kNearWrap + 10);
}

TEST(MSClient, SpareHostOnlyWhenNothingElseIsEligible) {
  struct Case {
    const char* name;
    bool farmServes;
    bool spareServes;
    int expectServer;  // 0 the farm's server, 1 the spare, -1 an error
    bool spareUsed;
  };
  const Case cases[] = {
      {"eligible server: spare untouched", true, true, 0, false},
      {"server refuses: spare used", false, true, 1, true},
      {"spare refuses too: its connect error reaches the caller", false, false, -1, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MSTestFarm farm({{"127.0.0.25", k.farmServes ? AnswerEachByte : nullptr, nullptr},
                     {"127.0.0.26", k.spareServes ? AnswerEachByte : nullptr, nullptr}});
    TestClient c;
    c.SetAddonAddresses(farm.Addr(0));
    c.SetProbeHost("probe.test");
    c.SetSpareHost("spare.test");
    c.dns["spare.test"] = farm.Addr(1);
    c.SetPort(farm.Port());
    c.Open();
    if (k.expectServer < 0) {
      try {
        c.Ensure();
        ADD_FAILURE() << "nothing raised";
      } catch (const EZRSocketEntity& e) {
        EXPECT_EQ(e.Message().rfind("[Connect]", 0), 0u) << e.Message();
      }
      EXPECT_FALSE(c.Handler()->HandleAllocated());
      // A spare-host failure is not remembered as an exclusion.
      ASSERT_EQ(c.Handler()->Failed().size(), 1u);
      EXPECT_EQ(c.Handler()->Failed()[0].Addr, farm.Addr(0));
    } else {
      EXPECT_TRUE(c.Ensure());
      EXPECT_EQ(c.Handler()->Current(), farm.Addr(k.expectServer));
    }
    EXPECT_EQ(c.SpareUsed(), k.spareUsed);
    EXPECT_EQ(c.lookups, k.spareUsed ? List({"probe.test", "spare.test"}) : List{});
  }
}

TEST(MSClient, NotificationsThatFailAreSwallowed) {
  MSTestFarm farm({{"127.0.0.27", nullptr, nullptr}, {"127.0.0.28", AnswerEachByte, nullptr}});
  TestClient c;
  c.SetAddonAddresses(farm.AddrList());
  c.SetPort(farm.Port());
  int changes = 0;
  c.OnStatusChanged = [&](TZRCustomTCPMSSyncClient& sender) {
    EXPECT_EQ(&sender, &c);
    ++changes;
    throw Exception("status");
  };
  c.Open();
  int errors = 0;
  c.Handler()->OnConnectError = [&](TZRTCPMSClientHandler& h) {
    EXPECT_EQ(h.Current(), farm.Addr(0));
    ++errors;
    throw Exception("connect error");
  };
  EXPECT_TRUE(c.Ensure());
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(changes, 8);
  EXPECT_EQ(c.Status(), kMSStatusReady);
}

// ------------------------------------------------------------ exchanges

// Reads exactly N bytes as one response.
TMSResponseReader ReadBytes(std::string& into, int32_t n) {
  return [&into, n](TStream& s) {
    into.assign(static_cast<size_t>(n), '\0');
    s.ReadBuffer(into.data(), n);
  };
}

TEST(MSExchange, ResponseInSeveralSegmentsIsReadWhole) {
  MSTestFarm farm({{"127.0.0.31", [](TcpPeerConnection& c) {
                      while (c.ReceiveExactly(2, 5000).size() == 2) {
                        if (!c.SendSegments({"ab", "cd", "ef"}, 20)) return;
                      }
                    }, nullptr}});
  TestClient c;
  c.SetAddonAddresses(farm.AddrList());
  c.SetPort(farm.Port());
  c.Open();
  for (int i = 0; i < 2; ++i) {
    std::string got;
    c.ExchangeFrame("Q" + std::to_string(i), ReadBytes(got, 6));
    EXPECT_EQ(got, "abcdef");
  }
  EXPECT_EQ(farm.Tcp(0)->Accepted(), 1);  // one connection carries both
  EXPECT_EQ(c.Status(), kMSStatusReady);
}

TEST(MSExchange, FailedReadDisconnectsAndTheNextExchangeReconnects) {
  struct Case {
    const char* name;
    std::function<void(TcpPeerConnection&)> misbehave;  // after the request arrived
    const char* message;  // in the client's own words, not the stream's
  };
  const Case cases[] = {
      {"server closes mid-response", [](TcpPeerConnection& c) { c.Send("abc"); }, "服务器断开了连接"},
      {"server stays silent past the response time limit", [](TcpPeerConnection& c) { c.StaySilent(); },
       "服务器没有应答，请稍后再试"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::atomic<int> sessions{0};
    MSTestFarm farm({{"127.0.0.32", [&](TcpPeerConnection& c) {
                        bool first = sessions++ == 0;
                        while (c.ReceiveExactly(2, 5000).size() == 2) {
                          if (first) return k.misbehave(c);
                          if (!c.Send("abcdef")) return;
                        }
                      }, nullptr}});
    TestClient c;
    c.SetAddonAddresses(farm.AddrList());
    c.SetPort(farm.Port());
    c.SetResponseTimeout(200);
    c.Open();
    int newConnections = 0;
    auto hook = [&] { ++newConnections; };
    std::string got;
    // Safe to repeat or not: the connection was opened by this exchange.
    ExpectMessage([&] { c.ExchangeFrame("Q1", ReadBytes(got, 6), hook, TMSResend::IfClosedUnanswered); },
                  Gbk(k.message));
    EXPECT_FALSE(c.Handler()->HandleAllocated());
    EXPECT_EQ(c.Status(), kMSStatusDisconnected);
    EXPECT_EQ(c.disconnected, 1);
    c.ExchangeFrame("Q2", ReadBytes(got, 6), hook);
    EXPECT_EQ(got, "abcdef");
    EXPECT_EQ(newConnections, 2);
    EXPECT_EQ(farm.Tcp(0)->Accepted(), 2);
  }
}

TEST(MSExchange, NewConnectionHookRunsFirstInsideTheExchange) {
  // Answers each request byte with its upper-case letter.
  MSTestFarm farm({{"127.0.0.33", [](TcpPeerConnection& c) {
                      for (std::string b; (b = c.ReceiveExactly(1, 5000)).size() == 1;) {
                        if (!c.Send(std::string(1, static_cast<char>(b[0] - 'a' + 'A')))) return;
                      }
                    }, nullptr}});
  TestClient c;
  c.SetAddonAddresses(farm.AddrList());
  c.SetPort(farm.Port());
  c.Open();
  int hooks = 0;
  std::string login, reply;
  // A hook that logs in again with an exchange of its own (the lock is recursive).
  auto relogin = [&] {
    ++hooks;
    c.ExchangeFrame("l", ReadBytes(login, 1));
  };
  c.ExchangeFrame("q", ReadBytes(reply, 1), relogin);
  EXPECT_EQ(login, "L");
  EXPECT_EQ(reply, "Q");
  c.ExchangeFrame("q", ReadBytes(reply, 1), relogin);
  EXPECT_EQ(hooks, 1);  // not again on the same connection

  // A hook that fails fails the exchange before its request goes out.
  c.Handler()->Disconnect();
  EXPECT_THROW(c.ExchangeFrame("q", ReadBytes(reply, 1), [] { throw Exception("refused"); }), Exception);
  EXPECT_FALSE(c.Handler()->HandleAllocated());
  ASSERT_TRUE(farm.Tcp(0)->WaitSessionsDone(2, 5000));
  List received = farm.Tcp(0)->Received();
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, (List{"", "lqq"}));
}

// Closes the connection with a reset instead of a close.
void Reset(TcpPeerConnection& c) {
  linger l{1, 0};
  setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  c.Close();
}

TEST(MSExchange, AHeldConnectionFoundClosedIsUsedAgainOnlyForARequestSafeToRepeat) {
  // The first connection answers its first request; what it does next is the
  // case's. Every later connection answers each 2-byte request with "abcdef".
  struct Case {
    const char* name;
    bool beforeRequest;  // the server ends the connection before the second request
    std::function<void(TcpPeerConnection&)> end;
    bool resent;          // a request safe to repeat succeeds on a new connection
    const char* message;  // else this, whatever the request
  };
  const Case cases[] = {
      {"closed while idle", true, [](TcpPeerConnection&) {}, true, nullptr},
      {"reset while idle", true, Reset, true, nullptr},
      {"closed when the request came", false, [](TcpPeerConnection&) {}, true, nullptr},
      {"reset when the request came", false, Reset, true, nullptr},
      {"closed after part of the answer", false, [](TcpPeerConnection& c) { c.Send("abc"); }, false,
       "服务器断开了连接"},
      {"silent: a time-out is not a closed connection", false, [](TcpPeerConnection& c) { c.StaySilent(); }, false,
       "服务器没有应答，请稍后再试"},
  };
  for (const Case& k : cases) {
    for (TMSResend resend : {TMSResend::IfClosedUnanswered, TMSResend::Never}) {
      const bool safe = resend == TMSResend::IfClosedUnanswered;
      SCOPED_TRACE(std::string(k.name) + (safe ? ", safe to repeat" : ", not safe to repeat"));
      std::atomic<int> sessions{0};
      MSTestFarm farm({{"127.0.0.38", [&](TcpPeerConnection& c) {
                          const bool first = sessions++ == 0;
                          if (first) {
                            if (c.ReceiveExactly(2, 5000).size() != 2 || !c.Send("abcdef")) return;
                            if (k.beforeRequest) return k.end(c);
                            if (c.ReceiveExactly(2, 5000).size() != 2) return;
                            return k.end(c);
                          }
                          while (c.ReceiveExactly(2, 5000).size() == 2) {
                            if (!c.Send("abcdef")) return;
                          }
                        }, nullptr}});
      TestClient c;
      c.SetAddonAddresses(farm.AddrList());
      c.SetPort(farm.Port());
      c.SetResponseTimeout(300);
      c.Open();
      int newConnections = 0;
      auto hook = [&] { ++newConnections; };
      std::string got;
      c.ExchangeFrame("Q1", ReadBytes(got, 6), hook, resend);
      EXPECT_EQ(got, "abcdef");
      if (k.beforeRequest) {
        ASSERT_TRUE(farm.Tcp(0)->WaitSessionsDone(1, 5000));
      }

      got.clear();
      if (k.resent && safe) {
        c.ExchangeFrame("Q2", ReadBytes(got, 6), hook, resend);
        EXPECT_EQ(got, "abcdef");
        EXPECT_EQ(newConnections, 2);  // the new connection ran the hook (the log-in) first
        EXPECT_TRUE(c.Handler()->HandleAllocated());
        EXPECT_EQ(farm.Tcp(0)->Accepted(), 2);
      } else {
        ExpectMessage([&] { c.ExchangeFrame("Q2", ReadBytes(got, 6), hook, resend); },
                      Gbk(k.message ? k.message : "服务器断开了连接"));
        EXPECT_EQ(newConnections, 1);
        EXPECT_FALSE(c.Handler()->HandleAllocated());
        EXPECT_EQ(c.Status(), kMSStatusDisconnected);
        EXPECT_TRUE(AcceptedReaches(*farm.Tcp(0), 1));
      }
    }
  }
}

TEST(MSExchange, AFailedSendOnAHeldConnectionIsAClosedConnection) {
  testsupport::RecordingSocketEntity entity;
  testsupport::ScopedSocketEntity installed(&entity);
  MSTestFarm farm({{"127.0.0.39", [](TcpPeerConnection& c) {
                      while (c.ReceiveExactly(2, 5000).size() == 2) {
                        if (!c.Send("abcdef")) return;
                      }
                    }, nullptr}});
  TestClient c;
  c.SetAddonAddresses(farm.AddrList());
  c.SetPort(farm.Port());
  c.Open();
  std::string got;
  c.ExchangeFrame("Q1", ReadBytes(got, 6));
  // The next send fails as on a connection the peer has reset. Not safe to
  // repeat: the exchange fails without a new connection.
  entity.FailWith(testsupport::RecordingSocketEntity::Op::SendAll, EPIPE);
  ExpectMessage([&] { c.ExchangeFrame("Q2", ReadBytes(got, 6)); }, Gbk("服务器断开了连接"));
  EXPECT_TRUE(AcceptedReaches(*farm.Tcp(0), 1));
  entity.Heal();
  c.ExchangeFrame("Q3", ReadBytes(got, 6));
  // Safe to repeat: sent again on a new connection, whose hook heals the
  // entity.
  entity.FailWith(testsupport::RecordingSocketEntity::Op::SendAll, EPIPE);
  got.clear();
  c.ExchangeFrame("Q4", ReadBytes(got, 6), [&] { entity.Heal(); }, TMSResend::IfClosedUnanswered);
  EXPECT_EQ(got, "abcdef");
  EXPECT_TRUE(AcceptedReaches(*farm.Tcp(0), 3));
}

TEST(MSExchange, ConcurrentExchangesNeverInterleave) {
  // Each request is "R" and a 4-byte tag; the answer is the tag, sent in two
  // segments after a short pause. A request byte that arrives while an answer
  // is pending means two exchanges interleaved.
  std::atomic<int> interleaved{0};
  MSTestFarm farm({{"127.0.0.34", [&](TcpPeerConnection& c) {
                      for (std::string r; (r = c.ReceiveExactly(5, 5000)).size() == 5;) {
                        if (!c.ReceiveSome(2).empty()) ++interleaved;
                        if (!c.SendSegments({r.substr(1, 2), r.substr(3)}, 1)) return;
                      }
                    }, nullptr}});
  TestClient c;
  c.SetAddonAddresses(farm.AddrList());
  c.SetPort(farm.Port());
  c.Open();
  std::atomic<int> wrong{0};
  auto worker = [&](char who) {
    for (int i = 0; i < 30; ++i) {
      std::string tag = std::string(1, who) + std::to_string(100 + i);
      std::string got;
      try {
        c.ExchangeFrame("R" + tag, ReadBytes(got, 4));
      } catch (const Exception&) {
        ++wrong;
        continue;
      }
      if (got != tag) ++wrong;
    }
  };
  std::thread a(worker, 'a'), b(worker, 'b');
  a.join();
  b.join();
  EXPECT_EQ(interleaved.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(farm.Tcp(0)->Accepted(), 1);
}

}  // namespace
