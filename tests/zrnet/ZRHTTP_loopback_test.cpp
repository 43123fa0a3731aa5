// The HTTP client against a small HTTP server on loopback: the form POST
// routine end to end, and a ranged GET through the classes directly.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/HttpTestServer.h"
#include "tests/support/LoopbackPeers.h"
#include "tests/support/WeatherProxy.h"
#include "zrnet/ZRHTTP.h"
#include "zrnet/ZRTCPClient.h"

using testsupport::HttpTestServer;
using testsupport::RefusedTcpPort;
using testsupport::TcpPeerConnection;
using testsupport::TcpTestServer;

namespace {

// Every wait for the server in these tests is 300 ms.
constexpr int32_t kWaitMs = 300;

// Each entry is one name=value field of the form.
TStringList Fields(std::initializer_list<const char*> entries) {
  TStringList list;
  for (const char* e : entries) list.Add(e);
  return list;
}

TEST(HttpPostForm, SendsTheFormAndReturnsTheBody) {
  HttpTestServer server("127.0.0.3");
  server.Route("/form", HttpTestServer::Reply(200, "OK", {"Content-Type: text/plain"}, "accepted"));
  const std::string reply =
      HttpPostForm(server.Url("/form?x=1#frag"), Fields({"user=li si", "code=a&b"}), kWaitMs);
  EXPECT_EQ(reply, "accepted");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // 23 bytes, so Content-Length is 23.
  const std::string body = "user=li%20si&code=a%26b";
  EXPECT_EQ(requests[0].Head,
            "POST /form?x=1 HTTP/1.1\r\n"
            "Accept: */*\r\n"
            "Host: 127.0.0.3\r\n"
            "User-Agent: Mozilla/3.0 (compatible; 73914 Client)\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: " +
                std::to_string(body.size()) +
                "\r\n"
                "Connection: close\r\n");
  EXPECT_EQ(requests[0].Body, body);
}

TEST(HttpPostForm, ReplyBodies) {
  HttpTestServer server;
  const std::string big(5000, 'b');
  server.Route("/big", HttpTestServer::Reply(200, "OK", {}, big));
  // The false flag sends no Content-Length, so the body ends only when the server closes.
  server.Route("/unannounced", HttpTestServer::Reply(200, "OK", {}, "until close", false));
  server.Route("/empty", HttpTestServer::Reply(200, "OK", {}, ""));
  server.Route("/short", HttpTestServer::Reply(200, "OK", {"Content-Length: 3"}, "abcdef", false));
  // The line end of the status line and of the empty line split over segments.
  server.Route("/split", {"HTTP/1.1 200 OK\r", "\nContent-Length: 5\r\n\r", "\nsplit"}, 20);
  server.Route("/moved", HttpTestServer::Reply(302, "Found", {"Location: /elsewhere"}, "x"));
  server.Route("/badhead", "HTTP/1.1 200\r\n\r\nbody");
  server.Route("/cut", "HTTP/1.1 200 OK\r\nContent-Le");
  // HttpPostForm returns at most 255 bytes of a body and no more than Content-Length says, even if
  // more is sent.
  struct {
    const char* path;
    std::string want;
  } cases[] = {
      {"/big", big.substr(0, 255)},
      {"/unannounced", "until close"},
      {"/empty", ""},
      {"/short", "abc"},
      {"/split", "split"},
      {"/missing", ""},  // 404
      {"/moved", ""},
      {"/badhead", ""},
      {"/cut", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(HttpPostForm(server.Url(c.path), TStringList(), kWaitMs), c.want);
  }
}

TEST(HttpPostForm, NameLookupAndFailuresGiveTheEmptyReply) {
  HttpTestServer server;
  server.Route("/ok", HttpTestServer::Reply(200, "OK", {}, "by name"));
  // "localhost" is looked up, and the Host header keeps the name as given.
  EXPECT_EQ(HttpPostForm("http://localhost:" + std::to_string(server.Port()) + "/ok", TStringList(), kWaitMs),
            "by name");
  EXPECT_EQ(server.Requests().at(0).Head.find("Host: localhost\r\n") != std::string::npos, true);

  RefusedTcpPort refused;
  // A refused connect and a peer that never answers both give "" rather than throwing.
  EXPECT_EQ(HttpPostForm("http://127.0.0.1:" + std::to_string(refused.Port()) + "/", TStringList(), kWaitMs),
            "");

  TcpTestServer silent([](TcpPeerConnection& c) { c.StaySilent(); });
  EXPECT_EQ(HttpPostForm("http://127.0.0.1:" + std::to_string(silent.Port()) + "/", TStringList(), kWaitMs),
            "");
}

TEST(HTTPClasses, RangedGetThroughTheCacheStream) {
  HttpTestServer server;
  server.Route("/file", HttpTestServer::Reply(206, "Partial Content",
                                              {"Content-Range: bytes 100-109/1000", "Accept-Ranges: bytes"},
                                              "0123456789"));
  TZRTCPClient client;
  client.Connect(server.Addr(), server.Port());
  // Requests and responses go through the cache stream on the client's handler; writes are held
  // until the next read, per the comment below.
  TZRTCPCacheStream stream(client.Handler());
  stream.SetTimeout(kWaitMs);
  TZRHTTPRequest request;
  // Clear runs before the range and host are set so they are the only fields changed.
  request.Clear();
  request.RangeStart = 100;
  request.RangeEnd = 109;
  request.HostHeader = server.Addr();
  request.WriteGet("/file", stream);

  TZRHTTPResponse response;
  response.ReadHead(stream);  // flushes the request first
  EXPECT_EQ(response.StatusCode, 206);
  // Start, end and total all come from the Content-Range header.
  EXPECT_EQ(response.RangeStart, 100);
  EXPECT_EQ(response.RangeEnd, 109);
  EXPECT_EQ(response.RangeTotal, 1000);
  EXPECT_EQ(response.AcceptRanges, "bytes");
  ASSERT_EQ(response.ContentLength, 10);
  char body[10];
  // The body is read from the same stream right after the head, exactly ContentLength bytes.
  stream.ReadBuffer(body, 10);
  EXPECT_EQ(std::string(body, 10), "0123456789");
  EXPECT_NE(server.Requests().at(0).Head.find("Range: bytes=100-109\r\n"), std::string::npos);
}

// What a download reported, in order.
struct ProgressLog {
  std::vector<std::string> statuses;
  std::vector<std::pair<int64_t, int64_t>> positions;

  // The callbacks capture this, so the log must outlive the download they are passed to.
  THttpProgress Both() {
    return {[this](const std::string& t) { statuses.push_back(t); },
            [this](int64_t pos, int64_t max) { positions.emplace_back(pos, max); }};
  }
};

TEST(HttpGetToStream, StreamsTheBodyWithStatusAndProgress) {
  HttpTestServer server("127.0.0.4");
  std::string big(2500, '\0');
  // i times 7 cast to char gives bytes that include zeros and high values, so a text-only copy
  // would fail the check.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  server.Route("/pic", HttpTestServer::Reply(200, "OK", {"Content-Type: image/jpeg"}, big));

  TMemoryStream dest;
  ProgressLog log;
  ASSERT_TRUE(HttpGetToStream(server.Url("/pic?id=1"), dest, log.Both(), {kWaitMs}));
  EXPECT_EQ(dest.ToString(), big);
  // An empty status comes first, then one per stage, the last carrying the length of 2500.
  EXPECT_EQ(log.statuses, (std::vector<std::string>{"", "正在连接主机...", "正在发送请求...",
                                                    "正在等待响应...", "需要下载 2500 字节"}));
  // Before each piece of at most 1024 bytes, and once at the end.
  EXPECT_EQ(log.positions, (std::vector<std::pair<int64_t, int64_t>>{
                               {0, 0}, {0, 2500}, {1024, 2500}, {2048, 2500}, {2500, 2500}}));
  EXPECT_EQ(server.Requests().at(0).Head,
            "GET /pic?id=1 HTTP/1.1\r\n"
            "Accept: */*\r\n"
            "Host: 127.0.0.4\r\n"
            "User-Agent: Mozilla/3.0 (compatible; 73914 Client)\r\n"
            "Connection: close\r\n");

  // A host name is looked up first, and said so ("localhost" is 127.0.0.1).
  HttpTestServer local;
  local.Route("/pic", HttpTestServer::Reply(200, "OK", {}, big));
  ProgressLog byName;
  TMemoryStream dest2;
  EXPECT_TRUE(HttpGetToStream("http://localhost:" + std::to_string(local.Port()) + "/pic?id=1", dest2,
                              byName.Both(), {kWaitMs}));
  // With a host name, the lookup status comes right after the empty first one.
  EXPECT_EQ(byName.statuses.at(1), "正在查找主机...");
}

TEST(HttpGetToStream, RepliesThatFailOrSucceed) {
  HttpTestServer server;
  server.Route("/ok", HttpTestServer::Reply(200, "OK", {}, "abc"));
  server.Route("/zero", HttpTestServer::Reply(200, "OK", {}, ""));
  server.Route("/unannounced", HttpTestServer::Reply(200, "OK", {}, "until close", false));
  server.Route("/moved", HttpTestServer::Reply(302, "Found", {"Location: /ok"}, "x"));
  server.Route("/cut",
               HttpTestServer::Reply(200, "OK", {"Content-Length: 2000"}, std::string(1500, 'c'), false));
  server.Route("/huge", HttpTestServer::Reply(200, "OK", {"Content-Length: 1000000"}, "x", false));
  server.Route("/badhead", "HTTP/1.1 200\r\n\r\nbody");
  // Which callbacks are set: none, status only or progress only.
  enum Kind { kNone, kStatusOnly, kBarOnly };
  struct {
    const char* path;
    Kind progress;
    bool ok;
    std::string body;
  } cases[] = {
      {"/ok", kNone, true, "abc"},
      {"/ok", kBarOnly, true, "abc"},
      {"/zero", kNone, false, ""},
      // No announced length: nothing is copied; with a status or a bar the
      // download cannot show its progress and fails.
      {"/unannounced", kNone, true, ""},
      {"/unannounced", kStatusOnly, false, ""},
      {"/unannounced", kBarOnly, false, ""},
      {"/moved", kNone, false, ""},
      {"/missing", kNone, false, ""},
      {"/cut", kBarOnly, false, std::string(1024, 'c')},  // the whole pieces that came
      {"/huge", kNone, false, ""},                        // over MaxLength: nothing copied
      {"/badhead", kNone, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " progress kind " + std::to_string(c.progress));
    THttpProgress progress;
    if (c.progress == kStatusOnly) progress.Status = [](const std::string&) {};
    if (c.progress == kBarOnly) progress.Progress = [](int64_t, int64_t) {};
    // The first limit is the wait per read; MaxLength caps the announced length.
    THttpGetLimits limits{kWaitMs};
    limits.MaxLength = 100000;
    TMemoryStream dest;
    EXPECT_EQ(HttpGetToStream(server.Url(c.path), dest, progress, limits), c.ok);
    EXPECT_EQ(dest.ToString(), c.body);
  }
}

TEST(HttpGetToStream, TimeLimitsAndDeadPeers) {
  // Each piece comes well within the wait, but the whole takes longer than
  // the download may.
  HttpTestServer server;
  std::vector<std::string> trickle{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n"};
  for (int i = 0; i < 6; ++i) trickle.push_back("x");
  // Seven segments 80 ms apart: each read waits far less than 300 ms, yet the six body bytes take
  // about 480 ms in all.
  server.Route("/trickle", trickle, 80);
  TMemoryStream dest;
  // The second limit is the time for the whole download; -1 sets none, so the trickle completes.
  EXPECT_TRUE(HttpGetToStream(server.Url("/trickle"), dest, {}, {kWaitMs, -1}));
  EXPECT_EQ(dest.ToString(), "xxxxxx");
  TMemoryStream cut;
  // With 250 ms for the whole, the trickle is cut before its last byte and the download fails.
  EXPECT_FALSE(HttpGetToStream(server.Url("/trickle"), cut, {}, {kWaitMs, 250}));

  // The whole limit holds for the head and the connect as well.
  std::vector<std::string> slowHead;
  // One character per segment, 40 ms apart: the head alone takes over a second, so only the 250 ms
  // limit can end it within the check below.
  for (char c : std::string("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx")) slowHead.emplace_back(1, c);
  server.Route("/slow-head", slowHead, 40);
  testsupport::WeatherProxy dropping("127.0.0.1", server.Port(), "127.0.0.45");
  // The dropping proxy covers a peer that does not answer the connect.
  dropping.SetMode(testsupport::WeatherProxy::Mode::Drop);
  for (const std::string& url : {server.Url("/slow-head"), "http://127.0.0.45:" + std::to_string(dropping.Port()) + "/"}) {
    SCOPED_TRACE(url);
    TMemoryStream held;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(HttpGetToStream(url, held, {}, {kWaitMs, 250}));
    // Ending well under a second shows the whole limit cut the wait short and not the per-read
    // waits.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  }

  TcpTestServer silent([](TcpPeerConnection& c) { c.StaySilent(); });
  EXPECT_FALSE(
      HttpGetToStream("http://127.0.0.1:" + std::to_string(silent.Port()) + "/", dest, {}, {kWaitMs}));
  RefusedTcpPort refused;
  EXPECT_FALSE(
      HttpGetToStream("http://127.0.0.1:" + std::to_string(refused.Port()) + "/", dest, {}, {kWaitMs}));

  // A callback that throws ends the download as a failure, not past the caller.
  server.Route("/ok", HttpTestServer::Reply(200, "OK", {}, "abc"));
  // The first progress call, at position 0, passes and the later one throws; the download must
  // return false instead of passing the exception on.
  THttpProgress throwing{{}, [](int64_t pos, int64_t) {
                           if (pos > 0) throw std::runtime_error("window gone");
                         }};
  TMemoryStream partial;
  EXPECT_FALSE(HttpGetToStream(server.Url("/ok"), partial, throwing, {kWaitMs}));
}

TEST(HttpGetText, FirstBytesOfTheBodyOrEmpty) {
  HttpTestServer server;
  const std::string big(5000, 'v');
  server.Route("/big", HttpTestServer::Reply(200, "OK", {}, big));
  server.Route("/version", HttpTestServer::Reply(200, "OK", {}, "4700\r\n4705\r\n"));
  server.Route("/cut",
               HttpTestServer::Reply(200, "OK", {"Content-Length: 400"}, std::string(300, 'c'), false));
  server.Route("/unannounced", HttpTestServer::Reply(200, "OK", {}, "until close", false));
  // HttpGetText also keeps at most 255 bytes.
  EXPECT_EQ(HttpGetText(server.Url("/big"), {kWaitMs}), big.substr(0, 255));
  // Line ends in the body come back as they are.
  EXPECT_EQ(HttpGetText(server.Url("/version"), {kWaitMs}), "4700\r\n4705\r\n");
  // Unlike HttpPostForm, a body shorter than its Content-Length gives "".
  EXPECT_EQ(HttpGetText(server.Url("/cut"), {kWaitMs}), "");  // a short body is a failure
  // A body without Content-Length gives "" here, though HttpPostForm reads such a body until
  // close.
  EXPECT_EQ(HttpGetText(server.Url("/unannounced"), {kWaitMs}), "");
  EXPECT_EQ(HttpGetText(server.Url("/missing"), {kWaitMs}), "");
}

}  // namespace
