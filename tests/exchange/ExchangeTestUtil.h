// Helpers for the tests that drive a running local exchange: plain POSIX
// peers (a raw TCP connection that can misbehave, a raw probe) and small
// request builders. Loopback addresses only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/uDM.h"
#include "protocol/uMsgList.h"
#include "tests/exchange/ListItems.h"
#include "protocol/uMsgPack.h"
#include "zrbase/ZRSysUtils.h"

namespace xtest {

inline std::string Gbk(const char* utf8) {
  return Utf8ToGbk(utf8);
}

inline sockaddr_in Addr(const std::string& addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1 || (ntohl(sa.sin_addr.s_addr) >> 24) != 127)
    throw std::runtime_error("not a loopback address: " + addr);
  return sa;
}

// Polls Cond every 10 ms until it holds or TimeoutMs passed; returns Cond().
template <class F>
bool WaitUntil(F cond, int timeoutMs = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A raw TCP connection to the exchange: sends whatever a test wants and
// reads what comes back.
class RawConnection {
 public:
  // Connects (from the loopback address From when given); Errno() tells why
  // when Connected() is false.
  RawConnection(const std::string& addr, uint16_t port, int recvBuf = 0, const std::string& from = {}) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (recvBuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &recvBuf, sizeof recvBuf);
    sockaddr_in local = from.empty() ? sockaddr_in{} : Addr(from, 0);
    sockaddr_in sa = Addr(addr, port);
    if ((!from.empty() && bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) ||
        connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      errno_ = errno;
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return fd_ >= 0; }
  int Errno() const { return errno_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // No more bytes from this side (the server reads an end of stream).
  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }

  // Reads until N bytes arrived, the server closed or TimeoutMs passed.
  std::string Receive(size_t n, int timeoutMs) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
              .count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[65536];
      ssize_t r = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  // Reads until the server closes (true) or TimeoutMs passed (false).
  bool WaitClosed(int timeoutMs, std::string* received = nullptr) {
    std::string got = Receive(SIZE_MAX, timeoutMs);
    if (received) *received = got;
    return closed_;
  }
  bool Closed() const { return closed_; }

 private:
  int fd_ = -1;
  int errno_ = 0;
  bool closed_ = false;
};

// Sends the probe (or Datagram) from a fresh UDP socket and returns the
// first answer, or nullopt when none came within TimeoutMs.
inline std::optional<std::string> Probe(const std::string& addr, uint16_t port, int timeoutMs,
                                        const std::vector<std::string>& datagrams = {
                                            std::string("\x3E\x38\x00", 3)}) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = Addr(addr, port);
  for (const std::string& d : datagrams)
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  std::optional<std::string> answer;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) > 0) {
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n >= 0) answer = std::string(buf, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

// A client of the farm: the message-server client of the program, pointed at
// Addresses with the exchange's ports.
inline std::unique_ptr<TTcpClient> ClientOf(const std::vector<std::string>& addresses, uint16_t port,
                                            uint16_t probePort, int32_t responseTimeoutMs = 10000) {
  auto c = std::make_unique<TTcpClient>();
  std::string list;
  for (const std::string& a : addresses) list += (list.empty() ? "" : ",") + a;
  c->SetAddonAddresses(list);
  c->SetPort(port);
  c->SetProbePort(probePort);
  c->SetProbeWindow(3000);
  c->SetResponseTimeout(responseTimeoutMs);
  c->Open();
  return c;
}

inline TMPLogin03Request LoginRequest(const std::string& user, const std::string& password) {
  TMPLogin03Request r;
  r.UserName = user;
  r.Password = password;
  r.Terminal = "e2e";
  r.ClientVersion = TMPLogin03Request::MakeClientVersion(1);
  return r;
}

inline TMPLogin03Response Login(TTcpClient& c, const std::string& user, const std::string& password) {
  TMPLogin03Response resp;
  c.Exchange(LoginRequest(user, password), resp);
  return resp;
}

// The contents (GBK) of the messages of a list response, newest first.
inline std::vector<std::string> Contents(const TMPListResponse& r) {
  std::vector<std::string> out;
  if (r.ListData.empty()) return out;
  TMsgList list;
  list.LoadFromString(r.ListData);
  for (int i = 0; i < list.Count(); ++i) out.push_back(list.Items(i)->GetContent());
  return out;
}

}  // namespace xtest
