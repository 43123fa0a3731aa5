// The message-server client on the real tick counter, started just below its
// 32-bit wrap (WMQPT_TICK_OFFSET): a server's exclusion and the next rebuild
// of the candidate list fall due on time although the counter wraps between
// the failure and the retry. A program of its own, because the counter reads
// the offset once per process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "zrbase/ZRTick.h"
#include "tests/support/LoopbackPeers.h"
#include "tests/support/MSTestFarm.h"
#include "zrnet/ZRTCPMSClient.h"

using testsupport::MSTestFarm;
using testsupport::TcpPeerConnection;

namespace {

constexpr uint32_t kBeforeWrap = 300;  // ms between the start and the wrap
constexpr uint32_t kInterval = 600;    // CEARUI and DNSCT

// Makes GetTickCount() start kBeforeWrap ms below the wrap; must run before
// its first call in this process.
void StartCounterNearWrap() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint32_t now = static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                       static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
  uint32_t offset = 0u - kBeforeWrap - now;
  setenv("WMQPT_TICK_OFFSET", std::to_string(offset).c_str(), 1);
}

class Client : public TZRCustomTCPMSSyncClient {
 public:
  ~Client() override { Close(); }
};

void Serve(TcpPeerConnection& c) { c.StaySilent(); }

TEST(MSClientWrap, ExclusionExpiresAcrossTheWrapOfTheRealCounter) {
  StartCounterNearWrap();
  const uint32_t start = GetTickCount();
  ASSERT_GT(start, 0xFFFFFFFFu - 2 * kBeforeWrap);

  MSTestFarm farm({{"127.0.0.41", nullptr, nullptr}, {"127.0.0.42", Serve, nullptr}});
  Client c;
  c.SetAddonAddresses(farm.AddrList());
  c.SetPort(farm.Port());
  c.SetCEARUI(kInterval);
  c.SetDNSCT(kInterval);
  c.Open();
  bool isNew = false;
  c.EnsureConnected(isNew);
  EXPECT_EQ(c.Handler()->Current(), farm.Addr(1));
  ASSERT_EQ(c.Handler()->Failed().size(), 1u);
  const uint32_t failedAt = c.Handler()->Failed()[0].Tick;

  // The first server comes back to life; after the wrap, it stays behind
  // the second until CEARUI has passed since its failure.
  farm.Serve(0, Serve);
  while (GetTickCount() >= failedAt) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  c.Handler()->Disconnect();
  c.EnsureConnected(isNew);
  if (TickDiff(GetTickCount(), failedAt) < kInterval) {
    EXPECT_EQ(c.Handler()->Current(), farm.Addr(1));
  }

  while (TickDiff(GetTickCount(), failedAt) < kInterval ||
         TickDiff(GetTickCount(), c.Handler()->LastResolve()) < kInterval) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  c.Handler()->Disconnect();
  c.EnsureConnected(isNew);
  EXPECT_TRUE(isNew);
  EXPECT_EQ(c.Handler()->Current(), farm.Addr(0));
  EXPECT_TRUE(c.Handler()->Failed().empty());
  EXPECT_LT(GetTickCount(), start);  // the counter did wrap
}

}  // namespace
