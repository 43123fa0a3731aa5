// The HTTP client against a small HTTP server on loopback: the form POST
// routine end to end, and a ranged GET through the classes directly.
#include "zrnet/ZRHTTP.h"

#include <gtest/gtest.h>

#include "tests/support/HttpTestServer.h"
#include "tests/support/LoopbackPeers.h"
#include "zrnet/ZRTCPClient.h"

using testsupport::HttpTestServer;
using testsupport::RefusedTcpPort;
using testsupport::TcpPeerConnection;
using testsupport::TcpTestServer;

namespace {

constexpr int32_t kWaitMs = 300;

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
  server.Route("/unannounced", HttpTestServer::Reply(200, "OK", {}, "until close", false));
  server.Route("/empty", HttpTestServer::Reply(200, "OK", {}, ""));
  server.Route("/short", HttpTestServer::Reply(200, "OK", {"Content-Length: 3"}, "abcdef", false));
  // The line end of the status line and of the empty line split over segments.
  server.Route("/split", {"HTTP/1.1 200 OK\r", "\nContent-Length: 5\r\n\r", "\nsplit"}, 20);
  server.Route("/moved", HttpTestServer::Reply(302, "Found", {"Location: /elsewhere"}, "x"));
  server.Route("/badhead", "HTTP/1.1 200\r\n\r\nbody");
  server.Route("/cut", "HTTP/1.1 200 OK\r\nContent-Le");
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
  EXPECT_EQ(HttpPostForm("http://localhost:" + std::to_string(server.Port()) + "/ok", TStringList(), kWaitMs),
            "by name");
  EXPECT_EQ(server.Requests().at(0).Head.find("Host: localhost\r\n") != std::string::npos, true);

  RefusedTcpPort refused;
  EXPECT_EQ(HttpPostForm("http://127.0.0.1:" + std::to_string(refused.Port()) + "/", TStringList(), kWaitMs), "");

  TcpTestServer silent([](TcpPeerConnection& c) { c.StaySilent(); });
  EXPECT_EQ(HttpPostForm("http://127.0.0.1:" + std::to_string(silent.Port()) + "/", TStringList(), kWaitMs), "");
}

TEST(HTTPClasses, RangedGetThroughTheCacheStream) {
  HttpTestServer server;
  server.Route("/file", HttpTestServer::Reply(206, "Partial Content",
                                              {"Content-Range: bytes 100-109/1000", "Accept-Ranges: bytes"},
                                              "0123456789"));
  TZRTCPClient client;
  client.Connect(server.Addr(), server.Port());
  TZRTCPCacheStream stream(client.Handler());
  stream.SetTimeout(kWaitMs);
  TZRHTTPRequest request;
  request.Clear();
  request.RangeStart = 100;
  request.RangeEnd = 109;
  request.HostHeader = server.Addr();
  request.WriteGet("/file", stream);

  TZRHTTPResponse response;
  response.ReadHead(stream);  // flushes the request first
  EXPECT_EQ(response.StatusCode, 206);
  EXPECT_EQ(response.RangeStart, 100);
  EXPECT_EQ(response.RangeEnd, 109);
  EXPECT_EQ(response.RangeTotal, 1000);
  EXPECT_EQ(response.AcceptRanges, "bytes");
  ASSERT_EQ(response.ContentLength, 10);
  char body[10];
  stream.ReadBuffer(body, 10);
  EXPECT_EQ(std::string(body, 10), "0123456789");
  EXPECT_NE(server.Requests().at(0).Head.find("Range: bytes=100-109\r\n"), std::string::npos);
}

}  // namespace
