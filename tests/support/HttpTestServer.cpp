/*
 * Serves one HTTP request per connection. The TCP server calls Serve for each connection, which
 * reads the head and any Content-Length body, records the request, and sends the reply registered
 * for its path in its segments. Sessions share routes_ and requests_ with Route and Requests under
 * mutex_.
 */
#include "tests/support/HttpTestServer.h"

#include <cstdlib>
#include <strings.h>

namespace testsupport {

namespace {

// Waits for a request's pieces at most this long; tests never wait longer.
constexpr int kReceiveMs = 500;

// Returns the text after the first header named Content-Length in any case, leading spaces
// included (strtoul skips them); empty when there is none or it has no value.
std::string ContentLengthOf(const std::string& head) {
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(start, end - start);
    if (line.size() > 15 && strncasecmp(line.c_str(), "Content-Length:", 15) == 0) return line.substr(15);
    start = end + 2;
  }
  return std::string();
}

}  // namespace

HttpTestServer::HttpTestServer(std::string addr)
    : server_([this](TcpPeerConnection& conn) { Serve(conn); }, std::move(addr)) {}

void HttpTestServer::Route(const std::string& path, std::vector<std::string> parts, int gapMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A later route for the same path replaces the earlier one.
  routes_[path] = Route_{std::move(parts), gapMs};
}

std::string HttpTestServer::Reply(int status, const std::string& reason, const std::vector<std::string>& headers,
                                  const std::string& body, bool withLength) {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const std::string& h : headers) reply += h + "\r\n";
  if (withLength) reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return reply + "\r\n" + body;
}

std::string HttpTestServer::Url(const std::string& path) const {
  return "http://" + Addr() + ":" + std::to_string(Port()) + path;
}

std::vector<HttpTestRequest> HttpTestServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void HttpTestServer::Serve(TcpPeerConnection& conn) {
  HttpTestRequest request;
  std::string head = conn.ReceiveUntil("\r\n\r\n", kReceiveMs);
  // A head that did not end with the empty line within kReceiveMs is dropped: nothing is recorded
  // or sent.
  if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) return;
  // Drops only the empty line, so the last header line keeps its CRLF.
  head.resize(head.size() - 2);
  request.Head = head;
  const std::string length = ContentLengthOf(head);
  // A non-numeric length parses as 0 and reads no body.
  if (!length.empty()) request.Body = conn.ReceiveExactly(std::strtoul(length.c_str(), nullptr, 10), kReceiveMs);
  const size_t sp1 = head.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
  if (sp2 != std::string::npos) {
    request.Method = head.substr(0, sp1);
    request.Path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  }
  Route_ route{{Reply(404, "Not Found", {}, "no such page")}, 0};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    // The query is ignored when matching: "/a?x=1" gets the route for "/a".
    const size_t query = request.Path.find('?');
    if (auto it = routes_.find(request.Path.substr(0, query)); it != routes_.end()) route = it->second;
  }
  // Sent outside the lock, so gaps between segments do not hold up other sessions or the test.
  conn.SendSegments(route.parts, route.gapMs);
}

}  // namespace testsupport
