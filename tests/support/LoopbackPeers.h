// Peers for network tests, on loopback addresses only (127.0.0.x). Each peer
// binds port 0 and reports the port the system chose, so every test gets a
// fresh port; peers that must share one port on several addresses (a farm of
// servers) are given it, and their constructor raises when it is taken. Peers are written over plain POSIX sockets (not the classes
// under test) and run on their own threads; the destructor stops every
// thread of the peer and joins it. Waits inside a session end early when the
// peer is stopped, so a stopped peer never holds up a test.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// One accepted connection, as a TcpTestServer session sees it. Every wait
// ends at the time limit, when the client closes, or when the server stops.
class TcpPeerConnection {
 public:
  TcpPeerConnection(int fd, int stopFd, std::string peerAddr, uint16_t peerPort);
  ~TcpPeerConnection();
  TcpPeerConnection(const TcpPeerConnection&) = delete;
  TcpPeerConnection& operator=(const TcpPeerConnection&) = delete;

  // Sends every byte; false when the client is gone.
  bool Send(std::string_view bytes);
  // Sends each part as its own segment (TCP_NODELAY), pausing GapMs between
  // parts; false when the client is gone or the server stops.
  bool SendSegments(const std::vector<std::string>& parts, int gapMs);
  // One receive of what is there (up to 64 KiB); empty on time-out, close or stop.
  std::string ReceiveSome(int timeoutMs);
  // Receives until N bytes arrived (fewer on time-out, close or stop).
  std::string ReceiveExactly(size_t n, int timeoutMs);
  // Receives until Marker arrived (returned with it), or time-out, close or stop.
  std::string ReceiveUntil(std::string_view marker, int timeoutMs);
  // Sleeps, ending early when the server stops; false when stopped.
  bool Pause(int ms);
  // Waits, sending nothing, until the client closes or the server stops
  // (what it sends meanwhile is read and recorded).
  void StaySilent();
  // Closes the connection now (a close before the reply is complete).
  void Close();

  bool Stopping() const;
  int Fd() const { return fd_; }
  const std::string& PeerAddr() const { return peerAddr_; }
  uint16_t PeerPort() const { return peerPort_; }
  // Everything received on this connection so far.
  const std::string& Received() const { return received_; }

 private:
  // Waits until the socket is readable; false on time-out or stop.
  bool WaitReadable(int timeoutMs);

  int fd_;
  int stopFd_;
  std::string peerAddr_;
  uint16_t peerPort_;
  std::string received_;
};

// A TCP server on Addr:(a fresh port, or Port). Every accepted connection runs
// Session on a thread of its own; the connection is closed when Session returns.
class TcpTestServer {
 public:
  using Session = std::function<void(TcpPeerConnection&)>;

  explicit TcpTestServer(Session session, std::string addr = "127.0.0.1", uint16_t port = 0);
  ~TcpTestServer();
  TcpTestServer(const TcpTestServer&) = delete;
  TcpTestServer& operator=(const TcpTestServer&) = delete;

  const std::string& Addr() const { return addr_; }
  uint16_t Port() const { return port_; }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }
  // Waits until N sessions have finished; false after TimeoutMs.
  bool WaitSessionsDone(int n, int timeoutMs);
  // What every finished session received, in order of finishing, and the
  // client address each saw.
  std::vector<std::string> Received() const;
  std::vector<std::string> PeerAddrs() const;
  // Stops accepting, ends every session's waits and joins all threads.
  void Stop();

 private:
  void AcceptLoop();

  Session session_;
  std::string addr_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  int stopFd_ = -1;
  std::atomic<int> accepted_{0};
  std::thread acceptThread_;
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::thread> sessions_;  // guarded by mutex_
  std::vector<std::string> received_;  // guarded by mutex_
  std::vector<std::string> peerAddrs_;  // guarded by mutex_
  bool stopped_ = false;
};

// A UDP peer on Addr:(a fresh port, or Port). Each datagram received is
// recorded and handed to Answer; a returned text (possibly empty: an empty
// datagram) is sent back to the sender, nullopt sends nothing. AnswerFrom
// also learns the sender's address and port.
class UdpTestPeer {
 public:
  using Answer = std::function<std::optional<std::string>(const std::string& datagram)>;
  using AnswerFrom = std::function<std::optional<std::string>(const std::string& datagram,
                                                              const std::string& fromAddr, uint16_t fromPort)>;

  explicit UdpTestPeer(Answer answer, std::string addr = "127.0.0.1", uint16_t port = 0);
  UdpTestPeer(AnswerFrom answer, std::string addr, uint16_t port = 0);
  ~UdpTestPeer();
  UdpTestPeer(const UdpTestPeer&) = delete;
  UdpTestPeer& operator=(const UdpTestPeer&) = delete;

  const std::string& Addr() const { return addr_; }
  uint16_t Port() const { return port_; }
  // Datagrams received so far, and the sender (dotted text) of each.
  std::vector<std::string> Received() const;
  std::vector<std::string> Senders() const;
  // Waits until N datagrams arrived; false after TimeoutMs.
  bool WaitForDatagrams(size_t n, int timeoutMs);
  // Sends Data to Addr:Port from this peer's socket (an unsolicited datagram).
  bool SendTo(std::string_view data, const std::string& addr, uint16_t port);
  void Stop();

 private:
  void Loop();

  AnswerFrom answer_;
  std::string addr_;
  uint16_t port_ = 0;
  int fd_ = -1;
  int stopFd_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> received_;  // guarded by mutex_
  std::vector<std::string> senders_;   // guarded by mutex_
};

// A TCP port on Addr (a fresh one, or Port) that refuses connections: a
// socket bound to it is held (so no one else takes the port) but never listens.
class RefusedTcpPort {
 public:
  explicit RefusedTcpPort(std::string addr = "127.0.0.1", uint16_t port = 0);
  ~RefusedTcpPort();
  RefusedTcpPort(const RefusedTcpPort&) = delete;
  RefusedTcpPort& operator=(const RefusedTcpPort&) = delete;

  const std::string& Addr() const { return addr_; }
  uint16_t Port() const { return port_; }

 private:
  std::string addr_;
  uint16_t port_ = 0;
  int fd_ = -1;
};

// A repeatable byte pattern for checking that data arrives whole and in order.
std::string PatternBytes(size_t n, unsigned seed = 0);

}  // namespace testsupport
