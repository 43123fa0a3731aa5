// The UDP client component against loopback peers.
#include "zrnet/ZRUDP.h"

#include <gtest/gtest.h>


#include "tests/support/ExpectMessage.h"
#include "tests/support/LoopbackPeers.h"

using testsupport::UdpTestPeer;

using testsupport::ExpectMessage;
using testsupport::Gbk;

namespace {

// The defaults of a fresh component and the guards on its state: sending or receiving needs it
// active, and the bound address and port cannot change while it is active, though the receive
// time-out can.
TEST(UDPClient, DefaultsAndGuards) {
  TZRUDP udp;
  EXPECT_EQ(udp.RecvTimeOut(), 5000u);
  EXPECT_EQ(udp.BoundPort(), 0);
  EXPECT_FALSE(udp.Active());
  std::string data = "old", from = "old";
  uint16_t port = 7;
  ExpectMessage([&] { udp.SendTo("x", 1, "127.0.0.1", 9); }, Gbk("必须激活才能执行"));
  ExpectMessage([&] { udp.RecvFrom(data, from, port); }, Gbk("必须激活才能执行"));
  EXPECT_EQ(data, "");  // emptied before the check
  EXPECT_EQ(from, "");
  udp.SetActive(true);
  EXPECT_TRUE(udp.Active());
  ExpectMessage([&] { udp.SetBoundPort(1); }, Gbk("不能在激活时执行"));
  ExpectMessage([&] { udp.SetBoundAddr("127.0.0.1"); }, Gbk("不能在激活时执行"));
  EXPECT_EQ(udp.BoundPort(), 0);
  udp.SetRecvTimeOut(100);  // allowed while active
  udp.Close();
  EXPECT_FALSE(udp.Active());
}

TEST(UDPClient, ReceivesAnswersWithTheirSender) {
  // 47 bytes, the size of a probe answer.
  const std::string answer = testsupport::PatternBytes(47, 3);
  // The peer answers "probe" with the 47 bytes, "empty" with a datagram of no bytes, and stays
  // silent on anything else.
  UdpTestPeer peer([&](const std::string& d) -> std::optional<std::string> {
    if (d == "probe") return answer;
    if (d == "empty") return std::string();
    return std::nullopt;
  }, "127.0.0.8");
  TZRUDP udp;
  udp.SetBoundAddr("127.0.0.9");
  udp.SetRecvTimeOut(1000);
  udp.Open();
  std::string data, from;
  uint16_t fromPort = 0;

  udp.SendTo("probe", 5, peer.Addr(), peer.Port());
  udp.RecvFrom(data, from, fromPort);
  EXPECT_EQ(data, answer);
  EXPECT_EQ(from, "127.0.0.8");
  EXPECT_EQ(fromPort, peer.Port());

  udp.SendTo("empty", 5, peer.Addr(), peer.Port());
  // A non-empty value first, so the check below proves an empty datagram replaces it rather than
  // leaving it as it was.
  data = "x";
  udp.RecvFrom(data, from, fromPort);  // no error
  EXPECT_EQ(data, "");
  EXPECT_EQ(from, "127.0.0.8");

  ASSERT_TRUE(peer.WaitForDatagrams(2, 1000));
  EXPECT_EQ(peer.Senders(), (std::vector<std::string>{"127.0.0.9", "127.0.0.9"}));
}

// With no answer, RecvFrom gives up after RecvTimeOut (100 ms) with the select time-out, and the
// datagram still reaches the peer.
TEST(UDPClient, NoAnswerTimesOut) {
  UdpTestPeer peer([](const std::string&) { return std::nullopt; });
  TZRUDP udp;
  udp.SetRecvTimeOut(100);
  udp.Open();
  // The length 3 is given because the literal holds a zero byte; a length taken up to the first
  // zero would be 2.
  udp.SendTo("\x3E\x38\x00", 3, peer.Addr(), peer.Port());
  std::string data, from;
  uint16_t fromPort = 0;
  try {
    udp.RecvFrom(data, from, fromPort);
    FAIL() << "no time-out";
  } catch (const EZRSocketSelectTimeout& e) {
    EXPECT_EQ(e.Message(), Gbk("Select时等待超时"));
  }
  ASSERT_TRUE(peer.WaitForDatagrams(1, 1000));
  EXPECT_EQ(peer.Received()[0], std::string("\x3E\x38\x00", 3));
}

}  // namespace
