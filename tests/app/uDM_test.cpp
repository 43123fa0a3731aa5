// The application's message-server client: the UDP probe among several
// eligible servers, EnsureConnected's errors, and typed exchanges of catalogue
// requests and responses, against farms of loopback servers (127.0.0.x).
#include "app/uDM.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <typeinfo>

#include "protocol/uMsgPack.h"
#include "tests/support/LoopbackPeers.h"
#include "tests/support/MSTestFarm.h"

using testsupport::MSTestFarm;
using testsupport::ProbeAnswer;
using testsupport::TcpPeerConnection;
using testsupport::TcpTestServer;
using testsupport::UdpTestPeer;

namespace {

using List = std::vector<std::string>;
using Answer = std::optional<std::string>;

// The length is given explicitly because the literal contains a zero byte, which would end a C
// string there.
const std::string kProbe("\x3E\x38\x00", 3);

// A client on the farm's ports with a short probe window; the DNS is a table.
class Client : public TTcpClient {
 public:
  // The window defaults to 1000, shorter than the client's own default of 5000, so a probe that
  // gets no acceptable answer ends quickly.
  explicit Client(const MSTestFarm& farm, uint32_t probeWindow = 1000) {
    SetAddonAddresses(farm.AddrList());
    SetPort(farm.Port());
    SetProbePort(farm.ProbePort());
    SetProbeWindow(probeWindow);
  }
  std::map<std::string, std::string> dns;
  // Names missing from the table resolve to an empty string, so no test depends on a real DNS
  // lookup.
  std::string ResolveHost(const std::string& name) override {
    auto it = dns.find(name);
    return it == dns.end() ? std::string() : it->second;
  }
};

// Accepts the connection and keeps it open without sending anything.
void Serve(TcpPeerConnection& c) { c.StaySilent(); }

// A probe peer that answers after DelayMs (valid answer for Port, or Reply).
UdpTestPeer::AnswerFrom AnswerAfter(int delayMs, std::function<std::string()> reply) {
  // Any datagram other than the probe bytes gets no answer. The reply is built only after the
  // delay, so it reads the farm's port once the test has stored it.
  return [delayMs, reply](const std::string& d, const std::string&, uint16_t) -> Answer {
    if (d != kProbe) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    return reply();
  };
}

TEST(TcpClient, Defaults) {
  TTcpClient c;
  EXPECT_EQ(c.Port(), 27262);
  EXPECT_EQ(c.ProbePort(), 6299);
  EXPECT_EQ(c.ProbeWindow(), 5000u);
  EXPECT_EQ(c.DNSCT(), 180000u);
  EXPECT_EQ(c.CEARUI(), 180000u);
  EXPECT_TRUE(c.Host().empty());
  EXPECT_TRUE(c.SpareHost().empty());
}

TEST(TcpClientProbe, TheFirstAcceptableAnswerWins) {
  // The farm's TCP port, known once the farm stands (peers read it on their threads).
  std::atomic<uint16_t> port{0};
  // The first candidate answers after 300 ms and the second at once, so the second wins although
  // it is listed later.
  MSTestFarm farm({{"127.0.0.51", Serve, AnswerAfter(300, [&] { return ProbeAnswer(port); })},
                   {"127.0.0.52", Serve, AnswerAfter(0, [&] { return ProbeAnswer(port); })}});
  port = farm.Port();
  Client c(farm);
  c.Open();
  bool isNew = false;
  c.EnsureConnected(isNew);
  EXPECT_TRUE(isNew);
  EXPECT_EQ(c.Handler()->Current(), farm.Addr(1));
  EXPECT_EQ(c.Status(), kMSStatusReady);
  // Every candidate was asked, with the three probe bytes.
  for (size_t i : {0u, 1u}) {
    ASSERT_TRUE(farm.Udp(i)->WaitForDatagrams(1, 2000));
    EXPECT_EQ(farm.Udp(i)->Received(), List{kProbe});
  }
}

TEST(TcpClientProbe, UnacceptableAnswersAreIgnored) {
  // Candidates: A (no answer), B (an unacceptable answer at once), C (a valid
  // answer 150 ms later). C must win: taking B's answer picks B, giving up
  // picks A.
  std::atomic<uint16_t> port{0};
  // This peer sits at an address outside the candidate list, so its answers must not count even
  // when their content is valid.
  UdpTestPeer outsider(UdpTestPeer::Answer(), "127.0.0.56");  // not a candidate
  struct Case {
    const char* name;
    std::function<Answer(const std::string& from, uint16_t fromPort)> b;
  };
  const Case cases[] = {
      {"46 bytes", [&](auto, auto) { return ProbeAnswer(port, 46); }},
      {"48 bytes", [&](auto, auto) { return ProbeAnswer(port, 48); }},
      {"flag byte 0", [&](auto, auto) { return ProbeAnswer(port, 47, 0); }},
      {"another port", [&](auto, auto) { return ProbeAnswer(static_cast<uint16_t>(port + 1)); }},
      {"the port in the other byte order", [&](auto, auto) {
         // For a port such as 0x1234 the swapped value is 0x3412. If both bytes are equal,
         // swapping gives the same port, so port + 1 is used to keep the answer wrong.
         uint16_t p = port, swapped = static_cast<uint16_t>((p >> 8) | (p << 8));
         return ProbeAnswer(swapped != p ? swapped : static_cast<uint16_t>(p + 1));
       }},
      {"valid answer from a non-candidate", [&](const std::string& from, uint16_t fromPort) -> Answer {
         // The outsider sends a correct answer to the address and port the client probed from,
         // while candidate B itself stays silent.
         outsider.SendTo(ProbeAnswer(port), from, fromPort);
         return std::nullopt;
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A null answer function means candidate A never replies.
    MSTestFarm farm({{"127.0.0.53", Serve, nullptr},
                     {"127.0.0.54", Serve,
                      [&](const std::string& d, const std::string& from, uint16_t fromPort) -> Answer {
                        return d == kProbe ? k.b(from, fromPort) : std::nullopt;
                      }},
                     {"127.0.0.55", Serve, AnswerAfter(150, [&] { return ProbeAnswer(port); })}});
    port = farm.Port();
    Client c(farm);
    c.Open();
    // ChooseServer is called directly with all three candidates, so each case checks only the
    // choice, without connecting.
    EXPECT_EQ(c.ChooseServer({farm.Addr(0), farm.Addr(1), farm.Addr(2)}), farm.Addr(2));
  }
}

TEST(TcpClientProbe, NoAnswerWithinTheWindowPicksTheFirstCandidate) {
  MSTestFarm farm({{"127.0.0.57", Serve, nullptr},
                   {"127.0.0.58", Serve, [](const std::string&, const std::string&, uint16_t) -> Answer {
                      return std::nullopt;
                    }}});
  // The window is 200 ms, and neither candidate answers within it.
  Client c(farm, 200);
  c.Open();
  bool isNew = false;
  c.EnsureConnected(isNew);
  EXPECT_EQ(c.Handler()->Current(), farm.Addr(0));
  // The second candidate was still probed, even though the first was chosen.
  EXPECT_TRUE(farm.Udp(1)->WaitForDatagrams(1, 2000));
}

TEST(TcpClientProbe, OneCandidateIsUsedWithoutProbing) {
  // The peer would answer at once, with a reply that is not a valid answer. The check below shows
  // no datagram was sent at all.
  MSTestFarm farm({{"127.0.0.59", Serve, AnswerAfter(0, [] { return std::string("x"); })}});
  Client c(farm);
  c.Open();
  bool isNew = false;
  c.EnsureConnected(isNew);
  EXPECT_EQ(c.Handler()->Current(), farm.Addr(0));
  EXPECT_FALSE(farm.Udp(0)->WaitForDatagrams(1, 100));
}

TEST(TcpClient, EnsureConnectedRaisesPlainExceptions) {
  struct Case {
    const char* name;
    std::string spare;  // "": none
    std::string message;
  };
  // The farm's one server refuses; the spare is a second refusing address.
  MSTestFarm farm({{"127.0.0.60", nullptr, nullptr}, {"127.0.0.61", nullptr, nullptr}});
  const Case cases[] = {
      {"no server left", "", "网络错误，无可用服务器"},
      {"the spare host refuses too", farm.Addr(1), "[Connect]"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TTcpClient c;
    c.SetAddonAddresses(farm.Addr(0));
    c.SetPort(farm.Port());
    c.SetSpareHost(k.spare);
    c.Open();
    // isNew starts True, so the check after the call shows that a failed connect sets it to False.
    bool isNew = true;
    try {
      c.EnsureConnected(isNew);
      ADD_FAILURE() << "nothing raised";
    } catch (const Exception& e) {
      // The exception must be exactly Exception, not a derived type, and not Silent.
      EXPECT_EQ(typeid(e), typeid(Exception));
      EXPECT_FALSE(e.Silent());
      // rfind with position 0 checks that the message starts with the expected text, which may be
      // followed by details.
      EXPECT_EQ(e.MessageUtf8().rfind(k.message, 0), 0u) << e.MessageUtf8();
    }
    EXPECT_FALSE(isNew);
  }
}

TEST(TcpClient, EnsureConnectedOnALiveConnection) {
  MSTestFarm farm({{"127.0.0.62", Serve, nullptr}});
  // The vector is declared before the client so it is destroyed after it; the client reports a
  // status change while it is being destroyed.
  std::vector<int32_t> statuses;  // outlives the client, which reports its last disconnect
  Client c(farm);
  c.OnStatusChanged = [&](TZRCustomTCPMSSyncClient& s) { statuses.push_back(s.Status()); };
  c.Open();
  bool isNew = false;
  c.EnsureConnected(isNew);
  EXPECT_TRUE(isNew);
  // The statuses of the first connect are cleared, so only the second call's reports remain.
  statuses.clear();
  c.EnsureConnected(isNew);
  EXPECT_FALSE(isNew);
  // A call on a live connection reports Ready once and sets isNew to False.
  EXPECT_EQ(statuses, std::vector<int32_t>{kMSStatusReady});
}

// ----------------------------------------------------------- typed exchanges

// One request the session expects (its packet) and the parts of its answer;
// Close ends the connection after the parts.
struct Step {
  std::string request;
  std::vector<std::string> reply;
  bool close = false;
};

// A session that plays Steps in order on each connection; a request that
// differs from the one expected ends the connection and is counted.
TcpTestServer::Session Script(std::vector<std::vector<Step>> perConnection, std::atomic<int>& mismatches) {
  // The counter is shared through a shared_ptr by every copy of the session function, so each
  // accepted connection takes the next script. Connections beyond the scripts return at once.
  auto connections = std::make_shared<std::atomic<size_t>>(0);
  return [perConnection, connections, &mismatches](TcpPeerConnection& c) {
    size_t n = (*connections)++;
    if (n >= perConnection.size()) return;
    for (const Step& step : perConnection[n]) {
      // Reads exactly as many bytes as the expected request, waiting up to 5000 ms, and compares
      // them.
      if (c.ReceiveExactly(step.request.size(), 5000) != step.request) {
        ++mismatches;
        return;
      }
      // The reply parts are sent separately. A failed send or a Step marked close ends the session
      // there.
      if (!c.SendSegments(step.reply, 10) || step.close) return;
    }
    // After its last Step, the connection is held open without sending anything.
    c.StaySilent();
  };
}

// Cuts Bytes into N nearly equal parts.
std::vector<std::string> Split(const std::string& bytes, size_t n) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    // Each part takes the remaining bytes divided by the remaining parts, so any remainder falls
    // to the last parts. 10 bytes into 3 gives 10/3 = 3, then 7/2 = 3, then 4/1 = 4.
    size_t len = (bytes.size() - at) / (n - i);
    parts.push_back(bytes.substr(at, len));
    at += len;
  }
  return parts;
}

TMPLogin03Request LoginRequest() {
  TMPLogin03Request r;
  r.UserName = "demo";
  r.Password = "secret";
  r.Terminal = "T1";
  r.ClientVersion = TMPLogin03Request::MakeClientVersion(42);
  return r;
}

TMPLogin03Response LoginResponse() {
  TMPLogin03Response r;
  r.Result = 0;
  r.ServerTime = 45000.5;
  // The names are stored converted to GBK, and the comparison of the response checks those bytes.
  r.RealName = Utf8ToGbk("张三");
  r.Company = Utf8ToGbk("驿途物流");
  r.Site = "<url>http://example.test/</url>";
  r.AreaServers.Add(0x7F000046);
  return r;
}

TMPGetNew02Request PageRequest() {
  TMPGetNew02Request r;
  r.Kind = 20004;
  r.Region = 1100;
  r.KnownTotal = 3;
  r.NewestKey = 0x123456789ALL;
  return r;
}

TMPGetNew02Response PageResponse() {
  TMPGetNew02Response r;
  r.Reset = true;
  r.Total = 7;
  r.ListData = std::string(5000, 'x');  // more than one read buffer
  return r;
}

// The responses are compared field by field; AreaServers is compared with its == operator.
void ExpectSameLogin(const TMPLogin03Response& got) {
  TMPLogin03Response want = LoginResponse();
  EXPECT_EQ(got.Result, want.Result);
  EXPECT_EQ(got.ServerTime, want.ServerTime);
  EXPECT_EQ(got.RealName, want.RealName);
  EXPECT_EQ(got.Company, want.Company);
  EXPECT_EQ(got.Site, want.Site);
  EXPECT_TRUE(got.AreaServers == want.AreaServers);
}

TEST(TcpClientExchange, ResponseInSeveralSegmentsIsReadWhole) {
  std::atomic<int> mismatches{0};
  const std::string login = MPPacket(LoginRequest());
  const std::string page = MPPacket(PageRequest());
  // Pins the first three bytes of the login packet that the script compares.
  ASSERT_EQ(login.substr(0, 3), std::string("\x3E\x10\x03", 3));
  // One connection's script: the login reply arrives in 3 parts and the page reply in 4, on the
  // same connection.
  MSTestFarm farm({{"127.0.0.63",
                    Script({{{login, Split(LoginResponse().SaveToString(), 3)},
                             {page, Split(PageResponse().SaveToString(), 4)}}},
                           mismatches),
                    nullptr}});
  Client c(farm);
  c.Open();
  TMPLogin03Response loginReply;
  c.Exchange(LoginRequest(), loginReply);
  ExpectSameLogin(loginReply);
  TMPGetNew02Response pageReply;
  c.Exchange(PageRequest(), pageReply);
  EXPECT_TRUE(pageReply.Reset);
  EXPECT_EQ(pageReply.Total, 7);
  EXPECT_EQ(pageReply.ListData, PageResponse().ListData);
  EXPECT_EQ(mismatches.load(), 0);
  // Both exchanges used the single accepted connection.
  EXPECT_EQ(farm.Tcp(0)->Accepted(), 1);
}

TEST(TcpClientExchange, ServerClosingMidResponseFailsTheReadAndDisconnects) {
  std::atomic<int> mismatches{0};
  const std::string login = MPPacket(LoginRequest());
  const std::string reply = LoginResponse().SaveToString();
  // The first connection sends half the reply and closes. The second connection, used only by the
  // later exchange, answers whole.
  MSTestFarm farm({{"127.0.0.64",
                    Script({{{login, {reply.substr(0, reply.size() / 2)}, true}},
                            {{login, {reply}}}},
                           mismatches),
                    nullptr}});
  Client c(farm);
  c.Open();
  TMPLogin03Response got;
  // Told in the client's words; the connection was this exchange's own, so
  // even a login is not sent again.
  try {
    c.Exchange(LoginRequest(), got);
    ADD_FAILURE() << "nothing raised";
  } catch (const Exception& e) {
    EXPECT_EQ(e.MessageUtf8(), "服务器断开了连接");
  }
  // The failed exchange did not connect again on its own.
  EXPECT_EQ(farm.Tcp(0)->Accepted(), 1);
  // After the failure, the handle is released and the status is Disconnected.
  EXPECT_FALSE(c.Handler()->HandleAllocated());
  EXPECT_EQ(c.Status(), kMSStatusDisconnected);
  // The next exchange connects anew.
  TMPLogin03Response again;
  c.Exchange(LoginRequest(), again);
  ExpectSameLogin(again);
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(TcpClientExchange, LogsInAgainFirstOnANewConnection) {
  std::atomic<int> mismatches{0};
  const std::string login = MPPacket(LoginRequest());
  const std::string page = MPPacket(PageRequest());
  const std::string loginReply = LoginResponse().SaveToString();
  const std::string pageReply = PageResponse().SaveToString();
  MSTestFarm farm({{"127.0.0.65",
                    Script({{{login, {loginReply}}, {page, {pageReply}}, {page, {pageReply}}},
                            {{login, {loginReply}}, {page, {pageReply}}}},
                           mismatches),
                    nullptr}});
  Client c(farm);
  c.Open();
  int relogins = 0;
  // The connection preamble of a signed-in session: log in again, inside the
  // same exchange.
  auto relogin = [&] {
    ++relogins;
    TMPLogin03Response r;
    c.Exchange(LoginRequest(), r);
    ExpectSameLogin(r);
  };
  // The first page opens the connection and runs the hook. The second page reuses the connection,
  // so relogins stays at 1.
  for (int i = 0; i < 2; ++i) {
    TMPGetNew02Response r;
    c.Exchange(PageRequest(), r, relogin);
    EXPECT_EQ(r.Total, 7);
  }
  EXPECT_EQ(relogins, 1);
  // Dropping the connection by hand makes the next exchange connect again and run the hook a
  // second time.
  c.Handler()->Disconnect();
  TMPGetNew02Response r;
  c.Exchange(PageRequest(), r, relogin);
  EXPECT_EQ(relogins, 2);
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(TcpClientExchange, OnlyARequestSafeToRepeatGoesOutAgainWhenTheServerClosedTheIdleConnection) {
  TMPUpload01Request upload;
  upload.Content = "offer";
  TMPUpload01Response accepted;
  accepted.Result = 9;
  struct Case {
    const char* name;
    std::string packet, reply;
    std::function<void(TTcpClient&, const TMSNewConnectionHook&)> exchange;
    bool resent;
  };
  const Case cases[] = {
      {"a board page", MPPacket(PageRequest()), PageResponse().SaveToString(),
       [](TTcpClient& c, const TMSNewConnectionHook& hook) {
         TMPGetNew02Response r;
         c.Exchange(PageRequest(), r, hook);
         EXPECT_EQ(r.Total, 7);
       },
       true},
      {"a login", MPPacket(LoginRequest()), LoginResponse().SaveToString(),
       [](TTcpClient& c, const TMSNewConnectionHook& hook) {
         TMPLogin03Response r;
         c.Exchange(LoginRequest(), r, hook);
         ExpectSameLogin(r);
       },
       true},
      {"a publication", MPPacket(upload), accepted.SaveToString(),
       [&](TTcpClient& c, const TMSNewConnectionHook& hook) {
         TMPUpload01Response r;
         c.Exchange(upload, r, hook);
       },
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::atomic<int> mismatches{0};
    // The server closes the first connection after the login, as it closes
    // one that sits idle; a second one answers the case's request.
    MSTestFarm farm({{"127.0.0.66",
                      Script({{{MPPacket(LoginRequest()), {LoginResponse().SaveToString()}, true}},
                              {{k.packet, {k.reply}}}},
                             mismatches),
                      nullptr}});
    Client c(farm);
    c.Open();
    TMPLogin03Response login;
    c.Exchange(LoginRequest(), login);
    // Waiting until the server has ended its first session makes sure the connection is already
    // closed when the case's request is sent.
    ASSERT_TRUE(farm.Tcp(0)->WaitSessionsDone(1, 5000));
    int hooks = 0;
    auto hook = [&] { ++hooks; };
    // A page and a login are sent again on a new connection, after the hook. A publication fails
    // with the disconnect message instead, with no hook and no second connection.
    if (k.resent) {
      k.exchange(c, hook);
      EXPECT_EQ(hooks, 1);  // the new connection logs in first
      EXPECT_EQ(farm.Tcp(0)->Accepted(), 2);
    } else {
      try {
        k.exchange(c, hook);
        ADD_FAILURE() << "nothing raised";
      } catch (const Exception& e) {
        EXPECT_EQ(e.MessageUtf8(), "服务器断开了连接");
      }
      EXPECT_EQ(hooks, 0);
      EXPECT_EQ(farm.Tcp(0)->Accepted(), 1);
    }
    EXPECT_EQ(mismatches.load(), 0);
  }
}

}  // namespace
