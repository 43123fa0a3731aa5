#include "zrbase/ZRTick.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

TEST(Tick, CountsMillisecondsAcrossTheWrap) {
  // Start just below the 32-bit wrap: intervals stay right across it.
  setenv("WMQPT_TICK_OFFSET", "-30", 1);
  uint32_t t0 = GetTickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  uint32_t t1 = GetTickCount();
  uint32_t d = TickDiff(t1, t0);
  EXPECT_GE(d, 55u);
  EXPECT_LT(d, 5000u);
  EXPECT_EQ(TickDiff(5, 0xFFFFFFF0u), 21u);
}
