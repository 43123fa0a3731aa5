// The network checks against peers on loopback: a DNS responder, web sites,
// probe peers, the local exchange and peers that misbehave. Host names go
// through a test socket entity that knows a few names, so no test depends on
// the machine's resolver; the route table and the resolver configuration
// are files of the test.
#include "services/uTestNet.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include "protocol/uMsgPackEx.h"
#include "tests/support/DnsTestServer.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/LocalExchange.h"
#include "tests/support/LoopbackPeers.h"
#include "tests/support/RecordingSocketEntity.h"
#include "tests/support/TempDir.h"
#include "zrbase/ZRSysUtils.h"
#include "zrnet/ZRSocketHandlerV2.h"

using testsupport::DnsReplyWriter;
using testsupport::DnsTestQuery;
using testsupport::DnsTestServer;
using testsupport::HttpTestServer;
using testsupport::ScopedSocketEntity;
using testsupport::TcpPeerConnection;
using testsupport::TcpTestServer;
using testsupport::TempDir;
using testsupport::UdpTestPeer;

namespace {

constexpr const char* kLocal = "192.168.7.5";

// The POSIX entity with names of the test's own; a name it does not know
// does not resolve. Waits can be taken over (Select) to count them instead
// of spending them.
class NamesEntity : public TSocketEntityV2 {
 public:
  std::map<std::string, std::string> Names;  // name -> addresses joined by ","
  // When set and it returns a value, that value stands for the wait's result and no time passes;
  // returning nullopt hands the wait to the base class.
  std::function<std::optional<int32_t>(int32_t timeoutMs)> Select;

  std::string ResolveHost(const std::string& name, bool all) override {
    auto it = Names.find(name);
    // A name missing from the table resolves to empty text unless it is already IPv4 text, which
    // comes back unchanged, so the servers' literal addresses need no entry.
    if (it == Names.end()) return IsIPv4Text(name) ? name : std::string();
    // With no comma, find gives npos and substr keeps the whole list, so a single address is
    // returned either way.
    return all ? it->second : it->second.substr(0, it->second.find(','));
  }
  std::string GetLocalAddresses() override { return kLocal; }
  int32_t SelectRead(TSocket handle, int32_t timeoutMs) override {
    if (Select)
      if (auto r = Select(timeoutMs)) return *r;
    return TSocketEntityV2::SelectRead(handle, timeoutMs);
  }
};

// The two lines of a result, as UTF-8.
std::vector<std::string> Lines(const TNetCheckResult& r) {
  // Both lines come out as GBK bytes; converting them lets the expectations be written as UTF-8
  // literals.
  return {GbkToUtf8(r.TitleLine()), GbkToUtf8(r.InfoLine())};
}

class NetCheck : public ::testing::Test {
 protected:
  // scope_ installs entity_ for the fixture's lifetime; entity_ is declared first, so it is built
  // before it is installed and destroyed only after scope_ has removed it.
  NetCheck() : scope_(&entity_) {
    // Four sites and three servers, the same counts the deployment gives by default; tests that
    // push onto these tables change the size Random is asked to pick from.
    options_.Sites = {{"one.example", "S1", "第一站"},
                      {"two.example", "S2", "第二站"},
                      {"three.example", "S3", "第三站"},
                      {"four.example", "S4", "第四站"}};
    options_.DnsServer = "127.0.0.181";
    options_.ServiceHost = "svc.example";
    options_.Servers = {"127.0.0.182", "127.0.0.183", "127.0.0.184"};
    options_.ResolvConfPath = dir_.File("resolv.conf");
    options_.RouteTablePath = dir_.File("route");
    options_.DnsWaitMs = 300;
    options_.TcpWaitMs = 2000;
    // Random records each table size it is asked about and returns pick_, read at call time, so a
    // test sets pick_ before the check runs.
    options_.Random = [this](size_t n) {
      randomCalls_.push_back(n);
      return pick_;
    };
  }

  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // TNetCheck reads the file.
  void Write(const std::string& path, const std::string& content) { std::ofstream(path) << content; }

  NamesEntity entity_;
  ScopedSocketEntity scope_;
  TempDir dir_;
  TNetCheckOptions options_;
  size_t pick_ = 0;
  std::vector<size_t> randomCalls_;
};

constexpr const char* kRouteHead =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST_F(NetCheck, GatewayAndDnsSettingsComeFromTheMachinesFiles) {
  struct Case {
    const char* what;
    // nullopt leaves the file absent, while "" writes an empty one; both cases must fail the same
    // way.
    std::optional<std::string> route, resolv;  // nullopt: no file
    std::vector<std::string> gateway, dns;
  };
  const std::vector<Case> cases = {
      {"no adapter configured",
       kRouteHead,
       "",
       {"检查本机网关设置....失败", "附加信息:(192.168.7.5)"},
       {"检查本机DNS设置.....失败", "附加信息:"}},
      {"no files at all",
       std::nullopt,
       std::nullopt,
       {"检查本机网关设置....失败", "附加信息:(192.168.7.5)"},
       {"检查本机DNS设置.....失败", "附加信息:"}},
      {"a local route only",
       std::string(kRouteHead) + "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       "search example\n",
       {"检查本机网关设置....失败", "附加信息:(192.168.7.5)"},
       {"检查本机DNS设置.....失败", "附加信息:"}},
      {"one gateway, one server",
       std::string(kRouteHead) + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       "nameserver 192.0.2.53\n",
       {"检查本机网关设置....成功", "附加信息:192.0.2.1(192.168.7.5)"},
       {"检查本机DNS设置.....成功", "附加信息:192.0.2.53"}},
      {"two gateways, two servers",
       std::string(kRouteHead) + "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n" +
           "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n",
       "nameserver 192.0.2.53\nnameserver 198.51.100.1\n",
       {"检查本机网关设置....成功", "附加信息:192.0.2.1,192.168.1.1(192.168.7.5)"},
       {"检查本机DNS设置.....成功", "附加信息:192.0.2.53,198.51.100.1"}},
  };
  // Both files are removed before each case so nothing from the previous case is read; removing a
  // missing file is not an error.
  for (const Case& c : cases) {
    std::filesystem::remove(options_.RouteTablePath);
    std::filesystem::remove(options_.ResolvConfPath);
    if (c.route) Write(options_.RouteTablePath, *c.route);
    if (c.resolv) Write(options_.ResolvConfPath, *c.resolv);
    TNetCheck check(options_);
    EXPECT_EQ(Lines(check.CheckGateway()), c.gateway) << c.what;
    EXPECT_EQ(Lines(check.CheckDnsSettings()), c.dns) << c.what;
  }
}

TEST_F(NetCheck, NameResolutionOfASiteAndOfTheServiceHost) {
  // Only three.example (site index 2) has site addresses; svc.example gives three addresses and
  // single.example one, which is what the service check counts in "返回N".
  entity_.Names = {{"three.example", "192.0.2.7,192.0.2.8"},
                   {"svc.example", "127.0.0.182,127.0.0.183,127.0.0.184"},
                   {"single.example", "127.0.0.182"}};
  struct Case {
    size_t pick;
    std::string serviceHost;
    std::vector<std::string> site, service;
  };
  const std::vector<Case> cases = {
      {2,
       "svc.example",
       {"检查域名翻转........成功", "附加信息:S3 192.0.2.7,192.0.2.8"},
       {"检查驿途域名翻转..成功", "附加信息:返回3"}},
      {0,
       "nowhere.example",
       {"检查域名翻转........失败", "附加信息:S1 "},
       {"检查驿途域名翻转..失败", "附加信息:返回0"}},
      {1,
       "single.example",
       {"检查域名翻转........失败", "附加信息:S2 "},
       {"检查驿途域名翻转..成功", "附加信息:返回1"}},
  };
  // A site with no table entry fails and shows its code with an empty address list, while the
  // service check succeeds for any count above zero and fails on zero.
  for (const Case& c : cases) {
    pick_ = c.pick;
    options_.ServiceHost = c.serviceHost;
    TNetCheck check(options_);
    EXPECT_EQ(Lines(check.CheckNameResolution()), c.site) << c.pick;
    EXPECT_EQ(Lines(check.CheckServiceName()), c.service) << c.serviceHost;
  }
}

TEST_F(NetCheck, UdpOutAsksThePublicDnsServerForThePickedSite) {
  // The A records of the reply in reply order; a name the responder does
  // not know gets no address; "quiet.example" gets no reply at all.
  DnsTestServer dns(
      [](const DnsTestQuery& q) -> std::optional<std::string> {
        // Returning nullopt sends no reply, so this pick runs into DnsWaitMs (300 ms here).
        if (q.Name == "quiet.example") return std::nullopt;
        DnsReplyWriter reply(q);
        if (q.Name == "two.example")
          reply.Cname("two.example", "cdn.example").A("cdn.example", "10.1.1.2").A("cdn.example", "10.1.1.1");
        else if (q.Name == "one.example")
          reply.Cname("one.example", "alias.example");
        return reply.Bytes();
      },
      "127.0.0.181");
  options_.DnsPort = dns.Port();
  // A fifth site at index 4, so every pick in this test is over 5 entries.
  options_.Sites.push_back({"quiet.example", "S5", "安静"});
  struct Case {
    size_t pick;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {1, {"检查UDP外发.........成功", "附加信息:S2 10.1.1.2,10.1.1.1"}},
      {0, {"检查UDP外发.........失败", "附加信息:S1 "}},  // an answer without addresses
      {4, {"检查UDP外发.........失败", "附加信息:S5 "}},  // no answer within the wait
  };
  for (const Case& c : cases) {
    pick_ = c.pick;
    TNetCheck check(options_);
    EXPECT_EQ(Lines(check.CheckUdpOut()), c.lines) << c.pick;
  }
  // One query per case, the unanswered one included; the first is for the picked site's name,
  // asked as type A.
  const auto queries = dns.Queries();
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries[0].Name, "two.example");
  EXPECT_EQ(queries[0].Type, 1);  // A
  EXPECT_EQ(randomCalls_, (std::vector<size_t>{5, 5, 5}));
}

TEST_F(NetCheck, TcpOutLooksForTheSitesNameInTheFirstKilobyteOfItsPage) {
  // The page is searched for the GBK bytes of the name: three characters, six bytes.
  const std::string name = Utf8ToGbk("第二站");
  const std::string filler(1024, 'x');
  struct Case {
    const char* what;
    std::string reply;
    bool success;
  };
  // Success depends only on the name lying wholly within the first 1024 body bytes, whatever the
  // status: 1018 filler bytes plus 6 end exactly at byte 1024, while 1019 plus 6 end at byte 1025
  // and fail.
  const std::vector<Case> cases = {
      {"the home page", HttpTestServer::Reply(200, "OK", {}, "<title>" + name + "</title>"), true},
      {"an error page that carries the name",
       HttpTestServer::Reply(404, "Not Found", {}, "<h1>" + name + "</h1>"), true},
      {"a page without the name", HttpTestServer::Reply(200, "OK", {}, "<title>another site</title>"), false},
      {"the name ending at byte 1024",
       HttpTestServer::Reply(200, "OK", {}, filler.substr(name.size()) + name), true},
      {"the name crossing byte 1024",
       HttpTestServer::Reply(200, "OK", {}, filler.substr(name.size() - 1) + name), false},
      {"no length, closed after the name", HttpTestServer::Reply(200, "OK", {}, name, false), true},
      {"a head that is not HTTP", "SSH-2.0-OpenSSH\r\n" + name + "\r\n\r\n", false},
  };
  pick_ = 1;
  for (const Case& c : cases) {
    // A fresh site per case, so Requests() holds only this case's single request.
    HttpTestServer site("127.0.0.185");
    site.Route("/", c.reply);
    entity_.Names = {{"two.example", site.Addr() + ",192.0.2.99"}};
    options_.HttpPort = site.Port();
    TNetCheck check(options_);
    EXPECT_EQ(Lines(check.CheckTcpOut()),
              (std::vector<std::string>{c.success ? "检查TCP外连.........成功" : "检查TCP外连.........失败",
                                        "附加信息:two.example 127.0.0.185 第二站"}))
        << c.what;
    const auto requests = site.Requests();
    ASSERT_EQ(requests.size(), 1u) << c.what;
    EXPECT_EQ(requests[0].Method, "GET");
    EXPECT_EQ(requests[0].Path, "/");
    EXPECT_NE(requests[0].Head.find("Host: two.example\r\n"), std::string::npos) << requests[0].Head;
    // The User-Agent header is pinned exactly, not just checked for presence.
    EXPECT_NE(requests[0].Head.find("User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)\r\n"),
              std::string::npos);
  }

  // Nothing listening, and a name that does not resolve.
  testsupport::RefusedTcpPort refused("127.0.0.185");
  entity_.Names = {{"two.example", "127.0.0.185"}};
  options_.HttpPort = refused.Port();
  EXPECT_EQ(
      Lines(TNetCheck(options_).CheckTcpOut()),
      (std::vector<std::string>{"检查TCP外连.........失败", "附加信息:two.example 127.0.0.185 第二站"}));
  entity_.Names.clear();
  // With no address resolved the address field is empty, leaving two spaces between name and site
  // text.
  EXPECT_EQ(Lines(TNetCheck(options_).CheckTcpOut()),
            (std::vector<std::string>{"检查TCP外连.........失败", "附加信息:two.example  第二站"}));
}

TEST_F(NetCheck, ServiceUdpCountsOnlyAnswersFromTheProbedServer) {
  // The probed server (index 1 of the table) and a stranger on another
  // address that sends to whoever probes the server.
  UdpTestPeer stranger([](const std::string&) { return std::nullopt; }, "127.0.0.186");
  // answer is read on the peer's thread and changed by the test, hence the mutex.
  std::mutex mutex;
  bool answer = true;
  UdpTestPeer server(
      [&](const std::string&, const std::string& from, uint16_t port) -> std::optional<std::string> {
        std::lock_guard lock(mutex);
        // Before any answer, the stranger sends to the prober's own address and port, so the check
        // receives a datagram from an address other than the probed server.
        stranger.SendTo("not a probe answer", from, port);
        if (!answer) return std::nullopt;
        // A 47-byte reply of zeros counts as the server's answer.
        return std::string(47, '\0');
      },
      "127.0.0.183");
  options_.ProbePort = server.Port();
  pick_ = 1;

  // The stranger's datagram goes first and is passed over; the server's ends the wait.
  EXPECT_EQ(Lines(TNetCheck(options_).CheckServiceUdp()),
            (std::vector<std::string>{"检查驿途UDP通讯...成功", "附加信息:网通"}));
  ASSERT_TRUE(server.WaitForDatagrams(1, 1000));
  // The probe sent is pinned to these three bytes.
  EXPECT_EQ(server.Received()[0], std::string("\x3E\x38\x00", 3));
  // One pick, over the three servers; the success line's info text belongs to index 1.
  EXPECT_EQ(randomCalls_, (std::vector<size_t>{3}));

  // Only the stranger answers: the wait goes on until the window is used up.
  // The clock says 0 at the start, 0 after the stranger's datagram, then 5000.
  {
    std::lock_guard lock(mutex);
    answer = false;
  }
  std::vector<uint32_t> clock = {0, 0, 5000};
  size_t reads = 0;
  // The index is clamped, so reads past the table keep returning 5000 and only the count shows how
  // often the clock was read.
  options_.Tick = [&] { return clock.at(std::min(reads++, clock.size() - 1)); };
  EXPECT_EQ(Lines(TNetCheck(options_).CheckServiceUdp()),
            (std::vector<std::string>{"检查驿途UDP通讯...失败", "附加信息:"}));
  // Three reads: had the stranger's datagram ended the loop, the count would have stopped at two.
  EXPECT_EQ(reads, 3u);  // the stranger's datagram did not end the loop
}

TEST_F(NetCheck, SilentServiceUdpWaitsOutTheFiveSecondWindow) {
  // Nobody answers; every wait is counted instead of spent.
  std::vector<int32_t> waits;
  entity_.Select = [&](int32_t timeoutMs) -> std::optional<int32_t> {
    waits.push_back(timeoutMs);
    return 0;  // timed out
  };
  // Start at 1000; each wait is the window minus the time used: 5000 at 1000, 2500 at 3500, 1 at
  // 5999, and at 6000 the window is spent, so the fifth read is the last and 9000 is never read.
  std::vector<uint32_t> clock = {1000, 1000, 3500, 5999, 6000, 9000};
  size_t reads = 0;
  options_.Tick = [&] { return clock.at(reads++); };
  UdpTestPeer server([](const std::string&) { return std::nullopt; }, "127.0.0.184");
  options_.ProbePort = server.Port();
  pick_ = 2;
  EXPECT_EQ(Lines(TNetCheck(options_).CheckServiceUdp()),
            (std::vector<std::string>{"检查驿途UDP通讯...失败", "附加信息:"}));
  EXPECT_EQ(waits, (std::vector<int32_t>{5000, 2500, 1}));
  EXPECT_EQ(reads, 5u);
  // ProbeWindowMs is left at its default here, and that default is the 5000 the waits are measured
  // against.
  EXPECT_EQ(TNetCheckOptions().ProbeWindowMs, 5000u);
}

TEST_F(NetCheck, ServiceTcpNeedsAWholeUpgradeResponseInOneReceive) {
  testsupport::LocalExchange exchange({"127.0.0.187"});
  // A peer that answers the whole response in two pieces; one that answers
  // bytes that do not decode; one that stays silent.
  TMPUpgrade01Response answer;
  answer.Text = "ok";
  const std::string whole = answer.SaveToString();
  auto twoPieces = [&](TcpPeerConnection& c) {
    c.ReceiveSome(2000);
    // The correct bytes, split after the third with a 100 ms pause: the check reads once, so this
    // fails.
    c.SendSegments({whole.substr(0, 3), whole.substr(3)}, 100);
  };
  auto shortAnswer = [](TcpPeerConnection& c) {
    c.ReceiveSome(2000);
    c.Send(std::string("\x00\x00\x00\x00\x09\x00ab", 8));
  };
  auto silent = [](TcpPeerConnection& c) { c.StaySilent(); };
  struct Case {
    const char* what;
    // An empty function selects the local exchange instead of a scripted peer.
    TcpTestServer::Session session;  // empty: the local exchange
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"the local exchange", {}, {"检查驿途TCP通讯...成功", "附加信息:电信"}},
      {"two pieces", twoPieces, {"检查驿途TCP通讯...失败", "附加信息:"}},
      {"a cut response", shortAnswer, {"检查驿途TCP通讯...失败", "附加信息:"}},
      {"silence", silent, {"检查驿途TCP通讯...失败", "附加信息:"}},
  };
  // Bounds the silent case's wait to half a second.
  options_.TcpWaitMs = 500;
  pick_ = 0;
  for (const Case& c : cases) {
    std::unique_ptr<TcpTestServer> peer;
    if (c.session) {
      peer = std::make_unique<TcpTestServer>(c.session, "127.0.0.188");
      options_.Servers = {"127.0.0.188"};
      options_.MessagePort = peer->Port();
    } else {
      options_.Servers = {exchange.Addr()};
      options_.MessagePort = exchange.Port();
    }
    EXPECT_EQ(Lines(TNetCheck(options_).CheckServiceTcp()), c.lines) << c.what;
    if (peer) {
      // Stopping first lets the peer finish recording before Received() is read.
      peer->Stop();
      ASSERT_EQ(peer->Received().size(), 1u) << c.what;
      // ">", command 0, version 1, then the request's fields, all zero.
      EXPECT_EQ(peer->Received()[0], std::string("\x3E\x00\x01", 3) + std::string(34, '\0')) << c.what;
    }
  }
  // Nothing listening.
  testsupport::RefusedTcpPort refused("127.0.0.188");
  options_.MessagePort = refused.Port();
  EXPECT_EQ(Lines(TNetCheck(options_).CheckServiceTcp()),
            (std::vector<std::string>{"检查驿途TCP通讯...失败", "附加信息:"}));
  // ServiceTcpExchange throws on a refused connection; CheckServiceTcp turns the same failure into
  // a failed line.
  EXPECT_ANY_THROW(ServiceTcpExchange("127.0.0.188", refused.Port(), 500));
}

TEST_F(NetCheck, SequencesReportEachCheckAsItFinishesAndStopBetweenChecks) {
  // Tables larger than the built-in ones: the picks range over all of them.
  options_.Sites.push_back({"five.example", "S5", "第五站"});
  // Tables larger than the defaults, and Random answers n - 1, the last entry of whichever table
  // it is asked about.
  options_.Servers.assign(10, "127.0.0.189");
  options_.TcpWaitMs = 200;
  options_.ProbeWindowMs = 200;
  std::vector<std::string> events;
  options_.Random = [&](size_t n) {
    events.push_back("random " + std::to_string(n));
    return n - 1;
  };
  TNetCheck check(options_);
  auto report = [&](const TNetCheckResult& r) { events.push_back(GbkToUtf8(r.Title)); };

  check.Run(TNetCheckSequence::Normal, report);
  check.Run(TNetCheckSequence::Service, report);
  // Each result is reported as its check ends and before the next pick; the site checks each draw
  // over 5 sites and the UDP and TCP service checks over 10 servers, while the service-name check
  // draws none.
  EXPECT_EQ(events,
            (std::vector<std::string>{"检查本机网关设置....", "检查本机DNS设置.....", "random 5",
                                      "检查域名翻转........", "random 5", "检查UDP外发.........", "random 5",
                                      "检查TCP外连.........", "检查驿途域名翻转..", "random 10",
                                      "检查驿途UDP通讯...", "random 10", "检查驿途TCP通讯..."}));

  // A second run adds its five below the first; a stop set while a check
  // runs lets it finish and starts no other.
  events.clear();
  std::atomic<bool> stop{false};
  check.Run(
      TNetCheckSequence::Normal,
      [&](const TNetCheckResult& r) {
        report(r);
        // Set within the second report; Run looks at the flag between checks, so the
        // name-resolution check never starts and its pick is never drawn.
        if (events.size() == 2) stop = true;
      },
      &stop);
  EXPECT_EQ(events, (std::vector<std::string>{"检查本机网关设置....", "检查本机DNS设置....."}));
  events.clear();
  // The flag is still set, so the Service run starts no check and reports nothing.
  check.Run(TNetCheckSequence::Service, report, &stop);
  EXPECT_TRUE(events.empty());
}

TEST(NetCheckOptions, ComeFromTheDeployment) {
  TDeploySettings deploy;
  TNetCheckOptions o = NetCheckOptions(deploy);
  // With nothing parsed, four sites, three servers and these ports and waits are the defaults.
  EXPECT_EQ(o.Sites.size(), 4u);
  EXPECT_EQ(o.Servers.size(), 3u);
  EXPECT_EQ(o.DnsServer, deploy.DiagDnsServer);
  EXPECT_EQ(o.ServiceHost, deploy.ServiceHost);
  EXPECT_EQ(o.DnsPort, 53);
  EXPECT_EQ(o.HttpPort, 80);
  EXPECT_EQ(o.ProbePort, 6299);
  EXPECT_EQ(o.MessagePort, 27262);
  EXPECT_EQ(o.DnsWaitMs, 5000);
  EXPECT_EQ(o.TcpWaitMs, 30000);

  // Ten servers and two sites replace the defaults rather than adding to them, and the test ports
  // override the default ones.
  deploy.Parse(
      "diag.servers = "
      "127.0.0.1,127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5,127.0.0.6,127.0.0.7,127.0.0.8,127.0.0.9,"
      "127.0.0.10\n"
      "diag.site = a.example A 甲\ndiag.site = b.example B 乙\n"
      "test.dns_port = 5353\ntest.http_port = 8080\ntest.probe_port = 6300\ntest.message_port = 27263\n",
      "t.deploy");
  o = NetCheckOptions(deploy);
  EXPECT_EQ(o.Servers.size(), 10u);
  EXPECT_EQ(o.Sites, (std::vector<TDeploySite>{{"a.example", "A", "甲"}, {"b.example", "B", "乙"}}));
  EXPECT_EQ(o.DnsPort, 5353);
  EXPECT_EQ(o.HttpPort, 8080);
  EXPECT_EQ(o.ProbePort, 6300);
  EXPECT_EQ(o.MessagePort, 27263);
}

}  // namespace
