// The publication time of a board message (TMsgItem::PubTime): the MS-DOS
// packed local date and time, two-second resolution. The high word is the
// date (bits 0-4 the day, 5-8 the month, 9-15 the years since 1980), the
// low word the time (bits 0-4 the seconds / 2, 5-10 the minute, 11-15 the
// hour). The exchange packs it; the board, the message view and the CLI
// show its fields.
#pragma once

#include <cstdint>

struct TPackedTime {
  unsigned Year = 1980;  // 1980..2107
  unsigned Month = 1;    // 1..12 when valid (the field holds 0..15)
  unsigned Day = 1;      // 1..31 when valid (0..31)
  unsigned Hour = 0;     // 0..23 when valid (0..31)
  unsigned Minute = 0;   // 0..59 when valid (0..63)
  unsigned Second = 0;   // even, 0..58 when valid (0..62)

  // The fields of a packed value as they stand: a value from a peer may
  // hold a month 0 or an hour 31, which the caller shows or refuses.
  static TPackedTime Decode(uint32_t packed);
  // The packed value of the fields (each cut to its width; an odd second
  // goes down to the even one).
  uint32_t Encode() const;
  // The packed local time of a moment (milliseconds since 1970-01-01 UTC);
  // a moment before 1980 packs as 1980-01-01 00:00:00.
  static uint32_t OfUnixMs(int64_t unixMs);

  bool operator==(const TPackedTime&) const = default;
};
