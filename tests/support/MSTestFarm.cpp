/*
 * Starts the farm by trying up to 20 times to bind every server in order: the first address gets
 * fresh ports and each later one asks for the ports already taken. Any runtime_error from a bind
 * abandons that whole attempt. Refuse and Serve later swap one entry's TCP side between a refusing
 * port and a serving one on the same shared port, while its probe peer stays as it was.
 */
#include "tests/support/MSTestFarm.h"

#include <stdexcept>

#include "protocol/uMsgConst.h"

namespace testsupport {

// Offsets at or beyond Size are skipped, so with the header's offsets Size 41 keeps the flag at
// byte 40 but neither port byte. The port goes out low byte first.
std::string ProbeAnswer(uint16_t port, size_t size, uint8_t flag) {
  std::string a(size, '\0');
  auto put = [&](size_t at, uint8_t b) {
    if (at < size) a[at] = static_cast<char>(b);
  };
  put(MsgConst::ProbeReplyFlag, flag);
  put(MsgConst::ProbeReplyPort, static_cast<uint8_t>(port & 0xFF));
  put(MsgConst::ProbeReplyPort + 1, static_cast<uint8_t>(port >> 8));
  return a;
}

// A failed attempt has already cleared its entries, so the ports it held are free before the next
// try.
MSTestFarm::MSTestFarm(std::vector<Server> servers) : specs_(std::move(servers)) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (TryStart()) return;
  }
  throw std::runtime_error("test farm: no common free ports");
}

MSTestFarm::~MSTestFarm() {
  // Servers first: their sessions may still talk to the client.
  entries_.clear();
}

bool MSTestFarm::TryStart() {
  // Zero ports make the first server bind fresh ones, which every later server then reuses.
  entries_.clear();
  port_ = 0;
  probePort_ = 0;
  try {
    for (const Server& s : specs_) {
      Entry e;
      if (s.Session) {
        e.tcp = std::make_unique<TcpTestServer>(s.Session, s.Addr, port_);
        port_ = e.tcp->Port();
      } else {
        e.refused = std::make_unique<RefusedTcpPort>(s.Addr, port_);
        port_ = e.refused->Port();
      }
      if (s.Probe) {
        e.udp = std::make_unique<UdpTestPeer>(s.Probe, s.Addr, probePort_);
        probePort_ = e.udp->Port();
      }
      entries_.push_back(std::move(e));
    }
  } catch (const std::runtime_error&) {
    entries_.clear();
    return false;
  }
  // The spare peer is destroyed at the end of this block, so its port is free again and silent.
  if (probePort_ == 0) {
    // No server answers the probe: a port that nothing listens on, found the
    // same way and left unbound.
    UdpTestPeer spare(UdpTestPeer::Answer(), specs_.empty() ? "127.0.0.1" : specs_.front().Addr);
    probePort_ = spare.Port();
  }
  return true;
}

std::string MSTestFarm::AddrList() const {
  std::string list;
  for (const Server& s : specs_) {
    if (!list.empty()) list += ",";
    list += s.Addr;
  }
  return list;
}

// The serving socket is dropped before the refusing one binds, so the shared port is free for it;
// an out-of-range i throws from at.
void MSTestFarm::Refuse(size_t i) {
  Entry& e = entries_.at(i);
  e.tcp.reset();
  e.refused = std::make_unique<RefusedTcpPort>(specs_.at(i).Addr, port_);
}

void MSTestFarm::Serve(size_t i, TcpTestServer::Session session) {
  Entry& e = entries_.at(i);
  e.refused.reset();
  // The refusing port is released first for the same reason, and the new server binds the farm's
  // shared port_.
  e.tcp = std::make_unique<TcpTestServer>(std::move(session), specs_.at(i).Addr, port_);
}

}  // namespace testsupport
