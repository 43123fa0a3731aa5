// A small HTTP/1.1 server for the local exchange's web sites (the program
// upgrade site, the identity look-up sites): GET, HEAD and POST requests
// routed by exact path to handlers, replies with Content-Length, on one or
// several addresses sharing one port.
//
// A request is read whole before its handler runs: the head (request line
// and header lines up to the empty line) and a body announced by
// Content-Length. Chunked request bodies are not taken (501). A path with no
// route gets 404, a known path with another method 405. A connection carries
// requests one after another (keep-alive) until the client asks to close,
// speaks HTTP/1.0 without keep-alive, or a reply ends without a length.
//
// Bounds, so that no client can take the server down: at most
// MaxConnections connections at once (further ones are answered 503 and
// closed); the first byte of a request must come within IdleTimeoutMs, the
// rest of the request within RequestTimeoutMs; the head is at most
// MaxHeadBytes with at most MaxHeaderLines lines (431 beyond), a body at
// most MaxBodyBytes (413); a reply that the client stops taking for
// IdleTimeoutMs ends the connection. Bad request heads get 400 and a close.
//
// Threads: one thread accepts on every address; every connection runs on a
// thread of its own and calls the handlers there, so handlers must be
// thread-safe. Route may be called before or after Start; Start, Stop and
// Stats may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "exchange/ExchangeNet.h"

// One request as the server read it. Texts are the bytes as sent.
struct THttpRequest {
  std::string Method;   // "GET", "HEAD", "POST", ...
  std::string Target;   // the request target as sent (path and query)
  std::string Path;     // Target up to "?"
  std::string Query;    // Target after "?" (without it)
  std::string Version;  // "HTTP/1.1"
  // Header lines as (name, value) with the value's blanks trimmed.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::string Peer;   // the client's address
  std::string Local;  // the address the request came in on

  // The value of the first header named Name (letter case ignored); empty
  // when there is none.
  std::string Header(std::string_view name) const;
};

// The reply a handler gives. The server adds Content-Length (unless
// WithLength is false), and Connection: close when it closes afterwards.
struct THttpReply {
  int Status = 200;
  std::string Reason;  // empty: the usual phrase for Status
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  // When not empty, the body is this file's content instead of Body, sent
  // straight from the file (a file that cannot be opened gives 404).
  std::string BodyFile;
  // False: no Content-Length; the body ends when the connection closes.
  bool WithLength = true;
  // At least 0: the length announced is the whole body's, but only this many
  // body bytes go out before the connection closes (a cut download).
  int64_t CutAfter = -1;

  static THttpReply Text(int status, std::string body, std::string contentType = "text/plain");
};

using THttpHandler = std::function<THttpReply(const THttpRequest&)>;

// Parses a request head (request line and header lines, each ended by CR LF
// or LF, without the empty line) into Request. Raises Exception for a
// malformed request line, a header line without ":" or with a blank before
// it, or more than MaxHeaderLines lines. Exposed for the fuzz target.
void ParseHttpRequestHead(std::string_view head, THttpRequest& request, int maxHeaderLines = 100);

struct THttpServerOptions {
  // Dotted IPv4 addresses; every one serves the same routes on one port.
  std::vector<std::string> Addresses = {"127.0.0.1"};
  // Addresses outside 127.0.0.0/8 are refused unless this is set.
  bool AllowNonLoopback = false;
  // 0 asks for a free port, the same on every address.
  uint16_t Port = 0;
  int32_t MaxConnections = 256;
  int32_t IdleTimeoutMs = 30000;
  int32_t RequestTimeoutMs = 30000;
  int32_t MaxHeadBytes = 16384;
  int32_t MaxHeaderLines = 100;
  int64_t MaxBodyBytes = 1 << 20;
  // A name for log lines ("upgrade site").
  std::string Name = "http";
  // Receives every log line (UTF-8, no line end); empty: no log.
  std::function<void(std::string_view line)> Log;
};

class TExchangeHttp {
 public:
  struct TStats {
    uint64_t Accepted = 0;
    uint64_t OverLimit = 0;  // answered 503 because the limit was reached
    uint64_t Requests = 0;   // requests handed to a handler (or answered 404/405)
    uint64_t Rejected = 0;   // bad requests (400, 413, 431, 501)
    uint64_t TimedOut = 0;   // connections closed by a time limit
    int32_t Open = 0;        // connections open now
  };

  explicit TExchangeHttp(THttpServerOptions options);
  ~TExchangeHttp();
  TExchangeHttp(const TExchangeHttp&) = delete;
  TExchangeHttp& operator=(const TExchangeHttp&) = delete;

  // Routes Method (GET also serves HEAD) on Path to Handler, replacing an
  // earlier route of the same method and path.
  void Route(const std::string& method, const std::string& path, THttpHandler handler);

  // Binds the port on every address and starts serving. Raises Exception for
  // a non-loopback address (unless allowed), a bad address, an address
  // listed twice or a port that cannot be bound; nothing is left open then.
  // Starting a started server raises too.
  void Start();
  // Stops accepting, ends every connection (a reply being sent is cut) and
  // joins every thread. Called by the destructor; a second call does nothing.
  void Stop();

  uint16_t Port() const { return port_.load(); }
  const std::vector<std::string>& Addresses() const { return options_.Addresses; }
  // "http://ADDR:PORT" + Path for the first address.
  std::string Url(const std::string& path) const;
  TStats Stats() const;

 private:
  struct TListener {
    std::string Addr;
    ExchangeNet::TFd Fd;
  };
  struct TConnection {
    ExchangeNet::TFd Fd;
    std::string Peer;
    std::string Local;
    std::thread Thread;
    std::atomic<bool> Done{false};
  };
  class TConnIO;

  void CloseListeners();
  void AcceptLoop();
  void Serve(TConnection& conn);
  // Serves the requests of one connection; returns when it must close.
  void ServeRequests(TConnIO& io, TConnection& conn);
  THttpReply Dispatch(const THttpRequest& request);
  void ReapFinished(bool all);
  void LogLine(std::string_view line);

  THttpServerOptions options_;
  std::atomic<uint16_t> port_{0};

  mutable std::mutex routesMutex_;
  std::map<std::pair<std::string, std::string>, THttpHandler>
      routes_;  // (method, path); guarded by routesMutex_

  std::mutex mutex_;  // guards started_, connections_, listeners_
  bool started_ = false;
  std::vector<TListener> listeners_;
  std::list<TConnection> connections_;
  std::thread acceptThread_;
  ExchangeNet::TFd stopFd_;  // an eventfd set once by Stop; every wait watches it
  std::atomic<bool> stopping_{false};

  ExchangeNet::TConnectionCounters counters_;
  std::atomic<uint64_t> requests_{0};
};
