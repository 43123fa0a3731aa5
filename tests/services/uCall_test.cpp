// The numbers of telephone texts, their order, the area code they give, the
// local-number check and the composed dial number.
#include "services/uCall.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One table row: the text scanned, the numbers expected in the order the list gives them, and the
// area code expected from that text.
struct ExtractCase {
  const char* name;
  std::string text;
  std::vector<std::string> numbers;  // in list order
  std::string area;
};

// Joins n copies of s; the "only separators" row uses it to build 10,000 characters that hold no
// digit at all.
std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Each row checks both the number list and the area code at once; longDigits, 5000 sevens, checks
// that one long run of digits stays a single number.
TEST(ExtractPhoneNumbers, Table) {
  const std::string longDigits(5000, '7');
  const std::vector<ExtractCase> cases = {
      {"mobile before fixed, area from the first number",
       "0755-12345678 13912345678",
       {"13912345678", "0755-12345678"},
       "0755"},
      {"three-digit area code", "电话010-88889999", {"010-88889999"}, "010"},
      {"area code only from the first number in text order",
       "13812345678，0571-8888888",
       {"13812345678", "0571-8888888"},
       ""},
      {"dash at the sixth character is no area code", "07551-2345678", {"07551-2345678"}, ""},
      {"first number not beginning with 0", "8234-5678", {"8234-5678"}, ""},
      {"only a local number", "82345678", {"82345678"}, ""},
      {"extension with # is dropped", "0755-1234567#123 13512345678", {"13512345678"}, ""},
      {"four digits are too short", "1234 56789", {"56789"}, ""},
      {"a dash at either end drops the candidate", "-12345 12345- 123-45", {"123-45"}, ""},
      {"repeats are listed once", "13912345678 13912345678,13912345678", {"13912345678"}, ""},
      {"second digit 2 is not mobile, sorts with the others",
       "12912345678 05551234567 13012345678",
       {"13012345678", "05551234567", "12912345678"},
       ""},
      {"mobiles among themselves in text order of comparison",
       "18912345678 13512345678 15812345678",
       {"13512345678", "15812345678", "18912345678"},
       ""},
      {"no number", "请来电咨询", {}, ""},
      {"empty text", "", {}, ""},
      {"only separators", Repeat("- # -", 2000), {}, ""},
      {"full-width digits end a candidate", "１３９12345６７８ 0２０-1234567", {"12345"}, ""},
      {"full-width digits alone are no number", "１３９１２３４５６７８", {}, ""},
      {"a very long run of digits is one number", longDigits, {longDigits}, ""},
      {"text ends inside a number", "联系人张先生13712345678", {"13712345678"}, ""},
  };
  // SCOPED_TRACE puts the row's name on any failure inside this loop, so a failing case can be
  // found without counting rows.
  for (const ExtractCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TPhoneNumbers got = ExtractPhoneNumbers(c.text);
    EXPECT_EQ(got.Numbers, c.numbers);
    EXPECT_EQ(got.AreaCode, c.area);
  }
}

TEST(ExtractPhoneNumbers, ManyDistinctNumbersStayLinear) {
  // 200,000 different numbers: a quadratic repeat check would not finish.
  std::string text;
  // Gives 200,000 distinct seven-digit numbers, 1000000 to 1199999, each ended by a blank.
  for (int i = 0; i < 200000; ++i) text += std::to_string(1000000 + i) + " ";
  const TPhoneNumbers got = ExtractPhoneNumbers(text);
  // ASSERT rather than EXPECT, so front() and back() are never read from a short or empty list;
  // the two ends expected show the numbers kept in text order.
  ASSERT_EQ(got.Numbers.size(), 200000u);
  EXPECT_EQ(got.Numbers.front(), "1000000");
  EXPECT_EQ(got.Numbers.back(), "1199999");
}

// By these rows, mobile means exactly 11 characters starting 13, 15 or 18; "139-1234567" counts
// the dash as a character and passes.
TEST(IsMobileNumber, Table) {
  struct {
    const char* number;
    bool mobile;
  } cases[] = {{"13912345678", true},  {"15012345678", true}, {"18012345678", true},   {"12912345678", false},
               {"14712345678", false}, {"1391234567", false}, {"139123456789", false}, {"23912345678", false},
               {"139-1234567", true}};  // the rule looks at the listed text
  for (const auto& c : cases) EXPECT_EQ(IsMobileNumber(c.number), c.mobile) << c.number;
}

// By these rows, a number needs the area code only when it has at most 8 characters and starts
// with neither 0 nor 1, so "8234-5678" at 9 characters does not.
TEST(NeedsAreaCode, Table) {
  struct {
    const char* number;
    bool needs;
  } cases[] = {{"82345678", true},  {"823-4567", true},   {"8234-5678", false}, {"12345678", false},
               {"02345678", false}, {"823456789", false}, {"88888", true}};
  for (const auto& c : cases) EXPECT_EQ(NeedsAreaCode(c.number), c.needs) << c.number;
}

// Worked example from the first row: the IP prefix "17951", then the area "0755", then "12345678"
// gives "17951075512345678"; blanks around the area and the prefix are trimmed, and dashes are
// removed.
TEST(ComposeDialNumber, Table) {
  struct {
    const char* listed;
    bool useArea;
    const char* area;
    bool useIp;
    const char* ip;
    const char* expected;
  } cases[] = {
      {"12345678", true, "0755", true, "17951", "17951075512345678"},  // IP prefix before the area code
      {"82345678", true, "0571", false, "17951", "057182345678"},
      {"0755-1234-5678", false, "0571", false, "", "075512345678"},
      {"13912345678", false, "0571", true, " 12593 ", "1259313912345678"},
      {"82345678", true, "  0571\t", false, "", "057182345678"},
      {"82345678", true, "", true, "", "82345678"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ComposeDialNumber(c.listed, c.useArea, c.area, c.useIp, c.ip), c.expected) << c.listed;
}

// Only states 0 and 255 lead to dialling the next number; values outside 0-4 and 255, here 5, -1
// and 256, give empty text and no next dial.
TEST(CallState, TextsAndNextNumber) {
  struct {
    int32_t state;
    const char* text;
    bool next;
  } cases[] = {{0, "未拨通", true},    {1, "正在拨号", false}, {2, "已拨通", false},
               {3, "对方接听", false}, {4, "通话结束", false}, {255, "无效的电话号码格式", true},
               {5, "", false},         {-1, "", false},        {256, "", false}};
  // Each row checks the text and the next-number rule for the same state.
  for (const auto& c : cases) {
    EXPECT_EQ(CallStateText(c.state), c.text) << c.state;
    EXPECT_EQ(CallStateDialsNext(c.state), c.next) << c.state;
  }
}

}  // namespace
