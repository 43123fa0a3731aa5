// A minimal HTTP/1.1 client: a URL splitter, a request that writes its head
// (and a form or stream body) to a stream, and a response that reads a status
// line and header block from a TZRTCPCacheStream. The body is left in the
// stream for the caller. No connection reuse, redirects, chunked transfer or
// authentication: every request asks the server to close the connection.
//
// A head is read line by line with the cache stream's ReadUntil, so what a
// hostile server can make us hold is bounded: a line longer than
// kMaxHeadLine bytes and a head of more than kMaxHeaderLines header lines
// both end in an Exception.
//
// Requests and responses are made for one exchange and used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "zrbase/ZRClasses.h"
#include "zrnet/ZRTCPStream.h"

// The parts of a URL. Query and Fragment come without their "?" and "#".
struct TZRURL {
  std::string Protocol = "http";
  std::string User;
  std::string Password;
  std::string Host;
  uint16_t Port = 80;
  std::string Path = "/";
  std::string Query;
  std::string Fragment;
};

// Splits S into its parts; parts that S lacks keep their defaults, and a port
// that is not a decimal number leaves 80. Never fails.
TZRURL ParseURL(std::string_view s);
// Path, then "?" and Query when Query is not empty.
std::string GetFullPath(const TZRURL& url);
// Every byte outside A-Z, a-z, 0-9, "-", "." and "_" becomes "%XX" (upper-case hex).
std::string URLEncode(std::string_view s);

// The header fields that requests and responses share. The fields start
// empty (ContentLength 0) until Clear puts the defaults in.
class TZRHTTPBase {
 public:
  // Longest status or header line accepted, terminator excluded.
  static constexpr int32_t kMaxHeadLine = 2048;
  // Most header lines a response head may carry.
  static constexpr int kMaxHeaderLines = 128;

  TZRHTTPBase() = default;
  TZRHTTPBase(const TZRHTTPBase&) = delete;
  TZRHTTPBase& operator=(const TZRHTTPBase&) = delete;
  virtual ~TZRHTTPBase() = default;

  // ContentLength -1 (not announced), Connection "close", the rest empty.
  virtual void Clear();
  // The value of the first header line whose name matches Name (letter case
  // ignored), less one leading blank; empty when there is none.
  std::string GetHeaderValue(std::string_view name) const;
  // Reads header lines into Headers up to the empty line. Exception
  // "头行数太多" for a line after kMaxHeaderLines; the line errors of
  // TZRTCPCacheStream::ReadUntil pass on.
  void ReadHeaders(TZRTCPCacheStream& stream);
  // Content-Type, Content-Length (left at -1 when not a number), Connection,
  // Pragma and Cache-Control from Headers.
  void ParseStandardHeaders();
  // The lines of the fields that are set, then every line of Headers.
  void WriteStandardHeaders(TStream& stream) const;

  std::string ContentType;
  int64_t ContentLength = 0;
  std::string Connection;
  std::string Pragma;
  std::string CacheControl;
  // Whole header lines, "Name: value".
  TStringList Headers;
};

class TZRHTTPRequest : public TZRHTTPBase {
 public:
  static constexpr const char* kDefaultUserAgent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)";

  void Clear() override;
  // The request line, Accept, Range, Host, Referer, User-Agent, the standard
  // headers and the empty line, each ended by CR LF. Nothing is flushed.
  void WriteHead(TStream& stream) const;
  void WriteRequest(const std::string& method, const std::string& uri, TStream& stream);
  void WriteGet(const std::string& uri, TStream& stream);
  // A POST of Fields ("name=value" entries) as an url-encoded form body.
  void PostForm(const std::string& uri, const TStringList& fields, TStream& stream);
  // A POST whose body is the whole of Body.
  void PostStream(const std::string& uri, TStream& body, TStream& stream);

  std::string Method;
  std::string URI;
  std::string Version;
  std::string Accept;
  int64_t RangeStart = 0;
  int64_t RangeEnd = 0;
  std::string HostHeader;
  std::string Referer;
  std::string UserAgent;
};

class TZRHTTPResponse : public TZRHTTPBase {
 public:
  void Clear() override;
  // Clears, then reads the status line and the header block and fills the
  // fields; the body stays in the stream. Exceptions: "分析失败，数据不正确"
  // for a status line without two blanks, "头行数太多", and the line errors
  // of ReadUntil ("在达到最大长度时未接收到结束符" for an over-long line,
  // "等待结束符时遇到读取超时或连接关闭" on time-out or close).
  void ReadHead(TZRTCPCacheStream& stream);

  std::string Version;
  uint16_t StatusCode = 0;
  std::string ReasonPhrase;
  std::string AcceptRanges;
  int64_t RangeStart = 0;
  int64_t RangeEnd = 0;
  int64_t RangeTotal = 0;
  std::string LastModified;
  std::string LocationURL;
  std::string Server;
};

// POSTs Fields as a form to Url and returns the first 255 bytes of the body
// of a 200 reply. Every failure (name look-up, connect, a bad head, another
// status) gives the empty text and is not reported. TimeoutMs limits each
// wait for data.
std::string HttpPostForm(const std::string& url, const TStringList& fields,
                         int32_t timeoutMs = TZRTCPStream::kDefaultTimeout);

// What a download reports while it runs: the steps as status texts and the
// bytes copied so far. Either part may be left empty; a download that has
// either needs an announced length (see HttpGetToStream). The callbacks run
// in the downloading thread, between network waits, and may repaint.
struct THttpProgress {
  // A status text (UTF-8, for display): "正在查找主机...", "正在连接主机...",
  // "正在发送请求...", "正在等待响应...", "需要下载 N 字节"; an empty text
  // first clears the status.
  std::function<void(const std::string& text)> Status;
  // Position and Max in bytes: (0, 0) at the start, then Max set to the
  // announced length and Position to the bytes copied before each piece and
  // at the end.
  std::function<void(int64_t position, int64_t max)> Progress;

  bool Empty() const { return !Status && !Progress; }
};

// The time and size limits of a download.
struct THttpGetLimits {
  // Longest wait for data: the response head and every piece of the body.
  int32_t WaitMs = TZRTCPStream::kDefaultTimeout;
  // The whole download, the connect and the reply's head included, so that
  // a server that trickles bytes cannot hold the caller for ever; -1: no
  // limit.
  int32_t TotalMs = 10 * 60 * 1000;
  // A larger announced length fails before anything is copied.
  int64_t MaxLength = 64 * 1024 * 1024;
};

// GETs Url and copies the body of a 200 reply into Dest in pieces of at most
// 1024 bytes, straight from the connection (the body is never held whole in
// between). True on success. False, with nothing reported, on any failure:
// name look-up, connect, a bad head, another status, an announced length of
// 0 or above Limits.MaxLength, a body that ends before the announced length,
// a time limit, an exception of Dest or of a callback. When Progress has a
// status or a progress part and the reply announces no length, the download
// fails; without either, such a reply copies nothing and succeeds with an
// empty body. On failure Dest may hold part of the body.
bool HttpGetToStream(const std::string& url, TStream& dest, const THttpProgress& progress = {},
                     const THttpGetLimits& limits = {});

// HttpGetToStream into memory without progress; the first 255 bytes of the
// body, or the empty text on any failure. Only those bytes are kept.
std::string HttpGetText(const std::string& url, const THttpGetLimits& limits = {});
