/*
 * A small thread-per-connection HTTP/1.x server. Start binds every configured address on one port
 * and starts an accept thread, and each accepted socket gets its own thread running Serve and
 * ServeRequests over a TConnIO. Requests are parsed by ParseHttpRequestHead, dispatched to
 * handlers registered by method and path with Route, and answered with a head and a body taken
 * from memory or a file. Stop writes to an eventfd that every wait polls, then joins every thread.
 * Connections live in a std::list, so the references the threads hold stay valid until the accept
 * loop or Stop reaps them.
 */
#include "exchange/ExchangeHttp.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "zrbase/ZRSysUtils.h"

using ExchangeNet::NowMs;
using ExchangeNet::TFd;

namespace {

// ASCII case-insensitive comparison, used for header names and Connection values.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Visible ASCII minus the separator characters; requiring c > 0x20 also keeps strchr from matching
// the string's terminating NUL.
bool IsTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7F && !std::strchr("()<>@,;:\\\"/[]?={}", c);
}

// Used when a reply sets no Reason of its own; a status not listed here gets "Unknown".
const char* ReasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// Text of a client's bytes for a log line: control bytes, quotes and
// backslashes escaped, at most 200 bytes.
std::string LogSafe(std::string_view s) {
  std::string out;
  // Example: a tab becomes \x09, a double quote becomes \x22, and any byte of 0x7F or above is
  // escaped the same way.
  for (unsigned char c : s.substr(0, 200)) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The whole file's bytes, or false when it cannot be read.
bool FileSize(int fd, int64_t& size) {
  // Only regular files qualify, so a directory or device gives false, and the caller turns that
  // into a 404. The size is taken once, and SendFile copes with a file that shrinks afterwards.
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = st.st_size;
  return true;
}

// How a connection's wait ended.
enum class TWait { Ready, TimedOut, Stopped, Closed };

}  // namespace

// ------------------------------------------------------------------ request

std::string THttpRequest::Header(std::string_view name) const {
  // Returns the first matching header; an absent header and an empty value both give an empty
  // string.
  for (const auto& [n, v] : Headers)
    if (IEquals(n, name)) return v;
  return {};
}

THttpReply THttpReply::Text(int status, std::string body, std::string contentType) {
  THttpReply r;
  r.Status = status;
  r.Body = std::move(body);
  r.Headers.emplace_back("Content-Type", std::move(contentType));
  return r;
}

// Takes the head without its final blank line, splits it on LF and drops a trailing CR from each
// line. Example: "GET /a?b=1 HTTP/1.1" gives Method GET, Path /a and Query b=1.
void ParseHttpRequestHead(std::string_view head, THttpRequest& request, int maxHeaderLines) {
  request.Headers.clear();
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < head.size();) {
    size_t nl = head.find('\n', pos);
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = head.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  if (lines.empty()) throw Exception("empty request");
  // Request line: METHOD SP TARGET SP HTTP/x.y
  const std::string_view first = lines.front();
  const size_t sp1 = first.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
  // The request line must contain exactly two spaces, so an empty target or any extra space is
  // rejected.
  if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos)
    throw Exception("bad request line");
  const std::string_view method = first.substr(0, sp1);
  const std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = first.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) { return IsTokenChar(c); }))
    throw Exception("bad request method");
  if (target.empty() || target.front() != '/' ||
      std::any_of(target.begin(), target.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; }))
    throw Exception("bad request target");
  if (version != "HTTP/1.1" && version != "HTTP/1.0") throw Exception("unsupported HTTP version");
  request.Method = method;
  request.Target = target;
  const size_t q = target.find('?');
  request.Path = target.substr(0, q);
  request.Query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  request.Version = version;
  // ServeRequests matches this exact message to answer 431 instead of 400, so the text must stay
  // identical.
  if (static_cast<int>(lines.size()) - 1 > maxHeaderLines) throw Exception("too many header lines");
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const size_t colon = line.find(':');
    // An empty name is rejected, and a folded continuation line fails the token check below
    // because its name begins with whitespace.
    if (colon == std::string_view::npos || colon == 0) throw Exception("bad header line");
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); }))
      throw Exception("bad header name");
    // Values are trimmed of spaces and tabs at both ends; repeated names are kept in order.
    request.Headers.emplace_back(std::string(name), std::string(Trim(line.substr(colon + 1), " \t")));
  }
}

// --------------------------------------------------------- connection I/O

// Reads and writes on a non-blocking connected socket with time limits;
// every wait ends early when the server stops.
class TExchangeHttp::TConnIO {
 public:
  TConnIO(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}

  // Waits until the socket is readable (Events POLLIN) or writable
  // (POLLOUT) or DeadlineMs (steady clock) passed.
  TWait Wait(short events, int64_t deadlineMs) {
    for (;;) {
      const int64_t left = deadlineMs - NowMs();
      if (left <= 0) return TWait::TimedOut;
      pollfd fds[2] = {{stopFd_, POLLIN, 0}, {fd_, events, 0}};
      const int n = poll(fds, 2, static_cast<int>(std::min<int64_t>(left, 1000)));
      if (n < 0 && errno != EINTR) return TWait::Closed;
      if (fds[0].revents) return TWait::Stopped;
      if (n > 0 && fds[1].revents) return TWait::Ready;
    }
  }

  // Bytes received and not yet used.
  std::string& Buffer() { return buf_; }

  // Receives more bytes into Buffer before DeadlineMs.
  TWait Fill(int64_t deadlineMs) {
    for (;;) {
      char chunk[16384];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        buf_.append(chunk, static_cast<size_t>(n));
        return TWait::Ready;
      }
      if (n == 0) return TWait::Closed;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return TWait::Closed;
      const TWait w = Wait(POLLIN, deadlineMs);
      if (w != TWait::Ready) return w;
    }
  }

  // Sends every byte; each wait for room may last IdleMs (a client that
  // keeps taking bytes is never cut off).
  TWait Send(std::string_view bytes, int32_t idleMs) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE. A zero-byte
      // send falls through to a wait for room.
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return TWait::Closed;
      const TWait w = Wait(POLLOUT, NowMs() + idleMs);
      if (w != TWait::Ready) return w;
    }
    return TWait::Ready;
  }

  // Sends Count bytes of File from Offset, as Send. (Read and sent in
  // pieces rather than with sendfile, which cannot be told to leave
  // SIGPIPE alone when the client has gone.)
  TWait SendFile(int file, int64_t offset, int64_t count, int32_t idleMs) {
    // One 64 KiB buffer is reused for every piece; pread leaves the file offset untouched.
    std::string piece(1 << 16, '\0');
    while (count > 0) {
      const ssize_t n = pread(file, piece.data(), static_cast<size_t>(std::min<int64_t>(count, 1 << 16)),
                              static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return TWait::Closed;  // the file shrank meanwhile, or cannot be read
      const TWait w = Send(std::string_view(piece.data(), static_cast<size_t>(n)), idleMs);
      if (w != TWait::Ready) return w;
      offset += n;
      count -= n;
    }
    return TWait::Ready;
  }

 private:
  int fd_;
  int stopFd_;
  std::string buf_;
};

// ------------------------------------------------------------------ server

TExchangeHttp::TExchangeHttp(THttpServerOptions options) : options_(std::move(options)) {}

TExchangeHttp::~TExchangeHttp() {
  // Stopping here means no thread runs on a destroyed server.
  Stop();
}

void TExchangeHttp::LogLine(std::string_view line) {
  if (options_.Log) options_.Log(options_.Name + " " + std::string(line));
}

// A second registration for the same method and path replaces the first. It may be called while
// serving, because Dispatch reads routes_ under the same mutex.
void TExchangeHttp::Route(const std::string& method, const std::string& path, THttpHandler handler) {
  std::lock_guard<std::mutex> lock(routesMutex_);
  routes_[{method, path}] = std::move(handler);
}

std::string TExchangeHttp::Url(const std::string& path) const {
  return "http://" + (options_.Addresses.empty() ? std::string() : options_.Addresses.front()) + ":" +
         std::to_string(Port()) + path;
}

TExchangeHttp::TStats TExchangeHttp::Stats() const {
  TStats s;
  s.Accepted = counters_.Accepted;
  s.OverLimit = counters_.OverLimit;
  s.Requests = requests_;
  s.Rejected = counters_.Rejected;
  s.TimedOut = counters_.TimedOut;
  s.Open = counters_.Open;
  return s;
}

void TExchangeHttp::CloseListeners() {
  listeners_.clear();
}

void TExchangeHttp::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Everything is validated before any socket is opened.
  if (started_) throw Exception(options_.Name + " is already started");
  if (options_.Addresses.empty()) throw Exception(options_.Name + ": no address to listen on");
  if (options_.MaxConnections < 1)
    throw Exception(options_.Name + ": the connection limit must be at least 1");
  ExchangeNet::CheckListenAddresses(options_.Addresses, options_.AllowNonLoopback);

  // The first address picks a free port when asked; the others must get the
  // same one, and when it is taken there the whole bind starts over.
  try {
    ExchangeNet::BindFarm(
        options_.Port == 0,
        [this] {
          uint16_t port = options_.Port;
          for (const std::string& a : options_.Addresses)
            listeners_.push_back({a, ExchangeNet::ListenTcp(a, port)});
          // port_ is set only after every address has its listener.
          port_ = port;
        },
        [this] { CloseListeners(); });
  } catch (const Exception& e) {
    // The message is prefixed with the server's name; the cleanup passed to BindFarm handles the
    // listeners.
    throw Exception(options_.Name + ": " + e.Message());
  }

  // Nothing ever reads this eventfd, so once Stop writes to it, it stays readable and every later
  // poll on it returns at once.
  stopFd_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stopFd_.Valid()) {
    CloseListeners();
    throw Exception(options_.Name + ": eventfd: " + std::strerror(errno));
  }
  // Cleared before the thread starts, or the loop would exit immediately after a previous Stop.
  stopping_ = false;
  try {
    acceptThread_ = std::thread([this] { AcceptLoop(); });
  } catch (...) {
    CloseListeners();
    stopFd_.Reset();
    throw;
  }
  // Set only once everything exists; on any earlier failure the listeners and the eventfd are
  // released and the exception passes on.
  started_ = true;
  std::string list;
  for (const std::string& a : options_.Addresses) list += (list.empty() ? "" : ",") + a;
  LogLine("listening on " + list + ": TCP " + std::to_string(port_.load()));
}

void TExchangeHttp::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag changes under the lock, so a second or concurrent Stop returns here; the wake-up
    // write happens outside the lock.
    if (!started_) return;
    started_ = false;
    stopping_ = true;
  }
  uint64_t one = 1;
  (void)!write(stopFd_.Get(), &one, sizeof one);
  // The accept thread is joined first so that no connection is added while all of them are reaped
  // and joined.
  if (acceptThread_.joinable()) acceptThread_.join();
  ReapFinished(true);
  std::lock_guard<std::mutex> lock(mutex_);
  CloseListeners();
  // Closed only after every thread that polls it has been joined.
  stopFd_.Reset();
  LogLine("stopped");
}

void TExchangeHttp::ReapFinished(bool all) {
  // Joined outside the lock: a finishing connection thread takes it.
  std::list<TConnection> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      // splice moves list nodes without moving the TConnection objects, so the reference each
      // thread holds stays valid until its join.
      if (all || it->Done) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  for (TConnection& c : finished)
    if (c.Thread.joinable()) c.Thread.join();
}

void TExchangeHttp::AcceptLoop() {
  std::vector<pollfd> fds;
  // A 1 s poll timeout means finished connections are reaped at least once a second even when
  // idle.
  while (!stopping_) {
    fds.clear();
    fds.push_back({stopFd_.Get(), POLLIN, 0});
    for (const TListener& l : listeners_) fds.push_back({l.Fd.Get(), POLLIN, 0});
    const int n = poll(fds.data(), fds.size(), 1000);
    if (stopping_ || fds[0].revents) break;
    if (n > 0) {
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        const TListener& l = listeners_[i - 1];
        // A batch per wake-up, so that one address cannot starve the others.
        for (int batch = 0; batch < 64; ++batch) {
          sockaddr_in peer{};
          socklen_t len = sizeof peer;
          TFd fd(accept4(l.Fd.Get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK));
          // The sockets are non-blocking, so an EAGAIN from accept4 ends the batch.
          if (!fd.Valid()) break;
          ++counters_.Accepted;
          // Example: with MaxConnections 4 and four open, a fifth client gets this 503 on a
          // best-effort send, and its socket closes when fd leaves scope at continue.
          if (counters_.Open >= options_.MaxConnections) {
            ++counters_.OverLimit;
            static constexpr std::string_view kBusy =
                "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!send(fd.Get(), kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            continue;
          }
          // Open is counted before the thread starts, so the limit includes it; Serve decrements
          // it at the end.
          std::lock_guard<std::mutex> lock(mutex_);
          connections_.emplace_back();
          TConnection& c = connections_.back();
          c.Fd = std::move(fd);
          c.Peer = ExchangeNet::PeerText(peer);
          c.Local = l.Addr;
          ++counters_.Open;
          try {
            // The thread keeps a reference to the list element, which stays in place until it is
            // reaped.
            c.Thread = std::thread([this, &c] { Serve(c); });
          } catch (const std::exception& e) {
            --counters_.Open;
            connections_.pop_back();
            LogLine("cannot start a connection thread: " + std::string(e.what()));
            // pop_back closes the socket, and the batch ends.
            break;
          }
        }
      }
    }
    ReapFinished(false);
  }
}

void TExchangeHttp::Serve(TConnection& c) {
  int one = 1;
  // Disables Nagle's algorithm so that small replies are not held back.
  setsockopt(c.Fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  try {
    TConnIO io(c.Fd.Get(), stopFd_.Get());
    ServeRequests(io, c);
  } catch (const std::exception& e) {
    LogLine(c.Peer + " connection ended: " + LogSafe(e.what()));
  }
  // The socket is closed before Done is set, so the client sees the close without waiting for the
  // reap.
  c.Fd.Reset();
  --counters_.Open;
  c.Done = true;
}

THttpReply TExchangeHttp::Dispatch(const THttpRequest& request) {
  THttpHandler handler;
  bool pathKnown = false;
  {
    std::lock_guard<std::mutex> lock(routesMutex_);
    // HEAD uses the GET handler; the body is left out later in ServeRequests.
    const std::string method = request.Method == "HEAD" ? "GET" : request.Method;
    if (auto it = routes_.find({method, request.Path}); it != routes_.end()) handler = it->second;
    for (const auto& [key, h] : routes_)
      if (key.second == request.Path) pathKnown = true;
  }
  // Example: a path registered only for GET gives 405 to a POST, while an unregistered path gives
  // 404.
  if (!handler)
    return THttpReply::Text(pathKnown ? 405 : 404, pathKnown ? "method not allowed\n" : "not found\n");
  try {
    // The handler is copied under the lock and called outside it, so a slow handler does not block
    // Route or lookups from other connections.
    return handler(request);
  } catch (const std::exception& e) {
    LogLine(request.Peer + " " + request.Method + " " + LogSafe(request.Target) +
            " handler failed: " + LogSafe(e.what()));
    return THttpReply::Text(500, "internal error\n");
  }
}

// Serves requests one after another on a kept-alive connection. Bytes left in buf after one
// request belong to the next, pipelined one.
void TExchangeHttp::ServeRequests(TConnIO& io, TConnection& c) {
  std::string& buf = io.Buffer();
  // Sends a bodyless reply that closes the connection; each caller returns right after it.
  auto reject = [&](int status, const std::string& why) {
    ++counters_.Rejected;
    LogLine(c.Peer + " rejected (" + std::to_string(status) + "): " + why);
    const std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + ReasonOf(status) +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    io.Send(reply, options_.IdleTimeoutMs);
  };
  // Only time limits are counted and logged; a stop or a closed peer ends the connection without a
  // note.
  auto ended = [&](TWait w, const char* during) {
    if (w == TWait::TimedOut) {
      ++counters_.TimedOut;
      LogLine(c.Peer + " closed: time limit " + during);
    }
  };

  while (!stopping_) {
    // The first byte of the next request may take IdleTimeoutMs; the rest
    // of the request must be in within RequestTimeoutMs of it.
    if (buf.empty()) {
      const TWait w = io.Fill(NowMs() + options_.IdleTimeoutMs);
      if (w != TWait::Ready) {
        ended(w, "while idle");
        return;
      }
    }
    const int64_t start = NowMs();
    const int64_t deadline = start + options_.RequestTimeoutMs;
    size_t headEnd = std::string::npos, bodyStart = 0;
    for (;;) {
      // The head ends at the first empty line (CR LF CR LF, or bare LFs).
      const size_t crlf = buf.find("\r\n\r\n");
      const size_t lf = buf.find("\n\n");
      // When both terminators occur, the earlier one wins. Example: "GET / HTTP/1.1\n\nX\r\n\r\n"
      // ends at the bare LFs; bodyStart then skips 2 or 4 bytes.
      if (crlf != std::string::npos && (lf == std::string::npos || crlf + 1 <= lf)) {
        headEnd = crlf;
        bodyStart = crlf + 4;
      } else if (lf != std::string::npos) {
        headEnd = lf;
        bodyStart = lf + 2;
      }
      if (headEnd != std::string::npos) break;
      // This check runs only while no terminator has been found yet.
      if (buf.size() > static_cast<size_t>(options_.MaxHeadBytes)) {
        reject(431, "request head longer than " + std::to_string(options_.MaxHeadBytes) + " bytes");
        return;
      }
      const TWait w = io.Fill(deadline);
      if (w != TWait::Ready) {
        ended(w, "before the request head was complete");
        return;
      }
    }
    // Catches a head whose end arrived within one large read. Example: with MaxHeadBytes 8192, a
    // single 16 KiB read holding a head that ends at byte 9000 is rejected here.
    if (headEnd > static_cast<size_t>(options_.MaxHeadBytes)) {
      reject(431, "request head longer than " + std::to_string(options_.MaxHeadBytes) + " bytes");
      return;
    }
    THttpRequest request;
    request.Peer = c.Peer;
    request.Local = c.Local;
    try {
      ParseHttpRequestHead(std::string_view(buf).substr(0, headEnd), request, options_.MaxHeaderLines);
    } catch (const Exception& e) {
      const bool tooMany = e.Message() == "too many header lines";
      reject(tooMany ? 431 : 400, e.Message() + ": \"" + LogSafe(buf.substr(0, buf.find('\n'))) + "\"");
      return;
    }
    // Any Transfer-Encoding header at all is refused with 501.
    if (!request.Header("Transfer-Encoding").empty()) {
      reject(501, "chunked request bodies are not taken");
      return;
    }
    int64_t length = 0;
    if (const std::string cl = request.Header("Content-Length"); !cl.empty()) {
      // At most 18 digits keeps stoll within int64_t; an empty value counts as no body.
      if (cl.size() > 18 ||
          !std::all_of(cl.begin(), cl.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        reject(400, "bad Content-Length \"" + LogSafe(cl) + "\"");
        return;
      }
      length = std::stoll(cl);
    }
    if (length > options_.MaxBodyBytes) {
      reject(413, "body of " + std::to_string(length) + " bytes");
      return;
    }
    // The body shares the head's deadline, so the whole request must arrive within
    // RequestTimeoutMs.
    while (buf.size() - bodyStart < static_cast<size_t>(length)) {
      const TWait w = io.Fill(deadline);
      if (w != TWait::Ready) {
        ended(w, "before the request body was complete");
        return;
      }
    }
    request.Body = buf.substr(bodyStart, static_cast<size_t>(length));
    // Only this request's bytes are removed; anything after them stays for the next request.
    buf.erase(0, bodyStart + static_cast<size_t>(length));

    ++requests_;
    THttpReply reply = Dispatch(request);

    // The body: from memory or from a file.
    TFd file;
    int64_t bodySize = static_cast<int64_t>(reply.Body.size());
    // If the file cannot be opened or is not a regular file, the handler's whole reply, including
    // its status and headers, is replaced by a 404.
    if (!reply.BodyFile.empty()) {
      file.Reset(open(reply.BodyFile.c_str(), O_RDONLY | O_CLOEXEC));
      if (!file.Valid() || !FileSize(file.Get(), bodySize)) {
        file.Reset();
        reply = THttpReply::Text(404, "not found\n");
        bodySize = static_cast<int64_t>(reply.Body.size());
      }
    }

    const std::string connHeader = request.Header("Connection");
    // HTTP/1.1 keeps the connection open unless the client sent "close"; HTTP/1.0 keeps it only
    // for "keep-alive".
    bool keepAlive =
        request.Version == "HTTP/1.1" ? !IEquals(connHeader, "close") : IEquals(connHeader, "keep-alive");
    // Without a length, or with a cut body, the client can find the end only by the close.
    if (!reply.WithLength || reply.CutAfter >= 0) keepAlive = false;
    std::string head = "HTTP/1.1 " + std::to_string(reply.Status) + " " +
                       (reply.Reason.empty() ? ReasonOf(reply.Status) : reply.Reason) + "\r\n";
    for (const auto& [n, v] : reply.Headers) head += n + ": " + v + "\r\n";
    if (reply.WithLength) head += "Content-Length: " + std::to_string(bodySize) + "\r\n";
    head += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";

    const bool withBody = request.Method != "HEAD";
    // Example: HEAD sends 0 bytes while still announcing the full Content-Length; CutAfter 5 with
    // a 100-byte body sends 5 bytes under a Content-Length of 100.
    const int64_t sendCount = !withBody             ? 0
                              : reply.CutAfter >= 0 ? std::min(reply.CutAfter, bodySize)
                                                    : bodySize;
    TWait w = io.Send(head, options_.IdleTimeoutMs);
    if (w == TWait::Ready && sendCount > 0) {
      w = file.Valid() ? io.SendFile(file.Get(), 0, sendCount, options_.IdleTimeoutMs)
                       : io.Send(std::string_view(reply.Body).substr(0, static_cast<size_t>(sendCount)),
                                 options_.IdleTimeoutMs);
    }
    std::string note;
    if (!reply.WithLength) note += " (no length)";
    if (reply.CutAfter >= 0) note += " (cut after " + std::to_string(reply.CutAfter) + ")";
    LogLine(c.Peer + " " + request.Method + " " + LogSafe(request.Target) + " " +
            std::to_string(reply.Status) + " out=" + std::to_string(sendCount) + note +
            " ms=" + std::to_string(NowMs() - start));
    // The log line is written even when sending failed; the connection then ends.
    if (w != TWait::Ready) {
      ended(w, "while the reply was sent");
      return;
    }
    if (!keepAlive) {
      // Half-closing lets the client read to end-of-file; Serve closes the socket after this
      // returns.
      shutdown(c.Fd.Get(), SHUT_WR);
      return;
    }
  }
}
