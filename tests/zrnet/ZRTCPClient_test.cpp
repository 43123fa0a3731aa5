// The TCP client component: activation, guards, binding, refused
// connections and string exchanges against loopback peers.
#include "zrnet/ZRTCPClient.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "tests/support/ExpectMessage.h"
#include "tests/support/LoopbackPeers.h"

using testsupport::RefusedTcpPort;
using testsupport::TcpPeerConnection;
using testsupport::TcpTestServer;

using testsupport::ExpectMessage;
using testsupport::Gbk;

namespace {

// Each session sends back every chunk it receives and ends when a receive yields nothing or a send
// fails, so a session outlives the exchange until the client closes.
TcpTestServer EchoServer(std::string addr = "127.0.0.1") {
  return TcpTestServer(
      [](TcpPeerConnection& c) {
        for (;;) {
          std::string s = c.ReceiveSome(-1);
          if (s.empty() || !c.Send(s)) return;
        }
      },
      std::move(addr));
}

// A fresh client starts inactive, with no handler, no bound endpoint and a 30000 receive time-out,
// and both SendString and RecvString reject the call with the must-be-active message.
TEST(TCPClient, DefaultsAndGuardsWhileInactive) {
  TZRTCPClient client;
  EXPECT_EQ(client.RecvTimeOut(), 30000u);
  EXPECT_EQ(client.BoundPort(), 0);
  EXPECT_EQ(client.BoundAddr(), "");
  EXPECT_FALSE(client.Active());
  EXPECT_EQ(client.Handler(), nullptr);
  const std::string mustBeActive = Gbk("必须激活才能执行");
  ExpectMessage([&] { client.SendString("x"); }, mustBeActive);
  ExpectMessage([&] { client.RecvString(); }, mustBeActive);
}

// Remote and bound settings throw while active and keep their old values; once SetActive(false)
// has run, the same setter that was refused succeeds.
TEST(TCPClient, SettingsRefusedWhileActiveAndKeptUnchanged) {
  TcpTestServer server = EchoServer();
  TZRTCPClient client;
  client.SetRemoteAddr(server.Addr());
  client.SetRemotePort(server.Port());
  client.SetActive(true);
  ASSERT_TRUE(client.Active());
  const std::string notWhileActive = Gbk("不能在激活时执行");
  ExpectMessage([&] { client.SetRemotePort(1); }, notWhileActive);
  ExpectMessage([&] { client.SetRemoteAddr("127.0.0.9"); }, notWhileActive);
  ExpectMessage([&] { client.SetBoundPort(1); }, notWhileActive);
  ExpectMessage([&] { client.SetBoundAddr("127.0.0.9"); }, notWhileActive);
  EXPECT_EQ(client.RemotePort(), server.Port());
  EXPECT_EQ(client.RemoteAddr(), server.Addr());
  EXPECT_EQ(client.BoundPort(), 0);
  EXPECT_EQ(client.BoundAddr(), "");
  client.SetRecvTimeOut(100);  // allowed at any time
  client.SetActive(false);
  EXPECT_FALSE(client.Active());
  client.SetRemotePort(1);
  EXPECT_EQ(client.RemotePort(), 1);
}

TEST(TCPClient, ExchangesStringsAndBindsTheLocalAddress) {
  TcpTestServer server = EchoServer("127.0.0.6");
  TZRTCPClient client;
  client.SetBoundAddr("127.0.0.7");
  client.Connect(server.Addr(), server.Port());
  ASSERT_TRUE(client.Active());
  ASSERT_NE(client.Handler(), nullptr);
  EXPECT_TRUE(client.Handler()->HandleAllocated());
  client.SendString("hello");
  EXPECT_EQ(client.RecvString(), "hello");
  client.Disconnect();
  EXPECT_FALSE(client.Active());
  // The echo session ends only after Disconnect, so waiting here makes PeerAddrs and Received
  // complete before they are compared.
  ASSERT_TRUE(server.WaitSessionsDone(1, 2000));
  EXPECT_EQ(server.PeerAddrs(), std::vector<std::string>{"127.0.0.7"});
  EXPECT_EQ(server.Received(), std::vector<std::string>{"hello"});
}

// The peer sends 6000 bytes at once, yet one RecvString returns between 1 and 4096 of them; the
// loop keeps receiving until the whole pattern has arrived.
TEST(TCPClient, RecvStringTakesOneReceiveOfAtMost4096Bytes) {
  const std::string big = testsupport::PatternBytes(6000, 2);
  TcpTestServer server([&](TcpPeerConnection& c) {
    c.Send(big);
    c.StaySilent();
  });
  TZRTCPClient client;
  client.SetRecvTimeOut(1000);
  client.Connect(server.Addr(), server.Port());
  std::string got = client.RecvString();
  ASSERT_GE(got.size(), 1u);
  ASSERT_LE(got.size(), 4096u);
  while (got.size() < big.size()) got += client.RecvString();
  EXPECT_EQ(got, big);
  // All data has been read and the peer stays silent, so with a 100 time-out the next receive
  // throws a select time-out instead of returning empty.
  client.SetRecvTimeOut(100);
  EXPECT_THROW(client.RecvString(), EZRSocketSelectTimeout);
}

// A refused Open throws "[Connect]" followed by the system text for ECONNREFUSED, and leaves no
// handler behind.
TEST(TCPClient, RefusedOpenLeavesTheClientInactiveAndCanBeRetried) {
  RefusedTcpPort refused;
  TZRTCPClient client;
  client.SetRemoteAddr(refused.Addr());
  client.SetRemotePort(refused.Port());
  try {
    client.Open();
    FAIL() << "connected to a refusing port";
  } catch (const EZRSocketEntity& e) {
    EXPECT_EQ(e.Message(), std::string("[Connect]") + std::strerror(ECONNREFUSED));
  }
  EXPECT_FALSE(client.Active());
  EXPECT_EQ(client.Handler(), nullptr);
  // Still inactive: the port may change, and a second Open can be tried.
  TcpTestServer server = EchoServer();
  client.SetRemotePort(server.Port());
  client.Open();
  EXPECT_TRUE(client.Active());
}

// The first receive still returns the data sent before the close; only the following receive
// reports the closed peer, by throwing rather than returning an empty string.
TEST(TCPClient, ClosedPeerIsSeenByTheNextReceive) {
  TcpTestServer server([](TcpPeerConnection& c) {
    c.Send("bye");
    c.Close();
  });
  TZRTCPClient client;
  client.SetRecvTimeOut(1000);
  client.Connect(server.Addr(), server.Port());
  EXPECT_EQ(client.RecvString(), "bye");
  EXPECT_THROW(client.RecvString(), EZRSocketClosed);
}

// The client goes out of scope while still active, so only its destructor can close the
// connection.
TEST(TCPClient, DestroyingAnActiveClientClosesTheConnection) {
  TcpTestServer server([](TcpPeerConnection& c) { c.StaySilent(); });
  {
    TZRTCPClient client;
    client.Connect(server.Addr(), server.Port());
    client.SendString("x");
  }
  // The silent peer's session ends only when the client has closed.
  EXPECT_TRUE(server.WaitSessionsDone(1, 2000));
}

}  // namespace
