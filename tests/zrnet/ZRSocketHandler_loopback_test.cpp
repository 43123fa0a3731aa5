// The socket handlers against real loopback peers: receives that meet a
// closed or silent peer, the whole-read time limit of RecvFull, refused
// connections and the connect's own time limit, sends to a vanished peer,
// the server side and datagrams.
#include "zrnet/ZRSocketHandler.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tests/support/LoopbackPeers.h"
#include "tests/support/WeatherProxy.h"
#include "zrnet/ZRSocketHandlerV2.h"

using testsupport::RefusedTcpPort;
using testsupport::TcpPeerConnection;
using testsupport::TcpTestServer;
using testsupport::UdpTestPeer;

namespace {

std::unique_ptr<TZRTCPClientHandler> ConnectTo(const TcpTestServer& server) {
  auto h = std::make_unique<TZRTCPClientHandler>();
  h->CreateHandle();
  h->Connect(server.Addr(), server.Port());
  return h;
}

bool CloseOnExec(TSocket s) { return (fcntl(s, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(TCPHandler, ReceiveFromAPeerThatClosesEarly) {
  TcpTestServer server([](TcpPeerConnection& c) {
    c.Send("abc");
    c.Close();
  });
  auto h = ConnectTo(server);
  char buf[16] = {};
  // RecvFull returns what came before the close, without raising.
  EXPECT_EQ(h->RecvFull(buf, 10, 300), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  // A further receive meets the close.
  try {
    h->RecvBuffer(buf, sizeof buf, 300);
    FAIL() << "no close seen";
  } catch (const EZRSocketClosed& e) {
    EXPECT_EQ(e.Message(), Utf8ToGbk("Recv时对方关闭连接"));
  }
  EXPECT_EQ(h->RecvFull(buf, 10, -1), 0);  // no time limit, yet no wait on a closed peer
}

TEST(TCPHandler, SilentPeerTimesOutAndUnlimitedWaitGetsLateData) {
  TcpTestServer server([](TcpPeerConnection& c) {
    c.ReceiveExactly(1, 2000);  // the go-ahead
    c.Pause(100);
    c.Send("late");
    c.StaySilent();
  });
  auto h = ConnectTo(server);
  char buf[16];
  try {
    h->RecvBuffer(buf, sizeof buf, 100);
    FAIL() << "no time-out";
  } catch (const EZRSocketSelectTimeout& e) {
    EXPECT_EQ(e.Message(), Utf8ToGbk("Select时等待超时"));
  }
  EXPECT_EQ(h->RecvFull(buf, 4, 100), 0);  // quietly nothing
  // Without a limit the wait returns at once and the receive blocks until data.
  EXPECT_EQ(CurrentSocketEntity()->SelectRead(h->Handle(), -1), 1);
  h->SendString("!");
  EXPECT_EQ(h->RecvFull(buf, 4, -1), 4);
  EXPECT_EQ(std::string(buf, 4), "late");
}

TEST(TCPHandler, RecvFullLimitCoversTheWholeReadNotEachPiece) {
  // One byte every 40 ms, 60 bytes in all: a limit per piece would take them
  // all; a limit of 250 ms for the whole read stops after a handful.
  TcpTestServer server([](TcpPeerConnection& c) {
    std::vector<std::string> parts(60, "x");
    c.SendSegments(parts, 40);
  });
  auto h = ConnectTo(server);
  char buf[60];
  int32_t n = h->RecvFull(buf, sizeof buf, 250);
  EXPECT_GE(n, 1);
  EXPECT_LT(n, 30);
}

TEST(TCPHandler, RecvFullAssemblesSegmentsInOrder) {
  const std::string data = testsupport::PatternBytes(10000, 1);
  TcpTestServer server([&](TcpPeerConnection& c) {
    c.SendSegments({data.substr(0, 1), data.substr(1, 4000), data.substr(4001, 3), data.substr(4004)}, 20);
    c.StaySilent();
  });
  auto h = ConnectTo(server);
  std::string got(data.size(), '\0');
  EXPECT_EQ(h->RecvFull(got.data(), static_cast<int32_t>(got.size()), 2000), static_cast<int32_t>(data.size()));
  EXPECT_EQ(got, data);
}

TEST(TCPHandler, RefusedConnectionRaisesTheConnectError) {
  RefusedTcpPort refused("127.0.0.2");
  TZRTCPClientHandler h;
  h.CreateHandle();
  try {
    h.Connect(refused.Addr(), refused.Port());
    FAIL() << "connected to a refusing port";
  } catch (const EZRSocketEntity& e) {
    EXPECT_EQ(e.ErrorCode(), ECONNREFUSED);
    EXPECT_EQ(e.Message(), std::string("[Connect]") + std::strerror(ECONNREFUSED));
  }
}

TEST(TCPHandler, AConnectWithALimitEndsOnTimeAndLeavesTheSocketBlocking) {
  TcpTestServer server([](TcpPeerConnection& c) { c.StaySilent(); }, "127.0.0.4");
  testsupport::WeatherProxy proxy(server.Addr(), server.Port(), "127.0.0.5");
  struct Case {
    const char* name;
    testsupport::WeatherProxy::Mode mode;
    int error;  // 0: connected
  };
  const Case cases[] = {
      {"attempts dropped: the limit ends the wait", testsupport::WeatherProxy::Mode::Drop, ETIMEDOUT},
      {"refused: at once", testsupport::WeatherProxy::Mode::Refuse, ECONNREFUSED},
      {"answered", testsupport::WeatherProxy::Mode::Pass, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    proxy.SetMode(k.mode);
    TZRTCPClientHandler h;
    h.CreateHandle();
    const auto start = std::chrono::steady_clock::now();
    int error = 0;
    try {
      h.Connect(proxy.Addr(), proxy.Port(), 250);
    } catch (const EZRSocketEntity& e) {
      error = e.ErrorCode();
      EXPECT_EQ(e.Message().rfind("[Connect]", 0), 0u);
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(error, k.error);
    EXPECT_LT(ms, 2000);
    if (k.error == ETIMEDOUT) {
      EXPECT_GE(ms, 240);
    }
    EXPECT_EQ(fcntl(h.Handle(), F_GETFL) & O_NONBLOCK, 0);
  }
}

TEST(TCPHandler, SendToAVanishedPeerRaisesWithoutSignal) {
  TcpTestServer server([](TcpPeerConnection& c) { c.Close(); });
  auto h = ConnectTo(server);
  ASSERT_TRUE(server.WaitSessionsDone(1, 2000));
  const std::string block(65536, 'z');
  try {
    // The first sends may still be taken by the kernel; the reset follows.
    for (int i = 0; i < 100; ++i) h->SendString(block);
    FAIL() << "sends to a closed peer succeeded";
  } catch (const EZRSocketEntity& e) {
    EXPECT_TRUE(e.ErrorCode() == EPIPE || e.ErrorCode() == ECONNRESET) << e.ErrorCode();
    EXPECT_EQ(e.Message().rfind("[Send]", 0), 0u);
  }
}

TEST(TCPHandler, ServerSideListenAcceptAndAddresses) {
  TZRTCPIOHandler listener;
  listener.CreateHandle();
  listener.Bind("127.0.0.3", 0);
  uint32_t addr = 0;
  uint16_t port = 0;
  listener.GetSockName(addr, port);
  EXPECT_EQ(LongToIPv4Text(addr), "127.0.0.3");
  ASSERT_NE(port, 0);
  listener.Listen();
  EXPECT_TRUE(CloseOnExec(listener.Handle()));

  TZRTCPClientHandler client;
  client.CreateHandle();
  client.Bind("127.0.0.4", 0);
  client.Connect("127.0.0.3", port);
  EXPECT_TRUE(client.SetNoDelay());

  listener.WaitForData(1000);  // a pending connection reads as readable
  TZRTCPIOHandler served;
  served.SetHandle(listener.Accept());
  EXPECT_TRUE(CloseOnExec(served.Handle()));
  uint32_t peer = 0;
  uint16_t peerPort = 0;
  ASSERT_TRUE(CurrentSocketEntity()->GetPeerName(served.Handle(), peer, peerPort));
  EXPECT_EQ(LongToIPv4Text(peer), "127.0.0.4");

  client.SendString("ping");
  EXPECT_EQ(served.RecvString(1000), "ping");
  served.SendString("pong");
  EXPECT_EQ(client.RecvString(1000), "pong");
  EXPECT_EQ(CurrentSocketEntity()->Shutdown(served.Handle()), 0);
  EXPECT_THROW(client.RecvString(1000), EZRSocketClosed);
}

TEST(TCPHandler, EmptyAndNegativeLengthsMoveNothing) {
  TcpTestServer server([](TcpPeerConnection& c) { c.StaySilent(); });
  auto h = ConnectTo(server);
  char buf[4];
  h->SendBuffer(buf, -1);
  EXPECT_EQ(h->RecvBuffer(buf, 0, 100), 0);
  EXPECT_EQ(h->RecvBuffer(buf, -5, 100), 0);
  EXPECT_EQ(h->RecvFull(buf, 0, 100), 0);
}

TEST(SocketEntity, SelectReadManyKeepsOnlyTheReadableHandles) {
  TZRUDPIOHandler a, b;
  a.CreateHandle();
  b.CreateHandle();
  a.Bind("127.0.0.1", 0);
  b.Bind("127.0.0.1", 0);
  uint32_t addr;
  uint16_t portB;
  b.GetSockName(addr, portB);
  TSocket handles[2] = {a.Handle(), b.Handle()};
  EXPECT_EQ(CurrentSocketEntity()->SelectReadMany(handles, 2, 0), 0);
  a.SendToString("x", 0x7F000001u, portB);
  handles[0] = a.Handle();
  handles[1] = b.Handle();
  EXPECT_EQ(CurrentSocketEntity()->SelectReadMany(handles, 2, 1000), 1);
  EXPECT_EQ(handles[0], kInvalidSocket);
  EXPECT_EQ(handles[1], b.Handle());
}

TEST(UDPHandler, DatagramsEmptyShortAndTooLong) {
  UdpTestPeer peer([](const std::string& d) -> std::optional<std::string> {
    if (d == "empty") return std::string();
    if (d == "long") return std::string(700, 'L');
    if (d == "quiet") return std::nullopt;
    return "re:" + d;
  }, "127.0.0.5");
  TZRUDPIOHandler h;
  h.CreateHandle();
  const uint32_t to = IPv4TextToLong(peer.Addr());
  uint32_t from = 0;
  uint16_t fromPort = 0;

  h.SendToString("hi", to, peer.Port());
  EXPECT_EQ(h.RecvFromString(from, fromPort, 1000), "re:hi");
  EXPECT_EQ(LongToIPv4Text(from), "127.0.0.5");
  EXPECT_EQ(fromPort, peer.Port());

  h.SendToString("empty", to, peer.Port());
  char buf[8];
  EXPECT_EQ(h.RecvFrom(buf, sizeof buf, from, fromPort, 1000), 0);  // no error

  // At most 512 bytes are taken from a longer datagram.
  h.SendToString("long", to, peer.Port());
  EXPECT_EQ(h.RecvString(1000), std::string(512, 'L'));

  h.SendToString("quiet", to, peer.Port());
  ASSERT_TRUE(peer.WaitForDatagrams(4, 1000));
  from = 1;
  EXPECT_THROW(h.RecvFromString(from, fromPort, 100), EZRSocketSelectTimeout);
  EXPECT_EQ(from, 0u);
  EXPECT_TRUE(CloseOnExec(h.Handle()));
}

}  // namespace
