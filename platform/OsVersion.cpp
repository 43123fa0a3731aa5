/*
 * Reads the kernel release text from uname and cuts its leading dotted numbers into Major, Minor
 * and Build, with Platform set to the Linux code.
 */
#include "platform/OsVersion.h"

#include <sys/utsname.h>

#include <charconv>

TOsVersion ParseKernelRelease(std::string_view release) {
  TOsVersion v;
  v.Platform = TOsVersion::kLinuxPlatform;
  int32_t* parts[] = {&v.Major, &v.Minor, &v.Build};
  size_t pos = 0;
  for (int32_t* part : parts) {
    size_t end = pos;
    while (end < release.size() && release[end] >= '0' && release[end] <= '9') ++end;
    // A part that starts with no digit ends the reading, so "6.x" gives Major 6 and leaves Minor
    // and Build 0.
    if (end == pos) break;
    int32_t n = 0;
    if (std::from_chars(release.data() + pos, release.data() + end, n).ec == std::errc()) *part = n;
    if (end >= release.size() || release[end] != '.') break;
    pos = end + 1;
  }
  return v;
}

TOsVersion ReadOsVersion() {
  utsname u{};
  if (uname(&u) != 0) return {};
  return ParseKernelRelease(u.release);
}
