// A small HTTP server for tests, on a loopback address and a fresh port.
// Each connection carries one request: the server reads its head (and a body
// announced by Content-Length), looks up the request path and sends the reply
// registered for it, then closes the connection. A path with no reply gets
// a 404. A reply is raw bytes, so tests can send any head they like: without
// Content-Length, with a line end split over two segments, cut short.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/LoopbackPeers.h"

namespace testsupport {

// One request as the server received it.
struct HttpTestRequest {
  std::string Head;  // request line and header lines, up to the empty line
  std::string Body;
  std::string Method;
  std::string Path;  // the request target as sent (path and query)
};

class HttpTestServer {
 public:
  explicit HttpTestServer(std::string addr = "127.0.0.1");

  // Sends Parts as separate TCP segments, GapMs apart, to a request for
  // Path. A single part is the usual case.
  void Route(const std::string& path, std::vector<std::string> parts, int gapMs = 0);
  void Route(const std::string& path, std::string reply) { Route(path, std::vector<std::string>{std::move(reply)}); }

  // A complete reply: status line, the given header lines (each "Name:
  // value"), a Content-Length line when WithLength, the empty line, Body.
  static std::string Reply(int status, const std::string& reason, const std::vector<std::string>& headers,
                           const std::string& body, bool withLength = true);

  const std::string& Addr() const { return server_.Addr(); }
  uint16_t Port() const { return server_.Port(); }
  // "http://Addr:Port" + Path.
  std::string Url(const std::string& path) const;
  // The requests received so far, in order of arrival.
  std::vector<HttpTestRequest> Requests() const;

 private:
  void Serve(TcpPeerConnection& conn);

  struct Route_ {
    std::vector<std::string> parts;
    int gapMs = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Route_> routes_;     // guarded by mutex_
  std::vector<HttpTestRequest> requests_;  // guarded by mutex_
  // Last member: its destructor stops and joins the sessions before the
  // routes they read go away.
  TcpTestServer server_;
};

}  // namespace testsupport
