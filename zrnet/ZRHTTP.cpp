/*
 * Builds and parses HTTP/1.1 heads over a TZRTCPCacheStream and runs two blocking exchanges, a
 * form POST and a GET download. ParseURL splits the URL, a TZRHTTPRequest writes its head (and
 * body) into the stream, FlushWrite sends it, and a TZRHTTPResponse reads the status line and
 * header block, leaving the body in the stream for the caller. Clear must run before a request is
 * filled or written, because the fields hold zero values until then; ReadHead calls it itself.
 * HttpGetToStream reads the body in pieces bounded by a per-wait limit and a whole-download
 * deadline, and HttpGetText keeps only a prefix of that body.
 */
#include "zrnet/ZRHTTP.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>

#include "zrbase/ZRStream.h"
#include "zrnet/ZRSocketHandler.h"
#include "zrnet/ZRTCPClient.h"

namespace {

// Ends every line written here and is the terminator ReadUntil searches for when the head is read.
constexpr std::string_view kCRLF = "\r\n";
// The part of a reply body that HttpPostForm returns.
constexpr int64_t kPostReplyLimit = 255;
// The part of a body that HttpGetText returns.
constexpr int64_t kGetTextLimit = 255;
// Body pieces of a download.
constexpr int32_t kCopyPiece = 1024;

// Decimal digits with an optional sign, nothing else; Default otherwise
// (also when the value does not fit).
template <typename T>
T StrToIntDef(std::string_view s, T def) {
  // std::from_chars rejects a leading plus, so it is dropped here; without the next check "+-5"
  // would then parse as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return def;
  }
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Trailing text or an out-of-range value gives Def, e.g. "12a", or "99999999999" for int32_t.
  if (ec != std::errc() || end != s.data() + s.size()) return def;
  return value;
}

// The platform's integer conversion assigned to a 16-bit field: the number
// keeps its low 16 bits.
uint16_t StrToWordDef(std::string_view s, uint16_t def) {
  // Example: "99999" parses as int32_t 99999 and keeps 34463 (99999 − 65536); "abc" or an empty
  // text gives Def.
  return static_cast<uint16_t>(StrToIntDef<int32_t>(s, def));
}

char LowerAscii(char c) {
  // Only ASCII letters are folded, so header names compare without case and without any locale
  // effect.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

void WriteLine(TStream& stream, std::string_view name, std::string_view value) {
  // Name carries its own ": " suffix, as in "Content-Type: ", and the pair goes out as one line
  // ended by CR LF.
  WriteStrings(stream, std::string(name) + std::string(value), kCRLF);
}

// S[from..to) of a text, clamped to its end.
std::string_view Slice(std::string_view s, size_t from, size_t to) {
  // Clamping From first keeps substr from throwing when From lies past the end.
  from = std::min(from, s.size());
  // The length is min(To, size) − min(From, To), which is zero when To is below From;
  // Slice("abcdef", 2, 4) gives "cd".
  return s.substr(from, std::min(to, s.size()) - std::min(from, to));
}

// Position of C in S[from..to), or npos.
size_t FindIn(std::string_view s, char c, size_t from, size_t to) {
  const size_t p = s.find(c, from);
  // A match at or after To counts as absent, so a ':' in the path is never taken for the port
  // separator.
  return p != std::string_view::npos && p < to ? p : std::string_view::npos;
}

}  // namespace

TZRURL ParseURL(std::string_view s) {
  TZRURL url;
  size_t start = 0;
  if (const size_t p = s.find("://"); p != std::string_view::npos) {
    url.Protocol = std::string(s.substr(0, p));
    start = p + 3;
  }
  if (const size_t at = s.find('@', start); at != std::string_view::npos) {
    // With no ':' before the '@' the whole user part goes to User and Password stays empty.
    if (const size_t c = FindIn(s, ':', start, at); c == std::string_view::npos) {
      url.User = std::string(Slice(s, start, at));
    } else {
      url.User = std::string(Slice(s, start, c));
      url.Password = std::string(Slice(s, c + 1, at));
    }
    start = at + 1;
  }
  const size_t slash = s.find('/', start);
  const size_t hostEnd = slash == std::string_view::npos ? s.size() : slash;
  // The host ends at the first '/' after the authority, or at the end of the text; a ':' inside
  // that span splits off the port.
  if (const size_t c = FindIn(s, ':', start, hostEnd); c == std::string_view::npos) {
    url.Host = std::string(Slice(s, start, hostEnd));
  } else {
    url.Host = std::string(Slice(s, start, c));
    // A port text that is not a number leaves 80.
    url.Port = StrToWordDef(Slice(s, c + 1, hostEnd), 80);
  }
  // Without a '/', Path keeps its default "/" and any '?' or '#' stays part of Host.
  if (slash != std::string_view::npos) {
    size_t end = s.size();
    // The fragment is cut first so that a '?' inside it is not taken for the query.
    if (const size_t h = s.find('#', slash); h != std::string_view::npos) {
      url.Fragment = std::string(s.substr(h + 1));
      end = h;
    }
    if (const size_t q = FindIn(s, '?', slash, end); q != std::string_view::npos) {
      url.Query = std::string(Slice(s, q + 1, end));
      url.Path = std::string(Slice(s, slash, q));
    } else {
      url.Path = std::string(Slice(s, slash, end));
    }
  }
  return url;
}

std::string GetFullPath(const TZRURL& url) {
  // Example: Path "/a" with Query "x=1" gives "/a?x=1"; an empty Query gives just "/a".
  return url.Query.empty() ? url.Path : url.Path + "?" + url.Query;
}

std::string URLEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // Bytes are taken as unsigned so that non-ASCII bytes index the hex table by their 0–255
    // value; "a b" becomes "a%20b".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------

void TZRHTTPBase::Clear() {
  ContentType.clear();
  // -1 means not announced, so WriteStandardHeaders leaves Content-Length out until a length is
  // set.
  ContentLength = -1;
  Connection = "close";
  Pragma.clear();
  CacheControl.clear();
  Headers.Clear();
}

std::string TZRHTTPBase::GetHeaderValue(std::string_view name) const {
  for (const std::string& line : Headers.Lines()) {
    const size_t colon = line.find(':');
    // Lines without a colon are skipped; when a name repeats, the first matching line wins.
    if (colon == std::string::npos || !SameText(std::string_view(line).substr(0, colon), name)) continue;
    std::string_view value = std::string_view(line).substr(colon + 1);
    // Only one blank is removed: "Content-Length:  42" yields " 42", which StrToIntDef rejects.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return std::string(value);
  }
  return std::string();
}

void TZRHTTPBase::ReadHeaders(TZRTCPCacheStream& stream) {
  for (;;) {
    std::string line = stream.ReadUntil(kCRLF, kMaxHeadLine);
    // The empty line that ends the head comes back as an empty text and stops the loop.
    if (line.empty()) return;
    // The count is checked before adding, so 128 header lines pass and a 129th raises.
    if (Headers.Count() >= kMaxHeaderLines) throw Exception(Utf8ToGbk("头行数太多"));
    Headers.Add(std::move(line));
  }
}

void TZRHTTPBase::ParseStandardHeaders() {
  ContentType = GetHeaderValue("Content-Type");
  // A missing or malformed header leaves -1, meaning the length is unknown.
  ContentLength = StrToIntDef<int64_t>(GetHeaderValue("Content-Length"), -1);
  Connection = GetHeaderValue("Connection");
  Pragma = GetHeaderValue("Pragma");
  CacheControl = GetHeaderValue("Cache-Control");
}

void TZRHTTPBase::WriteStandardHeaders(TStream& stream) const {
  // Content-Type goes out only with a positive length, so a request without a body carries none.
  if (ContentLength > 0 && !ContentType.empty()) WriteLine(stream, "Content-Type: ", ContentType);
  if (ContentLength >= 0) WriteLine(stream, "Content-Length: ", std::to_string(ContentLength));
  if (!Connection.empty()) WriteLine(stream, "Connection: ", Connection);
  if (!Pragma.empty()) WriteLine(stream, "Pragma: ", Pragma);
  if (!CacheControl.empty()) WriteLine(stream, "Cache-Control: ", CacheControl);
  // Extra lines from Headers follow the set fields verbatim, each ended by CR LF.
  for (const std::string& line : Headers.Lines()) WriteStrings(stream, line, kCRLF);
}

// ---------------------------------------------------------------------------

void TZRHTTPRequest::Clear() {
  // Base defaults first (ContentLength -1, Connection "close"), then the request's own.
  TZRHTTPBase::Clear();
  Method.clear();
  URI.clear();
  Version = "HTTP/1.1";
  Accept = "*/*";
  RangeStart = -1;
  RangeEnd = -1;
  HostHeader.clear();
  Referer.clear();
  UserAgent = kDefaultUserAgent;
}

void TZRHTTPRequest::WriteHead(TStream& stream) const {
  WriteStrings(stream, Method + " " + URI + " " + Version, kCRLF);
  if (!Accept.empty()) WriteLine(stream, "Accept: ", Accept);
  // A Range header only goes out for a usable pair: Start 0, End 499 writes "bytes=0-499"; Start
  // 100, End -1 writes "bytes=100-"; Start 0, End -1 and Start 100, End 50 write none.
  if ((RangeStart == 0 && RangeEnd > 0) || (RangeStart > 0 && (RangeEnd < 0 || RangeEnd >= RangeStart))) {
    std::string range = std::to_string(RangeStart) + "-";
    if (RangeEnd > 0) range += std::to_string(RangeEnd);
    WriteLine(stream, "Range: bytes=", range);
  }
  if (!HostHeader.empty()) WriteLine(stream, "Host: ", HostHeader);
  if (!Referer.empty()) WriteLine(stream, "Referer: ", Referer);
  if (!UserAgent.empty()) WriteLine(stream, "User-Agent: ", UserAgent);
  WriteStandardHeaders(stream);
  // The blank line ends the head; any body has to be written after it.
  WriteString(stream, kCRLF);
}

void TZRHTTPRequest::WriteRequest(const std::string& method, const std::string& uri, TStream& stream) {
  Method = method;
  URI = uri;
  WriteHead(stream);
}

void TZRHTTPRequest::WriteGet(const std::string& uri, TStream& stream) {
  WriteRequest("GET", uri, stream);
}

void TZRHTTPRequest::PostForm(const std::string& uri, const TStringList& fields, TStream& stream) {
  std::string body;
  for (int i = 0; i < fields.Count(); ++i) {
    const std::string& entry = fields[i];
    const size_t eq = entry.find('=');
    if (i > 0) body += '&';
    // An entry without '=' keeps its whole text as the name and gets an empty value, so "flag"
    // becomes "flag="; names are copied unencoded, values URL-encoded.
    body += entry.substr(0, eq);
    body += '=';
    if (eq != std::string::npos) body += URLEncode(std::string_view(entry).substr(eq + 1));
  }
  ContentType = "application/x-www-form-urlencoded";
  TZRReadOnlyMemoryStream bodyStream(body);
  PostStream(uri, bodyStream, stream);
}

void TZRHTTPRequest::PostStream(const std::string& uri, TStream& body, TStream& stream) {
  // The length is taken before the head is written, because WriteRequest puts Content-Length into
  // it.
  ContentLength = body.GetSize();
  WriteRequest("POST", uri, stream);
  // Memory-backed bodies are written straight from their memory in one call; any other stream is
  // rewound and ContentLength bytes are copied.
  if (auto* memory = dynamic_cast<TMemoryStream*>(&body)) {
    WriteString(stream, memory->View());
  } else if (auto* view = dynamic_cast<TZRCustomMemoryStream*>(&body)) {
    WriteString(stream, std::string_view(view->Memory(), static_cast<size_t>(view->GetSize())));
  } else {
    body.SetPosition(0);
    CopyStream(body, stream, ContentLength);
  }
}

// ---------------------------------------------------------------------------

void TZRHTTPResponse::Clear() {
  TZRHTTPBase::Clear();
  Version = "HTTP/1.1";
  // Until a status line is parsed, a response reads as 500 "Server Error".
  StatusCode = 500;
  ReasonPhrase = "Server Error";
  AcceptRanges.clear();
  RangeStart = -1;
  RangeEnd = -1;
  RangeTotal = -1;
  LastModified.clear();
  LocationURL.clear();
  Server.clear();
}

void TZRHTTPResponse::ReadHead(TZRTCPCacheStream& stream) {
  Clear();
  const std::string line = stream.ReadUntil(kCRLF, kMaxHeadLine);
  const size_t blank1 = line.find(' ');
  // The second blank is searched only when a first exists; both are needed, so "HTTP/1.1 200"
  // without a reason phrase raises.
  const size_t blank2 = blank1 == std::string::npos ? blank1 : line.find(' ', blank1 + 1);
  if (blank2 == std::string::npos) throw Exception(Utf8ToGbk("分析失败，数据不正确"));
  Version = line.substr(0, blank1);
  // Example: "HTTP/1.1 200 OK" has blanks at 8 and 12, so the code text is "200"; a non-number
  // gives 500.
  StatusCode = StrToWordDef(std::string_view(line).substr(blank1 + 1, blank2 - blank1 - 1), 500);
  ReasonPhrase = line.substr(blank2 + 1);

  ReadHeaders(stream);
  AcceptRanges = GetHeaderValue("Accept-Ranges");
  const std::string range = GetHeaderValue("Content-Range");
  std::string_view rest = range;
  // The "bytes " unit is matched in any case and dropped; without it the text is parsed as it
  // stands.
  if (rest.size() >= 6 && SameText(rest.substr(0, 6), "bytes ")) rest.remove_prefix(6);
  if (const size_t dash = rest.find('-'); dash != std::string_view::npos) {
    RangeStart = StrToIntDef<int64_t>(rest.substr(0, dash), -1);
    rest.remove_prefix(dash + 1);
    if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
      RangeEnd = StrToIntDef<int64_t>(rest.substr(0, slash), -1);
      RangeTotal = StrToIntDef<int64_t>(rest.substr(slash + 1), -1);
    } else {
      RangeEnd = StrToIntDef<int64_t>(rest, -1);
    }
  }
  LastModified = GetHeaderValue("Last-Modified");
  LocationURL = GetHeaderValue("Location");
  Server = GetHeaderValue("Server");
  // Standard fields are parsed last, from the same Headers list as the response-specific ones.
  ParseStandardHeaders();
}

// ---------------------------------------------------------------------------

std::string HttpPostForm(const std::string& url, const TStringList& fields, int32_t timeoutMs) {
  try {
    const TZRURL parts = ParseURL(url);
    // A dotted IPv4 text is used as is; any other host is resolved by name first.
    const std::string addr = IsIPv4Text(parts.Host) ? parts.Host : ResolveHost(parts.Host, false);
    TZRTCPClient client;
    client.Connect(addr, parts.Port);
    TZRTCPCacheStream stream(client.Handler());
    stream.SetTimeout(timeoutMs);
    {
      // The request lives only while its head and body are written into the stream; FlushWrite
      // then sends them.
      TZRHTTPRequest request;
      request.Clear();
      request.UserAgent = "Mozilla/3.0 (compatible; 73914 Client)";
      request.HostHeader = parts.Host;
      request.PostForm(GetFullPath(parts), fields, stream);
    }
    stream.FlushWrite();
    TZRHTTPResponse response;
    response.ReadHead(stream);
    // Any other status, redirects included, gives the empty text without reading the body.
    if (response.StatusCode != 200) return std::string();
    // Only the first bytes of the body are kept, so only those are read: a
    // server cannot make us buffer a large or endless body.
    const int64_t limit =
        response.ContentLength < 0 ? kPostReplyLimit : std::min(response.ContentLength, kPostReplyLimit);
    TMemoryStream body;
    // The limit is 255 for a length of 1000, 40 for 40, 255 when no length is announced, and a
    // zero length reads nothing.
    if (limit > 0) CopyAvailable(stream, body, limit);
    return body.ToString();
  } catch (const std::exception&) {
    // Any exception, from resolving the host to reading the head, becomes the empty text.
    return std::string();
  }
}

// ---------------------------------------------------------------------------

namespace {

// The whole-download limit of HttpGetToStream: each wait for data is cut to
// what remains of it.
class TDeadline {
 public:
  // A negative TotalMs means no limit; end_ is then unused, since NextWait returns early and
  // HttpGetToStream only sets a stream deadline when TotalMs >= 0.
  explicit TDeadline(int32_t totalMs)
      : unlimited_(totalMs < 0),
        end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(totalMs)) {}

  // The wait to use next: WaitMs, or less when the deadline is nearer.
  // Raises when the deadline has passed.
  std::chrono::steady_clock::time_point End() const { return end_; }

  // Example: WaitMs 30000 with 12000 ms left gives 12000; a negative WaitMs takes all that is
  // left.
  int32_t NextWait(int32_t waitMs) const {
    if (unlimited_) return waitMs;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now())
            .count();
    // Raising here turns an expired deadline into a failed download through the catch in
    // HttpGetToStream.
    if (left <= 0) throw Exception("download time limit");
    return waitMs < 0 ? static_cast<int32_t>(left) : static_cast<int32_t>(std::min<int64_t>(waitMs, left));
  }

 private:
  bool unlimited_;
  std::chrono::steady_clock::time_point end_;
};

// Reads exactly Count bytes. The buffer is refilled only when it is empty,
// one receive at a time, each within the wait the deadline leaves; a short
// read (time-out, close) raises.
void ReadWithin(TZRTCPCacheStream& stream, char* out, int32_t count, const TDeadline& deadline,
                int32_t waitMs) {
  while (count > 0) {
    // ReadBuffered tells how many bytes are already held; zero means a receive is needed before
    // anything can be copied.
    int32_t take = stream.ReadBuffered();
    if (take == 0) {
      // The timeout is set just before the receive, so no wait runs past the whole-download
      // deadline.
      stream.SetTimeout(deadline.NextWait(waitMs));
      take = 1;  // one receive, whatever it brings stays buffered
    }
    // Never more than Count, so bytes past this piece stay buffered for the next call.
    take = std::min(take, count);
    stream.ReadBuffer(out, take);
    out += take;
    count -= take;
  }
}

// Keeps the first Limit bytes written and counts the rest away.
class TPrefixSink : public TStream {
 public:
  explicit TPrefixSink(size_t limit) : limit_(limit) {}
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* buffer, int32_t count) override {
    if (count <= 0) return 0;
    // take is what still fits under Limit; with 200 of 255 kept, a 100-byte write keeps 55, and
    // once full nothing more is kept.
    const size_t take = std::min(limit_ - kept_.size(), static_cast<size_t>(count));
    kept_.append(static_cast<const char*>(buffer), take);
    // The full Count is returned even when less is kept, so every write reports as complete.
    return count;
  }
  const char* ClassName() const override { return "TPrefixSink"; }
  const std::string& Kept() const { return kept_; }

 private:
  size_t limit_;
  std::string kept_;
};

}  // namespace

bool HttpGetToStream(const std::string& url, TStream& dest, const THttpProgress& progress,
                     const THttpGetLimits& limits) {
  const auto status = [&](const char* text) {
    if (progress.Status) progress.Status(text);
  };
  try {
    status("");
    // (0, 0) lets a display reset before the length is known.
    if (progress.Progress) progress.Progress(0, 0);
    const TZRURL parts = ParseURL(url);
    std::string addr = parts.Host;
    if (!IsIPv4Text(addr)) {
      status("正在查找主机...");
      addr = ResolveHost(parts.Host, false);
    }
    const TDeadline deadline(limits.TotalMs);
    status("正在连接主机...");
    TZRTCPClient client;
    // The connect attempt gets WaitMs at most, and no more than the whole limit leaves.
    client.SetConnectTimeout(deadline.NextWait(limits.WaitMs));
    client.Connect(addr, parts.Port);
    TZRTCPCacheStream stream(client.Handler());
    // This timeout covers sending and reading the head; ReadWithin resets it before each body
    // receive that needs network data.
    stream.SetTimeout(deadline.NextWait(limits.WaitMs));
    // The head is read line by line, a refill at a time: the whole limit
    // holds for it too, not only each wait.
    if (limits.TotalMs >= 0) stream.SetDeadline(deadline.End());

    status("正在发送请求...");
    {
      TZRHTTPRequest request;
      request.Clear();
      request.UserAgent = "Mozilla/3.0 (compatible; 73914 Client)";
      request.HostHeader = parts.Host;
      request.WriteGet(GetFullPath(parts), stream);
    }
    stream.FlushWrite();

    status("正在等待响应...");
    TZRHTTPResponse response;
    response.ReadHead(stream);
    const int64_t length = response.ContentLength;
    // A zero length counts as failure, not as an empty success.
    if (response.StatusCode != 200 || length == 0) return false;
    // With no announced length the result depends only on the callbacks: true when none is set,
    // false when either is; the body is never read.
    if (length < 0) return progress.Empty();  // nothing copied, the body stays empty
    // MaxLength is checked before any byte is copied, so Dest stays untouched for an oversized
    // reply.
    if (length > limits.MaxLength) return false;
    if (progress.Status) progress.Status("需要下载 " + std::to_string(length) + " 字节");

    // Example: a 2500-byte body is read as 1024, 1024 and 452 bytes, with Progress called at 0,
    // 1024 and 2048 before the pieces and at 2500 at the end.
    char piece[kCopyPiece];
    for (int64_t copied = 0; copied < length;) {
      if (progress.Progress) progress.Progress(copied, length);
      const auto n = static_cast<int32_t>(std::min<int64_t>(kCopyPiece, length - copied));
      ReadWithin(stream, piece, n, deadline, limits.WaitMs);
      // Each piece goes to Dest as soon as it is read; an exception from Dest ends the loop and
      // leaves a partial body.
      dest.WriteBuffer(piece, n);
      copied += n;
    }
    if (progress.Progress) progress.Progress(length, length);
    return true;
  } catch (...) {
    // Every failure, whatever its kind (a callback's too), is a failed download.
    return false;
  }
}

std::string HttpGetText(const std::string& url, const THttpGetLimits& limits) {
  // The sink keeps only 255 bytes, yet the whole announced body is still read off the connection.
  TPrefixSink body(static_cast<size_t>(kGetTextLimit));
  // With the empty progress, a reply without Content-Length succeeds here and yields the empty
  // text.
  return HttpGetToStream(url, body, {}, limits) ? body.Kept() : std::string();
}
