/*
 * Converts between the packed 32-bit date-time and its six fields, and packs a Unix moment as
 * local time. Decode and Encode use the same bit layout. OfUnixMs fills a TPackedTime and hands it
 * to Encode.
 */
#include "protocol/uMsgTime.h"

#include <ctime>

TPackedTime TPackedTime::Decode(uint32_t packed) {
  const unsigned date = packed >> 16, time = packed & 0xFFFF;
  TPackedTime t;
  t.Year = 1980 + (date >> 9);
  t.Month = (date >> 5) & 0x0F;
  t.Day = date & 0x1F;
  t.Hour = time >> 11;
  t.Minute = (time >> 5) & 0x3F;
  t.Second = (time & 0x1F) * 2;
  return t;
}

uint32_t TPackedTime::Encode() const {
  // Year 1980 packs as 0. For 2024-03-05 10:30:45, year 44 goes into bits 25-31, and second 45 is
  // stored as 22, which Decode reads back as 44.
  return ((static_cast<uint32_t>(Year - 1980) & 0x7F) << 25) | ((Month & 0x0F) << 21) | ((Day & 0x1F) << 16) |
         ((Hour & 0x1F) << 11) | ((Minute & 0x3F) << 5) | ((Second / 2) & 0x1F);
}

uint32_t TPackedTime::OfUnixMs(int64_t unixMs) {
  const time_t seconds = static_cast<time_t>(unixMs / 1000);
  struct tm local {};
  localtime_r(&seconds, &local);
  TPackedTime t;  // 1980-01-01 00:00:00
  // tm_year counts from 1900, so 80 is 1980; an earlier moment keeps the defaults of t.
  if (local.tm_year >= 80) {
    t.Year = static_cast<unsigned>(local.tm_year) + 1900;
    t.Month = static_cast<unsigned>(local.tm_mon) + 1;
    t.Day = static_cast<unsigned>(local.tm_mday);
    t.Hour = static_cast<unsigned>(local.tm_hour);
    t.Minute = static_cast<unsigned>(local.tm_min);
    t.Second = static_cast<unsigned>(local.tm_sec);
  }
  return t.Encode();
}
