// The exchange's HTTP server and its upgrade site, driven by raw loopback
// connections that send exactly the bytes a case needs.
#include "exchange/ExchangeHttp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exchange/ExchangeUpgradeSite.h"
#include "tests/exchange/ExchangeTestUtil.h"
#include "tests/support/LoopbackPeers.h"
#include "tests/support/TempDir.h"

namespace {

using xtest::RawConnection;
using xtest::WaitUntil;

// The status code of a reply's first line, 0 when there is none.
int StatusOf(const std::string& reply) {
  // rfind at 0 is a prefix test; the size check guarantees "HTTP/1.1 " plus three digits, such as
  // "HTTP/1.1 404" at exactly 12 bytes.
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}

std::string BodyOf(const std::string& reply) {
  // Everything after the first blank line is the body; a reply with no end of head yields an empty
  // body.
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

bool HasHeader(const std::string& reply, const std::string& line) {
  // The line must sit between two CRLFs inside the head, so a header whose value only starts with
  // the wanted text does not match; the status line itself is never matched.
  const std::string head = reply.substr(0, reply.find("\r\n\r\n"));
  return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

// Sends Request on a fresh connection and reads until the server closes.
std::string Exchange(const std::string& addr, uint16_t port, const std::string& request,
                     int timeoutMs = 5000) {
  // Only for requests that end in a close, whether asked for or caused by a rejection, since it
  // reads until the server hangs up.
  RawConnection c(addr, port);
  EXPECT_TRUE(c.Connected());
  c.Send(request);
  std::string got;
  c.WaitClosed(timeoutMs, &got);
  return got;
}

// Options listening on one address, every other field left at its default.
THttpServerOptions On(const std::string& addr) {
  THttpServerOptions o;
  o.Addresses = {addr};
  return o;
}

struct HttpFixture {
  explicit HttpFixture(THttpServerOptions options = {}) {
    // The lock keeps concurrent log calls from the server from racing on the vector.
    options.Log = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(logMutex);
      log.emplace_back(line);
    };
    server = std::make_unique<TExchangeHttp>(options);
    server->Route("GET", "/hello", [](const THttpRequest& r) {
      // The reply echoes the query and the local address, so a test can see which listening
      // address took the request.
      return THttpReply::Text(200, "hello " + r.Query + " from " + r.Local);
    });
    server->Route("POST", "/echo", [](const THttpRequest& r) {
      return THttpReply::Text(200, r.Header("X-Tag") + ":" + r.Body);
    });
    server->Route("GET", "/fail",
                  [](const THttpRequest&) -> THttpReply { throw Exception("handler broke"); });
    server->Start();
  }
  std::mutex logMutex;
  std::vector<std::string> log;
  std::unique_ptr<TExchangeHttp> server;  // last: stopped before the log goes
};

TEST(ExchangeHttp, AnswersEachKindOfRequest) {
  THttpServerOptions o;
  o.Addresses = {"127.0.0.41"};
  // Small limits let a 2000-byte header line exceed the head limit and a Content-Length of 65
  // exceed the body limit.
  o.MaxHeadBytes = 1024;
  o.MaxBodyBytes = 64;
  HttpFixture f(o);
  const std::string big(2000, 'a');
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string body;  // checked when not empty
  } cases[] = {
      {"a routed GET with a query", "GET /hello?x=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 200,
       "hello x=1 from 127.0.0.41"},
      {"bare LF line ends", "GET /hello HTTP/1.0\nHost: h\n\n", 200, "hello  from 127.0.0.41"},
      {"a POST body and a header reach the handler",
       "POST /echo HTTP/1.1\r\nX-Tag:  t1 \r\nContent-Length: 5\r\nConnection: close\r\n\r\nab\r\nc", 200,
       "t1:ab\r\nc"},
      {"an unknown path", "GET /nothing HTTP/1.1\r\nConnection: close\r\n\r\n", 404, ""},
      {"a known path, another method",
       "POST /hello HTTP/1.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 405, ""},
      {"a handler that raises", "GET /fail HTTP/1.1\r\nConnection: close\r\n\r\n", 500, ""},
      {"a request line with two blanks missing", "GET/hello HTTP/1.1\r\n\r\n", 400, ""},
      {"a target that is not a path", "GET hello HTTP/1.1\r\n\r\n", 400, ""},
      {"another protocol version", "GET /hello HTTP/2.0\r\n\r\n", 400, ""},
      {"a header line without a colon", "GET /hello HTTP/1.1\r\nHost h\r\n\r\n", 400, ""},
      {"a length that is not a number", "POST /echo HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400, ""},
      {"a body over the limit", "POST /echo HTTP/1.1\r\nContent-Length: 65\r\n\r\n", 413, ""},
      {"a chunked body", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501, ""},
      {"a head over the limit", "GET /hello HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n", 431, ""},
      {"a head over the limit without its end", "GET /hello HTTP/1.1\r\nX-Big: " + big, 431, ""},
  };
  // Each case gets a fresh connection, so a rejected request cannot disturb the next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reply = Exchange("127.0.0.41", f.server->Port(), c.request);
    EXPECT_EQ(StatusOf(reply), c.status) << reply;
    if (!c.body.empty()) {
      EXPECT_EQ(BodyOf(reply), c.body);
    }
    // Every reply, errors included, must announce a Content-Length equal to the body it carries.
    EXPECT_TRUE(HasHeader(reply, "Content-Length: " + std::to_string(BodyOf(reply).size()))) << reply;
  }
  // Nine cases fail while the request is read: five 400s, one 413, one 501 and two 431s; the 404,
  // 405 and 500 are not counted as rejected.
  EXPECT_EQ(f.server->Stats().Rejected, 9u);
}

TEST(ExchangeHttp, KeepsTheConnectionForTheNextRequestUntilAskedToClose) {
  HttpFixture f(On("127.0.0.42"));
  RawConnection c("127.0.0.42", f.server->Port());
  // Two requests in one segment, then a HEAD, then a close.
  c.Send("GET /hello?a HTTP/1.1\r\n\r\nGET /hello?b HTTP/1.1\r\n\r\n");
  std::string got;
  ASSERT_TRUE(WaitUntil([&] {
    got += c.Receive(4096, 50);
    return got.find("hello b") != std::string::npos;
  }));
  EXPECT_NE(got.find("hello a"), std::string::npos);
  EXPECT_FALSE(c.Closed());
  c.Send("HEAD /hello HTTP/1.1\r\nConnection: close\r\n\r\n");
  std::string last;
  EXPECT_TRUE(c.WaitClosed(5000, &last));
  EXPECT_EQ(StatusOf(last), 200);
  EXPECT_TRUE(HasHeader(last, "Content-Length: 22"));  // the GET's length, no body
  EXPECT_EQ(BodyOf(last), "");
  EXPECT_EQ(f.server->Stats().Requests, 3u);
}

TEST(ExchangeHttp, TimeLimitsAndTheConnectionLimitHoldAgainstHostileClients) {
  THttpServerOptions o;
  o.Addresses = {"127.0.0.43"};
  o.IdleTimeoutMs = 300;
  o.RequestTimeoutMs = 300;
  o.MaxConnections = 2;
  HttpFixture f(o);
  const uint16_t port = f.server->Port();
  {
    // A client that sends part of a head and then nothing, byte by byte
    // slower than the limit allows in all: cut off.
    RawConnection slow("127.0.0.43", port);
    RawConnection idle("127.0.0.43", port);
    // Both connections must be counted open before the third arrives, or it might not be the one
    // over the limit.
    ASSERT_TRUE(WaitUntil([&] { return f.server->Stats().Open == 2; }));
    // The limit is reached: the next one is told so and closed.
    std::string busy;
    RawConnection third("127.0.0.43", port);
    EXPECT_TRUE(third.WaitClosed(2000, &busy));
    EXPECT_EQ(StatusOf(busy), 503);
    const auto start = std::chrono::steady_clock::now();
    // One byte roughly every 100 ms for up to 10 rounds spreads the head over about 1 s, beyond
    // the 300 ms request limit, even though bytes keep coming.
    for (int i = 0; i < 10 && !slow.Closed(); ++i) {
      slow.Send("G");
      slow.Receive(1, 100);
    }
    EXPECT_TRUE(slow.WaitClosed(2000));
    EXPECT_TRUE(idle.WaitClosed(2000));
    // Under 3 s shows both cutoffs came from the 300 ms limits rather than the 2 s waits.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
  EXPECT_TRUE(WaitUntil([&] { return f.server->Stats().Open == 0; }));
  const TExchangeHttp::TStats s = f.server->Stats();
  // The refused third connection counts as over the limit, and the slow and idle ones as the two
  // timeouts.
  EXPECT_EQ(s.OverLimit, 1u);
  EXPECT_EQ(s.TimedOut, 2u);
  // The server still serves.
  EXPECT_EQ(StatusOf(Exchange("127.0.0.43", port, "GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n")), 200);
}

TEST(ExchangeHttp, AFarmSharesOnePortAndStopEndsAReplyInProgress) {
  testsupport::TempDir dir;
  const std::string bigFile = dir.File("big");
  // 8 << 20 is 8,388,608 bytes, far more than socket buffers hold, so a reply to a client that
  // never reads is still in progress.
  const std::string pattern = testsupport::PatternBytes(8 << 20, 3);
  testsupport::WriteFileBytes(bigFile, pattern);
  THttpServerOptions o;
  o.Addresses = {"127.0.0.44", "127.0.0.45"};
  auto server = std::make_unique<TExchangeHttp>(o);
  server->Route("GET", "/big", [&](const THttpRequest&) {
    THttpReply r;
    r.BodyFile = bigFile;
    return r;
  });
  server->Start();
  // A started server refuses a second Start.
  EXPECT_THROW(server->Start(), Exception);
  for (const char* a : {"127.0.0.44", "127.0.0.45"}) {
    const std::string reply = Exchange(a, server->Port(), "GET /big HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(BodyOf(reply) == pattern) << a << " sent " << reply.size() << " bytes";
  }
  // A client that takes nothing: Stop must not wait for it.
  RawConnection stuck("127.0.0.44", server->Port(), 4096);
  stuck.Send("GET /big HTTP/1.1\r\n\r\n");
  // The pause lets the server begin sending before Stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  server->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  server->Stop();  // a second stop does nothing
  // After Stop, neither address in the farm accepts connections.
  EXPECT_FALSE(RawConnection("127.0.0.45", server->Port()).Connected());
}

TEST(ExchangeHttp, RefusesAddressesItMustNotServe) {
  for (std::vector<std::string> addrs : std::vector<std::vector<std::string>>{
           {"10.0.0.1"}, {"not-an-address"}, {"127.0.0.46", "127.0.0.46"}, {}}) {
    THttpServerOptions o;
    o.Addresses = addrs;
    TExchangeHttp server(o);
    EXPECT_THROW(server.Start(), Exception) << (addrs.empty() ? "none" : addrs.front());
  }
  // A fixed port that another socket holds.
  testsupport::RefusedTcpPort held("127.0.0.47");
  THttpServerOptions o;
  o.Addresses = {"127.0.0.47"};
  o.Port = held.Port();
  TExchangeHttp server(o);
  EXPECT_THROW(server.Start(), Exception);
}

TEST(ExchangeHttp, RequestHeadParserSplitsAndRejects) {
  THttpRequest r;
  // The path is split from the query at '?', header values lose surrounding blanks and tabs, and
  // lookup ignores the case of the name.
  ParseHttpRequestHead("GET /a/b?c=d&e HTTP/1.1\r\nHost: x\r\nX-Empty:\r\nX-Pad: \t v \t", r);
  EXPECT_EQ(r.Method, "GET");
  EXPECT_EQ(r.Path, "/a/b");
  EXPECT_EQ(r.Query, "c=d&e");
  EXPECT_EQ(r.Header("host"), "x");
  EXPECT_EQ(r.Header("X-Empty"), "");
  EXPECT_EQ(r.Header("x-pad"), "v");
  for (const char* bad :
       {"", "GET", "GET /a", "GET /a HTTP/1.1 x", "G(T /a HTTP/1.1", "GET /a\x01 HTTP/1.1",
        "GET /a HTTP/1.1\r\n: v", "GET /a HTTP/1.1\r\nNa me: v", "GET /a HTTP/1.1\r\nNoColon"}) {
    EXPECT_THROW(ParseHttpRequestHead(bad, r), Exception) << bad;
  }
  // The third argument caps the header count: five lines pass and a sixth throws.
  std::string many = "GET / HTTP/1.1";
  for (int i = 0; i < 5; ++i) many += "\r\nH: v";
  EXPECT_NO_THROW(ParseHttpRequestHead(many, r, 5));
  EXPECT_THROW(ParseHttpRequestHead(many + "\r\nH: v", r, 5), Exception);
}

// ------------------------------------------------------------ upgrade site

struct UpgradeSiteFixture {
  // dir is declared first, so it exists before site is built from its path.
  UpgradeSiteFixture() : site(dir.Str()) {
    // The version file is 12 bytes, two 4-digit lines each ending in CRLF.
    testsupport::WriteFileBytes(dir.File("wmqptvi.txt"), "4700\r\n4705\r\n");
    testsupport::WriteFileBytes(dir.File("radod.exe"), testsupport::PatternBytes(100000, 7));
    THttpServerOptions o;
    o.Addresses = {"127.0.0.48"};
    server = std::make_unique<TExchangeHttp>(o);
    // The site's routes are installed before Start.
    site.Install(*server);
    server->Start();
  }
  std::string Get(const std::string& path) {
    return Exchange("127.0.0.48", server->Port(), "GET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
  }
  testsupport::TempDir dir;
  TUpgradeSite site;
  std::unique_ptr<TExchangeHttp> server;
};

TEST(ExchangeUpgradeSite, ServesBothFilesAndEachFaultSwitch) {
  UpgradeSiteFixture f;
  const std::string program = testsupport::PatternBytes(100000, 7);
  const std::string v = TUpgradeSite::VersionPath(), p = TUpgradeSite::ProgramPath();
  EXPECT_EQ(v, "/radod/pda/wmqptvi.txt");
  EXPECT_EQ(p, "/radod/pda/radod.exe");
  struct Case {
    const char* spec;  // applied after "none"
    std::string path;
    int status;
    bool length;
    size_t bodySize;
  } cases[] = {
      {"none", v, 200, true, 12},
      {"none", p, 200, true, program.size()},
      {"404", v, 404, true, 10},
      {"program:404", v, 200, true, 12},
      {"program:404", p, 404, true, 10},
      {"version:no-length", v, 200, false, 12},
      {"version:no-length", p, 200, true, program.size()},
      {"program:cut=1000", p, 200, true, 1000},
      {"cut=0,no-length=1", v, 200, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.spec) + " " + c.path);
    // Resetting to "none" before each spec keeps one case's faults from carrying into the next.
    f.site.ApplyFaultSpec("none");
    f.site.ApplyFaultSpec(c.spec);
    const std::string reply = f.Get(c.path);
    EXPECT_EQ(StatusOf(reply), c.status);
    EXPECT_EQ(BodyOf(reply).size(), c.bodySize);
    const bool announced =
        reply.substr(0, reply.find("\r\n\r\n")).find("Content-Length") != std::string::npos;
    EXPECT_EQ(announced, c.length);
    // Under cut the announced length stays the full 100,000 bytes even though only 1000 are sent.
    if (c.status == 200 && c.path == p && c.length) {
      EXPECT_TRUE(HasHeader(reply, "Content-Length: " + std::to_string(program.size())));
    }
  }
  // A file changed while serving is served as it is now.
  f.site.ApplyFaultSpec("none");
  // The file is read per request, so the new contents show up without reinstalling the site.
  testsupport::WriteFileBytes(f.dir.File("wmqptvi.txt"), "1\n2\n");
  EXPECT_EQ(BodyOf(f.Get(v)), "1\n2\n");
}

TEST(ExchangeUpgradeSite, ABadSwitchChangesNothing) {
  UpgradeSiteFixture f;
  f.site.ApplyFaultSpec("version:404");
  // Each bad spec throws and leaves both fault sets as they were; "404,bogus" shows a valid part
  // is not applied when another part fails.
  for (const char* bad : {"cut=x", "cut=-2", "404=2", "bogus", "other:404", "404,bogus"})
    EXPECT_THROW(f.site.ApplyFaultSpec(bad), Exception) << bad;
  EXPECT_EQ(f.site.VersionFaults().ToText(), "404");
  EXPECT_EQ(f.site.ProgramFaults().ToText(), "none");
  // An unprefixed spec reaches the program file here, and the version file in the earlier "404"
  // case.
  f.site.ApplyFaultSpec("404,no-length,cut=10");
  EXPECT_EQ(f.site.ProgramFaults().ToText(), "404 no-length cut=10");
}

TEST(ExchangeUpgradeSite, WithoutAFolderEveryFileIsMissing) {
  // An empty folder gives the site nothing to serve, so even a known path answers 404.
  TUpgradeSite site("");
  TExchangeHttp server(On("127.0.0.49"));
  site.Install(server);
  server.Start();
  EXPECT_EQ(StatusOf(Exchange("127.0.0.49", server.Port(),
                              "GET /radod/pda/radod.exe HTTP/1.1\r\nConnection: close\r\n\r\n")),
            404);
}

}  // namespace
