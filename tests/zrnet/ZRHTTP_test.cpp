// The HTTP client without a network: the URL splitter, the request head
// writer over a memory stream, and the response head reader over a cache
// stream fed from memory (in pieces, so line ends can split across refills).
#include "zrnet/ZRHTTP.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "tests/support/ExpectMessage.h"
#include "tests/support/MemorySocketEntity.h"
#include "tests/support/RecordingSocketEntity.h"
#include "zrbase/ZRStream.h"

using testsupport::ExpectMessage;
using testsupport::Gbk;
using testsupport::ScopedSocketEntity;

namespace {

// ---------------------------------------------------------------------------
// URLs

struct UrlCase {
  const char* text;
  TZRURL want;
};

TEST(ParseURL, SplitsEveryPart) {
  const UrlCase cases[] = {
      {"http://me:secret@192.0.2.1:8080/a/b.txt?x=1#top",
       {"http", "me", "secret", "192.0.2.1", 8080, "/a/b.txt", "x=1", "top"}},
      {"192.0.2.1", {"http", "", "", "192.0.2.1", 80, "/", "", ""}},
      {"ftp://host/", {"ftp", "", "", "host", 80, "/", "", ""}},
      {"host:81", {"http", "", "", "host", 81, "/", "", ""}},
      {"host:x/p", {"http", "", "", "host", 80, "/p", "", ""}},    // not a number: 80 stays
      {"host:/p", {"http", "", "", "host", 80, "/p", "", ""}},     // empty port
      {"host:+82/p", {"http", "", "", "host", 82, "/p", "", ""}},  // a sign is allowed
      {"host: 82/p", {"http", "", "", "host", 80, "/p", "", ""}},  // a blank is not
      {"user@host/p?q", {"http", "user", "", "host", 80, "/p", "q", ""}},
      {"h/p#f?notquery", {"http", "", "", "h", 80, "/p", "", "f?notquery"}},
      {"h/p?#", {"http", "", "", "h", 80, "/p", "", ""}},
      {"h?x=1", {"http", "", "", "h?x=1", 80, "/", "", ""}},  // no slash: all is host
      {"", {"http", "", "", "", 80, "/", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const TZRURL u = ParseURL(c.text);
    EXPECT_EQ(u.Protocol, c.want.Protocol);
    EXPECT_EQ(u.User, c.want.User);
    EXPECT_EQ(u.Password, c.want.Password);
    EXPECT_EQ(u.Host, c.want.Host);
    EXPECT_EQ(u.Port, c.want.Port);
    EXPECT_EQ(u.Path, c.want.Path);
    EXPECT_EQ(u.Query, c.want.Query);
    EXPECT_EQ(u.Fragment, c.want.Fragment);
  }
}

TEST(ParseURL, FullPathAndEncoding) {
  EXPECT_EQ(GetFullPath(ParseURL("http://me:secret@192.0.2.1:8080/a/b.txt?x=1#top")), "/a/b.txt?x=1");
  EXPECT_EQ(GetFullPath(ParseURL("h/p#f")), "/p");
  EXPECT_EQ(URLEncode("a b&c"), "a%20b%26c");
  EXPECT_EQ(URLEncode("~"), "%7E");
  EXPECT_EQ(URLEncode("AZaz09-._"), "AZaz09-._");
  EXPECT_EQ(URLEncode("\xD6\xD0"), "%D6%D0");  // GBK bytes, upper-case hex
}

// ---------------------------------------------------------------------------
// Request heads

std::string Head(const std::function<void(TZRHTTPRequest&, TStream&)>& write) {
  TZRHTTPRequest r;
  r.Clear();
  TMemoryStream out;
  write(r, out);
  return out.ToString();
}

TEST(HTTPRequest, GetAfterClearIsExactlyTheseLines) {
  const std::string head = Head([](TZRHTTPRequest& r, TStream& s) {
    r.HostHeader = "192.0.2.1";
    r.WriteGet("/", s);
  });
  EXPECT_EQ(head,
            "GET / HTTP/1.1\r\n"
            "Accept: */*\r\n"
            "Host: 192.0.2.1\r\n"
            "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)\r\n"
            "Connection: close\r\n"
            "\r\n");
}

TEST(HTTPRequest, OptionalLinesInOrder) {
  const std::string head = Head([](TZRHTTPRequest& r, TStream& s) {
    r.Accept.clear();
    r.UserAgent.clear();
    r.Referer = "http://r/";
    r.RangeStart = 5;
    r.ContentType = "text/plain";
    r.ContentLength = 3;
    r.Connection = "keep-alive";
    r.Pragma = "no-cache";
    r.CacheControl = "no-store";
    r.Headers.Add("X-One: 1");
    r.WriteRequest("PUT", "/x?y", s);
  });
  EXPECT_EQ(head,
            "PUT /x?y HTTP/1.1\r\n"
            "Range: bytes=5-\r\n"
            "Referer: http://r/\r\n"
            "Content-Type: text/plain\r\n"
            "Content-Length: 3\r\n"
            "Connection: keep-alive\r\n"
            "Pragma: no-cache\r\n"
            "Cache-Control: no-store\r\n"
            "X-One: 1\r\n"
            "\r\n");
}

TEST(HTTPRequest, RangeLine) {
  struct {
    int64_t start, end;
    const char* line;  // null: no Range line
  } cases[] = {
      {-1, -1, nullptr}, {100, -1, "bytes=100-"}, {0, 99, "bytes=0-99"}, {100, 50, nullptr},
      {100, 100, "bytes=100-100"}, {0, 0, nullptr}, {0, -1, nullptr}, {-1, 99, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "," + std::to_string(c.end));
    const std::string head = Head([&](TZRHTTPRequest& r, TStream& s) {
      r.RangeStart = c.start;
      r.RangeEnd = c.end;
      r.WriteGet("/", s);
    });
    const size_t at = head.find("Range: ");
    if (c.line == nullptr) {
      EXPECT_EQ(at, std::string::npos);
    } else {
      ASSERT_NE(at, std::string::npos);
      EXPECT_EQ(head.substr(at + 7, head.find("\r\n", at) - at - 7), c.line);
    }
  }
}

TEST(HTTPRequest, PostFormEncodesValuesOnly) {
  TStringList fields;
  EXPECT_EQ(Head([&](TZRHTTPRequest& r, TStream& s) { r.PostForm("/f", fields, s); }),
            "POST /f HTTP/1.1\r\nAccept: */*\r\n"
            "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");

  fields.Add("name=a b&c");
  fields.Add("id card=x=y");
  fields.Add("flag");
  const std::string head = Head([&](TZRHTTPRequest& r, TStream& s) { r.PostForm("/f", fields, s); });
  const std::string body = "name=a%20b%26c&id card=x%3Dy&flag=";
  EXPECT_NE(head.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), body);
}

// A stream that is neither kind of memory stream: its bytes are copied from
// its start whatever its position.
class PlainStream : public TStream {
 public:
  explicit PlainStream(std::string bytes) : keep_(std::move(bytes)), inner_(keep_) {}
  int32_t Read(void* b, int32_t n) override { return inner_.Read(b, n); }
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t o, TSeekOrigin origin) override { return inner_.Seek(o, origin); }

 private:
  std::string keep_;
  TZRReadOnlyMemoryStream inner_;
};

TEST(HTTPRequest, PostStreamSendsTheWholeBody) {
  const std::string bytes(5000, 'z');
  PlainStream plain(bytes);
  plain.SetPosition(100);
  std::string head = Head([&](TZRHTTPRequest& r, TStream& s) { r.PostStream("/u", plain, s); });
  EXPECT_NE(head.find("Content-Length: 5000\r\n"), std::string::npos);
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), bytes);

  TMemoryStream memory;
  memory.WriteBuffer("abc", 3);  // positioned at its end
  head = Head([&](TZRHTTPRequest& r, TStream& s) { r.PostStream("/u", memory, s); });
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "abc");
}

// ---------------------------------------------------------------------------
// Response heads

// A cache stream whose connection delivers Bytes in pieces of PieceSize.
class MemoryConnection {
 public:
  explicit MemoryConnection(const std::string& bytes, int32_t pieceSize = 4096)
      : bytes_(bytes), source_(bytes_), entity_(source_, pieceSize), scope_(&entity_) {
    handler_.CreateHandle();
    stream_ = std::make_unique<TZRTCPCacheStream>(&handler_);
  }
  TZRTCPCacheStream& Stream() { return *stream_; }

 private:
  std::string bytes_;
  TZRReadOnlyMemoryStream source_;
  TMemorySocketEntity entity_;
  ScopedSocketEntity scope_;
  TZRTCPIOHandler handler_;
  std::unique_ptr<TZRTCPCacheStream> stream_;
};

TEST(HTTPResponse, ReadsStatusAndHeadersAndLeavesTheBody) {
  const std::string reply =
      "HTTP/1.1 206 Partial Content\r\n"
      "Content-Range: bytes 100-199/1000\r\n"
      "accept-ranges: bytes\r\n"
      "content-length:  12\r\n"  // two blanks: only one is removed
      "Content-Type: text/plain\r\n"
      "Last-Modified: Tue, 01 Jan 2002 00:00:00 GMT\r\n"
      "LOCATION: /moved\r\n"
      "Server: test\r\n"
      "Pragma: no-cache\r\n"
      "\r\n"
      "body bytes..";
  for (const int32_t piece : {4096, 1, 2, 3}) {
    SCOPED_TRACE(piece);
    MemoryConnection conn(reply, piece);
    TZRHTTPResponse r;
    r.ReadHead(conn.Stream());
    EXPECT_EQ(r.Version, "HTTP/1.1");
    EXPECT_EQ(r.StatusCode, 206);
    EXPECT_EQ(r.ReasonPhrase, "Partial Content");
    EXPECT_EQ(r.RangeStart, 100);
    EXPECT_EQ(r.RangeEnd, 199);
    EXPECT_EQ(r.RangeTotal, 1000);
    EXPECT_EQ(r.AcceptRanges, "bytes");
    EXPECT_EQ(r.ContentLength, -1);  // " 12" is not a number
    EXPECT_EQ(r.GetHeaderValue("CONTENT-LENGTH"), " 12");
    EXPECT_EQ(r.ContentType, "text/plain");
    EXPECT_EQ(r.LastModified, "Tue, 01 Jan 2002 00:00:00 GMT");
    EXPECT_EQ(r.LocationURL, "/moved");
    EXPECT_EQ(r.Server, "test");
    EXPECT_EQ(r.Pragma, "no-cache");
    EXPECT_EQ(r.Connection, "");  // taken from the head, which has none
    EXPECT_EQ(r.Headers.Count(), 8);
    char body[12];
    conn.Stream().ReadBuffer(body, 12);
    EXPECT_EQ(std::string(body, 12), "body bytes..");
  }
}

TEST(HTTPResponse, StatusLineVariants) {
  struct {
    const char* line;
    uint16_t status;
    const char* reason;
  } cases[] = {
      {"HTTP/1.0 200 OK", 200, "OK"},
      {"HTTP/1.1 404 Not Found", 404, "Not Found"},
      {"HTTP/1.1 200 ", 200, ""},
      {"HTTP/1.1 abc OK", 500, "OK"},      // not a number: 500 stays
      {"HTTP/1.1  OK", 500, "OK"},          // empty code
      {"HTTP/1.1 65737 X", 201, "X"},       // kept to 16 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    MemoryConnection conn(std::string(c.line) + "\r\n\r\n");
    TZRHTTPResponse r;
    r.ReadHead(conn.Stream());
    EXPECT_EQ(r.StatusCode, c.status);
    EXPECT_EQ(r.ReasonPhrase, c.reason);
    EXPECT_EQ(r.ContentLength, -1);
  }
}

TEST(HTTPResponse, ContentRangeVariants) {
  struct {
    const char* value;
    int64_t start, end, total;
  } cases[] = {
      {"bytes 100-199/1000", 100, 199, 1000},
      {"BYTES 0-9/10", 0, 9, 10},
      {"5-6", 5, 6, -1},
      {"bytes 7-", 7, -1, -1},
      {"bytes */1000", -1, -1, -1},
      {"bytes x-y/z", -1, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    MemoryConnection conn(std::string("HTTP/1.1 206 P\r\nContent-Range: ") + c.value + "\r\n\r\n");
    TZRHTTPResponse r;
    r.ReadHead(conn.Stream());
    EXPECT_EQ(r.RangeStart, c.start);
    EXPECT_EQ(r.RangeEnd, c.end);
    EXPECT_EQ(r.RangeTotal, c.total);
  }
}

std::string Headers(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
  return s;
}

TEST(HTTPResponse, HostileHeadsEndInTheirExceptions) {
  const std::string tooLong = Gbk("在达到最大长度时未接收到结束符");
  const std::string closed = Gbk("等待结束符时遇到读取超时或连接关闭");
  const std::string badStatus = Gbk("分析失败，数据不正确");
  const std::string tooMany = Gbk("头行数太多");
  struct {
    const char* what;
    std::string reply;
    std::string message;
  } cases[] = {
      {"no blank", "HTTP/1.1\r\n\r\n", badStatus},
      {"one blank", "HTTP/1.1 200\r\n\r\n", badStatus},
      {"empty status", "\r\n\r\n", badStatus},
      {"129 headers", "HTTP/1.1 200 OK\r\n" + Headers(129) + "\r\n", tooMany},
      {"long status", "HTTP/1.1 200 " + std::string(2100, 'x') + "\r\n\r\n", tooLong},
      {"long header", "HTTP/1.1 200 OK\r\nX: " + std::string(2047, 'x') + "\r\n\r\n", tooLong},
      {"endless header", "HTTP/1.1 200 OK\r\nX: " + std::string(100000, 'x'), tooLong},
      {"closed in status", "HTTP/1.1 200 O", closed},
      {"closed in headers", "HTTP/1.1 200 OK\r\nServer: x\r\n", closed},
      {"nothing", "", closed},
      {"lone line feeds", "HTTP/1.1 200 OK\n\n", closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryConnection conn(c.reply, 700);
    TZRHTTPResponse r;
    ExpectMessage([&] { r.ReadHead(conn.Stream()); }, c.message);
  }
}

TEST(HTTPResponse, LimitsAreInclusive) {
  // 128 header lines and lines of exactly 2048 bytes are accepted.
  const std::string status = "HTTP/1.1 200 " + std::string(2048 - 13, 'r');
  const std::string header = "X: " + std::string(2045, 'h');
  MemoryConnection conn(status + "\r\n" + header + "\r\n" + Headers(127) + "\r\n", 1000);
  TZRHTTPResponse r;
  r.ReadHead(conn.Stream());
  EXPECT_EQ(r.ReasonPhrase.size(), 2048u - 13);
  EXPECT_EQ(r.Headers.Count(), 128);
  EXPECT_EQ(r.Headers[0], header);
  EXPECT_EQ(r.GetHeaderValue("X-126"), "v");
}

TEST(HTTPResponse, ClearPutsTheDefaults) {
  TZRHTTPResponse r;
  r.Headers.Add("A: b");
  r.Clear();
  EXPECT_EQ(r.Version, "HTTP/1.1");
  EXPECT_EQ(r.StatusCode, 500);
  EXPECT_EQ(r.ReasonPhrase, "Server Error");
  EXPECT_EQ(r.ContentLength, -1);
  EXPECT_EQ(r.Connection, "close");
  EXPECT_EQ(r.RangeStart, -1);
  EXPECT_EQ(r.RangeEnd, -1);
  EXPECT_EQ(r.RangeTotal, -1);
  EXPECT_EQ(r.Headers.Count(), 0);
  EXPECT_EQ(r.GetHeaderValue("A"), "");
}

}  // namespace
