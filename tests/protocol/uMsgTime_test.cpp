// The packed publication time: its fields at the bit edges, golden values,
// and the local time of a moment.
#include "protocol/uMsgTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

TEST(PackedTime, DecodesEveryFieldAtItsEdges) {
  const struct {
    uint32_t packed;
    TPackedTime fields;
  } cases[] = {
      // 2024-05-17 13:45:58, written out bit by bit.
      {(44u << 25) | (5u << 21) | (17u << 16) | (13u << 11) | (45u << 5) | 29u, {2024, 5, 17, 13, 45, 58}},
      {0x00210000u, {1980, 1, 1, 0, 0, 0}},       // the first moment that can be packed
      {0u, {1980, 0, 0, 0, 0, 0}},                // no date at all: month and day 0
      {0xFFFFFFFFu, {2107, 15, 31, 31, 63, 62}},  // every bit set: fields beyond their ranges
      {0x0000FFFFu, {1980, 0, 0, 31, 63, 62}},    // the time word alone
      {0xFFFF0000u, {2107, 15, 31, 0, 0, 0}},     // the date word alone
  };
  for (const auto& c : cases) {
    const TPackedTime t = TPackedTime::Decode(c.packed);
    EXPECT_EQ(t, c.fields) << std::hex << c.packed << ": " << t.Year << "-" << t.Month << "-" << t.Day << " "
                           << t.Hour << ":" << t.Minute << ":" << t.Second;
    EXPECT_EQ(t.Encode(), c.packed) << std::hex << c.packed;
  }
}

TEST(PackedTime, EncodingKeepsEachFieldToItsWidth) {
  TPackedTime t{2024, 12, 31, 23, 59, 59};
  EXPECT_EQ(TPackedTime::Decode(t.Encode()), (TPackedTime{2024, 12, 31, 23, 59, 58}));  // two-second steps
  t.Minute = 64;  // one past the field: wraps to 0, the hour untouched
  EXPECT_EQ(TPackedTime::Decode(t.Encode()).Minute, 0u);
  EXPECT_EQ(TPackedTime::Decode(t.Encode()).Hour, 23u);
}

// The moment's local time in the zone TZ names, for the test's length.
class PackedLocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    had_ = std::getenv("TZ") != nullptr;
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST_F(PackedLocalTime, PacksTheLocalTimeOfAMoment) {
  const int64_t moment = 1715953558123;  // 2024-05-17 13:45:58.123 UTC
  Zone("UTC");
  EXPECT_EQ(TPackedTime::Decode(TPackedTime::OfUnixMs(moment)), (TPackedTime{2024, 5, 17, 13, 45, 58}));
  Zone("CST-8");  // eight hours east: the next day begins earlier
  EXPECT_EQ(TPackedTime::Decode(TPackedTime::OfUnixMs(moment)), (TPackedTime{2024, 5, 17, 21, 45, 58}));
  EXPECT_EQ(TPackedTime::Decode(TPackedTime::OfUnixMs(moment + 3 * 3600000)),
            (TPackedTime{2024, 5, 18, 0, 45, 58}));
  Zone("UTC");
  // Before 1980 the earliest packed moment stands in.
  EXPECT_EQ(TPackedTime::OfUnixMs(0), 0x00210000u);
  EXPECT_EQ(TPackedTime::OfUnixMs(315532799000), 0x00210000u);  // 1979-12-31 23:59:59
  EXPECT_EQ(TPackedTime::Decode(TPackedTime::OfUnixMs(315532800000)), (TPackedTime{1980, 1, 1, 0, 0, 0}));
}

}  // namespace
