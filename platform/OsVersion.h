// The operating system's version numbers, for the usage report.
#pragma once

#include <cstdint>
#include <string_view>

struct TOsVersion {
  // Our own identifier of the system family in the report's platform field:
  // Linux. (The handheld's own system reported its platform code there.)
  static constexpr int32_t kLinuxPlatform = 0x4C;

  int32_t Platform = 0;
  int32_t Major = 0;
  int32_t Minor = 0;
  int32_t Build = 0;
};

// The first three numbers of a kernel release text ("6.1.0-13-amd64" gives
// 6, 1, 0; "5.15" gives 5, 15, 0); reading stops at the first character that
// is neither a digit nor a dot. Numbers beyond 32 bits read as 0.
TOsVersion ParseKernelRelease(std::string_view release);

// The running kernel's numbers (uname) with Platform kLinuxPlatform; every
// field 0 when the system does not tell.
TOsVersion ReadOsVersion();
