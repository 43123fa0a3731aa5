/*
 * Finds the telephone numbers of a text, orders them, composes the number the dialer gets and
 * turns dialer state codes into status texts. ExtractPhoneNumbers cuts the text into runs of
 * number characters, keeps each acceptable run once, takes the area code from the first one kept
 * and puts mobile numbers first by IsMobileNumber. ComposeDialNumber builds the dialled form of
 * one listed number. No state is kept between calls.
 */
#include "services/uCall.h"

#include <algorithm>
#include <unordered_set>

#include "zrbase/ZRSysUtils.h"

namespace {

constexpr size_t kMinNumberLength = 5;

bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '#';
}

// "12-34#5" is refused for its "#", "-12345" for its leading dash, and any run shorter than five
// characters is dropped.
bool Acceptable(std::string_view c) {
  return c.size() >= kMinNumberLength && c.find('#') == std::string_view::npos && c.front() != '-' &&
         c.back() != '-';
}

}  // namespace

TPhoneNumbers ExtractPhoneNumbers(std::string_view text) {
  TPhoneNumbers result;
  // A set beside the list: a hostile text with many numbers must not cost
  // a quadratic search.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> taken;
  // start is the first byte of the current run. Each other byte, and the end of the text at i ==
  // size, closes the run from start to i, so two separators in a row give an empty run, which is
  // skipped.
  size_t start = 0;
  // Multi-byte UTF-8 sequences hold no ASCII bytes, so a byte walk sees the
  // same candidates as a walk over characters.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && IsNumberChar(text[i])) continue;
    const std::string_view candidate = text.substr(start, i - start);
    start = i + 1;
    if (candidate.empty() || !Acceptable(candidate)) continue;
    if (seen.insert(candidate).second) taken.push_back(candidate);
  }
  if (!taken.empty()) {
    const std::string_view first = taken.front();
    const size_t dash = first.find('-');
    // The dash at the fourth or fifth character: "010-" or "0755-".
    if (first.front() == '0' && (dash == 3 || dash == 4))
      result.AreaCode = std::string(first.substr(0, dash));
  }
  // Mobile numbers sort first; within each group the order is byte comparison of the texts.
  std::stable_sort(taken.begin(), taken.end(), [](std::string_view a, std::string_view b) {
    const bool ma = IsMobileNumber(a), mb = IsMobileNumber(b);
    if (ma != mb) return ma;
    return a < b;
  });
  result.Numbers.assign(taken.begin(), taken.end());
  return result;
}

bool IsMobileNumber(std::string_view number) {
  return number.size() == 11 && number[0] == '1' &&
         (number[1] == '3' || number[1] == '5' || number[1] == '8');
}

bool NeedsAreaCode(std::string_view number) {
  return number.size() < 9 && !number.empty() && number[0] != '0' && number[0] != '1';
}

std::string ComposeDialNumber(std::string_view listed, bool useArea, std::string_view area, bool useIp,
                              std::string_view ipPrefix) {
  std::string number;
  number.reserve(listed.size());
  for (char c : listed)
    if (c != '-') number += c;
  if (useArea) number.insert(0, Trim(area, kSpaceAndControls));
  // Inserted after the area code, the prefix ends up first: "17951" + "0755" + "12345678".
  if (useIp) number.insert(0, Trim(ipPrefix, kSpaceAndControls));
  return number;
}

std::string_view CallStateText(int32_t state) {
  switch (state) {
    case csNotConnected:
      return "未拨通";
    case csDialing:
      return "正在拨号";
    case csConnected:
      return "已拨通";
    case csAnswered:
      return "对方接听";
    case csEnded:
      return "通话结束";
    case csBadNumber:
      return "无效的电话号码格式";
    default:
      return {};
  }
}

bool CallStateDialsNext(int32_t state) {
  return state == csNotConnected || state == csBadNumber;
}
