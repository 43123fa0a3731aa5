// The plain half of a phone call to an offer's publisher: the telephone
// numbers of a telephone text, their order, the prefixes put in front of a
// number and the texts of the dialer's state reports. The call window
// (services/ui/uCallForm.h) shows them; the dialer link (platform/DialerLink.h)
// carries the composed number to the companion dialer.
//
// Texts are UTF-8 (telephone texts are converted from GBK before they get
// here, as they are shown). Only the ASCII characters "0"-"9", "-" and "#"
// make up a number; a full-width digit or any other character ends one.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The numbers of a telephone text and the area code its first number gives.
struct TPhoneNumbers {
  // Mobile numbers first, then the others; each group in plain text order.
  std::vector<std::string> Numbers;
  // The area code of the first number taken (in text order) when it is
  // written as an area code and a local number ("0755-12345678" gives
  // "0755"); empty otherwise.
  std::string AreaCode;
};

// Walks Text keeping a candidate: "0"-"9", "-" and "#" are appended, any
// other character (and the end of the text) ends it. An ended candidate is
// taken when it has at least five characters, holds no "#", neither begins
// nor ends with "-" and was not taken before (exact text).
TPhoneNumbers ExtractPhoneNumbers(std::string_view text);

// Exactly 11 characters, the first "1" and the second "3", "5" or "8".
bool IsMobileNumber(std::string_view number);

// Whether a listed number is a local number that needs the area code in
// front: shorter than 9 characters and beginning with neither "0" nor "1".
bool NeedsAreaCode(std::string_view number);

// The number the dialer gets for a listed number: every "-" removed, the
// trimmed area code in front when UseArea, and the trimmed IP-call prefix in
// front of that when UseIp (17951 + 0755 + 12345678). Trimming drops
// characters of code 32 and below at both ends.
std::string ComposeDialNumber(std::string_view listed, bool useArea, std::string_view area, bool useIp,
                              std::string_view ipPrefix);

// The dialer's state codes.
enum : int32_t {
  csNotConnected = 0,  // "未拨通": the next number is dialled
  csDialing = 1,
  csConnected = 2,
  csAnswered = 3,
  csEnded = 4,
  csBadNumber = 255,  // "无效的电话号码格式": the next number is dialled
};

// The status text of a state code; empty for a code the window ignores.
std::string_view CallStateText(int32_t state);
// Whether a state report moves on to the next number of the list.
bool CallStateDialsNext(int32_t state);

// Status texts of the call window.
inline constexpr std::string_view kDialingText = "正在拨打";  // followed by the number
// No dialer took the number (none running, or none answered in time).
inline constexpr std::string_view kNoDialerText = "没有拨号程序应答，未能拨打";
// The composed number is longer than the dialer takes.
inline constexpr std::string_view kNumberTooLongText = "号码超过31位，未拨打";
// The dialer ended its connection while a call was under way.
inline constexpr std::string_view kDialerGoneText = "拨号程序已断开";
