// The socket layer's pure parts: address texts, list formats, the resolver
// and route files, exception texts and the current-entity switch.
#include "zrnet/ZRSocketHandler.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/ExpectMessage.h"
#include "tests/support/RecordingSocketEntity.h"

using testsupport::Gbk;

namespace {

TEST(IPv4Text, IsIPv4TextChecksDigitsDotsAndGroups) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"1.2.3.4", true},        {"999.1.1.1", true},   {"0.0.0.0", true},     {"255.255.255.255", true},
      {"0001.2.3.4", true},     {"1.2.3", false},      {"1.2.3.4.", false},   {"1..3.4", false},
      {".1.2.3", false},        {"1.2.3.", false},     {"1.2.3.4.5", false},  {"1.2.3. 4", false},
      {" 1.2.3.4", false},      {"1.2.3.4 ", false},   {"a.b.c.d", false},    {"", false},
      {"...", false},           {"1.2.3.-4", false},   {"host.name.example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsIPv4Text(c.text), c.ok) << c.text;
}

TEST(IPv4Text, TextToLongScansFromTheEndAndStopsAtWhatDoesNotFit) {
  struct Case {
    const char* text;
    uint32_t value;
  } cases[] = {
      {"192.168.1.2", 0xC0A80102u},
      {"10.0.0.1", 0x0A000001u},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"0.0.0.0", 0u},
      {"999.1.1.1", 0xE7010101u},   // 999 mod 256 = 0xE7
      {"256.1.1.1", 0x00010101u},   // 256 mod 256
      {"1.2.3", 0x00010203u},       // three groups fill the low bytes
      {"7", 0x00000007u},
      {"1.2.3.4.5", 0x02030405u},   // a fifth group ends the scan
      {"1.2.3.1234", 0x000000EAu},  // a fourth digit in a group ends the scan: 234
      {"abc.1.2.3", 0x00010203u},   // a letter ends the scan
      {"1.2.3.4 ", 0u},             // ... even the last character
      {"", 0u},
  };
  for (const auto& c : cases) EXPECT_EQ(IPv4TextToLong(c.text), c.value) << c.text;
}

TEST(IPv4Text, LongToTextAndSwapLong) {
  EXPECT_EQ(LongToIPv4Text(0x0A000001u), "10.0.0.1");
  EXPECT_EQ(LongToIPv4Text(0xC0A80102u), "192.168.1.2");
  EXPECT_EQ(LongToIPv4Text(0u), "0.0.0.0");
  EXPECT_EQ(LongToIPv4Text(0xFFFFFFFFu), "255.255.255.255");
  EXPECT_EQ(LongToIPv4Text(0xFFFFFFFFu).size(), 15u);
  for (uint32_t v : {0u, 1u, 0x7F000001u, 0xC0A80102u, 0xFFFFFFFFu}) {
    EXPECT_EQ(IPv4TextToLong(LongToIPv4Text(v)), v);
  }
  EXPECT_EQ(SwapLong(0x01020304u), 0x04030201u);
  EXPECT_EQ(SwapLong(SwapLong(0xC0A80102u)), 0xC0A80102u);
}

TEST(AddressList, JoinsAllOrOnlyTheFirstWithoutBlanksOrTrailingComma) {
  const uint32_t three[] = {0x0A000001u, 0x0A000002u, 0xC0A80001u};
  EXPECT_EQ(JoinIPv4List(three, 3, true), "10.0.0.1,10.0.0.2,192.168.0.1");
  EXPECT_EQ(JoinIPv4List(three, 3, false), "10.0.0.1");
  EXPECT_EQ(JoinIPv4List(three, 1, true), "10.0.0.1");
  EXPECT_EQ(JoinIPv4List(nullptr, 0, true), "");
  EXPECT_EQ(JoinIPv4List(nullptr, 0, false), "");
}

TEST(AddressList, ResolveHostOfAddressTextAndOfAMissingName) {
  EXPECT_EQ(ResolveHost("127.0.0.1", true), "127.0.0.1");
  EXPECT_EQ(ResolveHost("127.0.0.9", false), "127.0.0.9");
  EXPECT_EQ(ResolveHost("", true), "");
  // Not a valid host name: refused without a DNS query.
  EXPECT_EQ(ResolveHost("no such host..", true), "");
}

TEST(NetworkSettings, ResolverConfigurationGivesTheIPv4Nameservers) {
  EXPECT_EQ(ParseResolvConf("# generated\n"
                            "nameserver 10.255.255.53\n"
                            "search example.com\n"
                            "nameserver\t192.168.1.1   \r\n"
                            ";nameserver 1.1.1.1\n"
                            "nameserver fe80::1\n"
                            "nameserver 999.1.1.1\n"
                            "options ndots:1\n"
                            "  nameserver 8.8.8.8"),
            "10.255.255.53,192.168.1.1,8.8.8.8");
  EXPECT_EQ(ParseResolvConf(""), "");
  EXPECT_EQ(ParseResolvConf("nameserver\n"), "");
}

TEST(NetworkSettings, RouteTableGivesTheGatewaysOfDefaultRoutes) {
  // Addresses are printed as the machine word holding them in network order.
  const char* table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
      "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "tun0\t00000000\t0100000A\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"   // no gateway flag
      "eth1\t00000000\tzz\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"          // malformed
      "short\n";
  uint32_t probe = 1;
  bool littleEndian = *reinterpret_cast<const uint8_t*>(&probe) == 1;
  if (littleEndian) {
    EXPECT_EQ(ParseRouteTable(table), "192.0.2.1,192.168.1.1");
  }
  EXPECT_EQ(ParseRouteTable(""), "");
  EXPECT_EQ(ParseRouteTable("Iface\tDestination\tGateway\tFlags\n"), "");
}

TEST(NetworkSettings, FilesAreReadFromTheGivenPathsAndAbsenceGivesEmptyLists) {
  auto dir = std::filesystem::temp_directory_path() / ("zrnet_settings_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.53\nnameserver 10.0.0.2\n";
  std::ofstream(dir / "route") << "Iface\tDestination\tGateway\tFlags\n"
                                  "eth0\t00000000\t0100007F\t0003\n";
  EXPECT_EQ(GetDNSServers((dir / "resolv.conf").string()), "127.0.0.53,10.0.0.2");
  uint32_t probe = 1;
  if (*reinterpret_cast<const uint8_t*>(&probe) == 1) {
    EXPECT_EQ(GetGateways((dir / "route").string()), "127.0.0.1");
  }
  EXPECT_EQ(GetDNSServers((dir / "missing").string()), "");
  EXPECT_EQ(GetGateways((dir / "missing").string()), "");
  std::filesystem::remove_all(dir);
}

TEST(SocketExceptions, FixedTextsAndSilentClasses) {
  EZRSocketClosed closed;
  EZRSocketSelectTimeout timeout;
  EXPECT_EQ(closed.Message(), Gbk("Recv时对方关闭连接"));
  EXPECT_EQ(timeout.Message(), Gbk("Select时等待超时"));
  for (const Exception* e : {static_cast<const Exception*>(&closed), static_cast<const Exception*>(&timeout)}) {
    EXPECT_TRUE(e->Silent());
    EXPECT_NE(dynamic_cast<const EZRSocketSlient*>(e), nullptr);
    EXPECT_NE(dynamic_cast<const EAbort*>(e), nullptr);
  }
  EZRSocketEntity entity("Connect", ECONNREFUSED);
  EXPECT_FALSE(entity.Silent());
  EXPECT_EQ(entity.ErrorCode(), ECONNREFUSED);
  EXPECT_EQ(entity.Message(), std::string("[Connect]") + std::strerror(ECONNREFUSED));
}

TEST(SocketExceptions, EntityErrorReadsTheCodeOfTheFailedCall) {
  errno = ETIMEDOUT;
  EZRSocketEntity e("Recv");
  EXPECT_EQ(e.ErrorCode(), ETIMEDOUT);
  EXPECT_EQ(e.Message(), std::string("[Recv]") + std::strerror(ETIMEDOUT));
  // No trailing blanks or control characters; an unknown code still has a text.
  std::string unknown = SysErrorMessage(987654);
  EXPECT_FALSE(unknown.empty());
  EXPECT_GT(static_cast<unsigned char>(unknown.back()), ' ');
}

TEST(SocketEntity, HandlersNeedACurrentEntity) {
  ASSERT_NE(CurrentSocketEntity(), nullptr);
  {
    testsupport::ScopedSocketEntity none(nullptr);
    EXPECT_EQ(CurrentSocketEntity(), nullptr);
    try {
      TZRTCPClientHandler h;
      FAIL() << "created without an entity";
    } catch (const EZRSocketNormal& e) {
      EXPECT_EQ(e.Message(), Gbk("Create时Socket实体未初始化"));
    }
    EXPECT_THROW(ResolveHost("127.0.0.1", true), EZRSocketNormal);
  }
  EXPECT_NE(CurrentSocketEntity(), nullptr);
  TZRUDPIOHandler h;
  EXPECT_FALSE(h.HandleAllocated());
  EXPECT_EQ(h.Handle(), kInvalidSocket);
  EXPECT_EQ(h.SocketType(), 2);
  EXPECT_EQ(h.Protocol(), 17);
  EXPECT_TRUE(h.CloseHandle());  // nothing held: true
}

TEST(SocketEntity, FailedSystemCallsRaiseWithTheOperationName) {
  testsupport::RecordingSocketEntity rec;
  testsupport::ScopedSocketEntity use(&rec);
  using Op = testsupport::RecordingSocketEntity::Op;
  {
    rec.FailWith(Op::CreateSocket, EMFILE);
    TZRTCPClientHandler h;
    try {
      h.CreateHandle();
      FAIL();
    } catch (const EZRSocketEntity& e) {
      EXPECT_EQ(e.Message(), std::string("[CreateHandle]") + std::strerror(EMFILE));
      EXPECT_EQ(e.ErrorCode(), EMFILE);
    }
    EXPECT_FALSE(h.HandleAllocated());
    rec.Heal();
  }
  {
    // A failed close keeps the handle; a later close releases it.
    TZRUDPIOHandler h;
    h.CreateHandle();
    rec.FailWith(Op::CloseSocket, EIO);
    EXPECT_FALSE(h.CloseHandle());
    EXPECT_TRUE(h.HandleAllocated());
    rec.Heal();
    EXPECT_TRUE(h.CloseHandle());
    EXPECT_FALSE(h.HandleAllocated());
  }
  {
    TZRUDPIOHandler h;
    h.CreateHandle();
    rec.FailWith(Op::SelectRead, EBADF);
    try {
      h.WaitForData(0);
      FAIL();
    } catch (const EZRSocketEntity& e) {
      EXPECT_EQ(e.Message(), std::string("[Select]") + std::strerror(EBADF));
    }
    rec.Heal();
    EXPECT_THROW(h.WaitForData(0), EZRSocketSelectTimeout);
    h.WaitForData(-1);  // returns at once
  }
  {
    // The kernel refuses an address that is not local: a real failure.
    TZRUDPIOHandler h;
    h.CreateHandle();
    try {
      h.Bind("192.0.2.77", 0);
      FAIL();
    } catch (const EZRSocketEntity& e) {
      EXPECT_EQ(e.ErrorCode(), EADDRNOTAVAIL);
      EXPECT_EQ(e.Message(), std::string("[Bind]") + std::strerror(EADDRNOTAVAIL));
    }
  }
}

}  // namespace
