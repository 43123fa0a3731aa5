// A farm of message servers for the message-server client's tests: several
// loopback addresses (127.0.0.x) that share one TCP port and one UDP probe
// port, as a real farm shares its ports. Each address either serves TCP
// connections with a session or refuses them, and either answers the UDP
// probe or stays silent. The shared ports are found by binding the first
// address to fresh ports and the others to the same ones, starting over with
// new ports when one is taken.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/LoopbackPeers.h"

namespace testsupport {

// A probe answer of Size bytes (47 is the valid size): Flag at byte 40 and
// Port, little-endian, at bytes 41-42; the rest is zero.
std::string ProbeAnswer(uint16_t port, size_t size = 47, uint8_t flag = 1);

class MSTestFarm {
 public:
  struct Server {
    std::string Addr;
    // Runs each accepted connection; empty: the port refuses connections.
    TcpTestServer::Session Session;
    // Answers probe datagrams; empty: nothing listens on the probe port.
    UdpTestPeer::AnswerFrom Probe;
  };

  explicit MSTestFarm(std::vector<Server> servers);
  ~MSTestFarm();
  MSTestFarm(const MSTestFarm&) = delete;
  MSTestFarm& operator=(const MSTestFarm&) = delete;

  uint16_t Port() const { return port_; }
  uint16_t ProbePort() const { return probePort_; }
  const std::string& Addr(size_t i) const { return specs_.at(i).Addr; }
  // The addresses of the farm joined by "," in their order.
  std::string AddrList() const;
  // Server i's TCP server (null while it refuses) and its probe peer (null
  // when it has none).
  TcpTestServer* Tcp(size_t i) const { return entries_.at(i).tcp.get(); }
  UdpTestPeer* Udp(size_t i) const { return entries_.at(i).udp.get(); }
  // Server i refuses from now on, or starts serving with Session on the
  // same address and port.
  void Refuse(size_t i);
  void Serve(size_t i, TcpTestServer::Session session);

 private:
  struct Entry {
    std::unique_ptr<TcpTestServer> tcp;
    std::unique_ptr<RefusedTcpPort> refused;
    std::unique_ptr<UdpTestPeer> udp;
  };
  bool TryStart();

  std::vector<Server> specs_;
  std::vector<Entry> entries_;
  uint16_t port_ = 0;
  uint16_t probePort_ = 0;
};

}  // namespace testsupport
