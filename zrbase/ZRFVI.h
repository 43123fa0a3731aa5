// The version information of an executable: the version record that the
// build writes into every program's ELF section ".wmqpt.version" (see
// cmake/WmqptVersion.cmake for its layout).
//
// Reading never raises: a file that is missing, not ELF, truncated, malformed
// or without the section gives version 0.0.0.0 and empty texts. Nothing is
// read outside the file, and no more than the (small) record is held in
// memory, whatever the file's headers claim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zrbase/ZRClasses.h"

struct TZRDate {
  int Year = 0;
  int Month = 0;  // 1..12
  int Day = 0;    // 1..31
  bool operator==(const TZRDate&) const = default;
};

// The date of a day number counted from day 0 = 1899-12-30.
TZRDate DayNumberToDate(int32_t dayNumber);

class TZRFileVerInfo {
 public:
  // Day number of build 0: 2000-05-01.
  static constexpr int32_t kBuildDayBase = 36647;

  // All numbers 0, all texts empty.
  TZRFileVerInfo() = default;
  // Reads the version record of the file (a UTF-8 path).
  explicit TZRFileVerInfo(const std::string& fileName);
  // Reads the version record of an executable image in a seekable stream,
  // from its position 0 to its size.
  static TZRFileVerInfo FromStream(TStream& image);
  // Reads the version record of an executable image held in memory.
  static TZRFileVerInfo FromImage(const void* data, size_t size);

  uint16_t Major = 0;
  uint16_t Minor = 0;
  uint16_t Release = 0;
  uint16_t Build = 0;
  std::u16string CompanyName;
  std::u16string ProductName;
  std::u16string ProductVersion;
  std::u16string FileVersion;
  std::u16string FileDescription;
  std::u16string InternalName;
  std::u16string OriginalFilename;
  std::u16string LegalCopyright;
  std::u16string LegalTrademarks;
  std::u16string Comments;

  // The build date as a day number (day 0 = 1899-12-30): each build is a day.
  int32_t BuildDate() const { return kBuildDayBase + Build; }
  TZRDate BuildDateYMD() const { return DayNumberToDate(BuildDate()); }
};
