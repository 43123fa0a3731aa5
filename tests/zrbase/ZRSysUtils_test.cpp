#include "zrbase/ZRSysUtils.h"

#include <gtest/gtest.h>

TEST(GbkConversion, RoundTripsChineseText) {
  const std::string utf8 = "网络错误，无可用服务器 abc";
  std::string gbk = Utf8ToGbk(utf8);
  EXPECT_EQ(gbk.substr(0, 4), "\xCD\xF8\xC2\xE7");  // 网络
  EXPECT_EQ(GbkToUtf8(gbk), utf8);
  EXPECT_EQ(GbkToUtf8(""), "");
}

TEST(GbkConversion, ReplacesWhatDoesNotConvert) {
  struct {
    std::string in;
    bool toUtf8;
    std::string out;
  } cases[] = {
      {"a\xFF" "b", true, "a\xEF\xBF\xBD" "b"},
      {"ab\xCD", true, "ab\xEF\xBF\xBD"},      // a truncated pair at the end
      {"x\xE2\x82", false, "x?"},               // a truncated UTF-8 character
      {"\xF0\x9F\x98\x80!", false, "?!"},       // no GBK form
  };
  for (const auto& c : cases) EXPECT_EQ(c.toUtf8 ? GbkToUtf8(c.in) : Utf8ToGbk(c.in), c.out);
}

TEST(GbkConversion, ExactConversionRefusesWhatGbkLacks) {
  struct {
    std::string in;
    bool ok;
  } cases[] = {
      {"", true},
      {"钢材 ?20吨", true},              // a typed "?" is a character like any other
      {"\xEF\xBF\xBD", false},          // U+FFFD has no GBK form
      {"\xF0\x9F\x98\x80", false},      // nor has an emoji
      {"\xE2\x82\xAC", true},            // the euro sign of code page 936
      {"a\xFF", false},                  // not UTF-8
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    std::string gbk;
    EXPECT_EQ(Utf8ToGbkExact(c.in, gbk), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(gbk, Utf8ToGbk(c.in));
    }
  }
}

TEST(Exception, KeepsGbkAndShowsUtf8) {
  try {
    throw EAbort(Utf8ToGbk("用户取消"));
  } catch (const Exception& e) {
    EXPECT_TRUE(e.Silent());
    EXPECT_EQ(e.MessageUtf8(), "用户取消");
  }
  EXPECT_FALSE(Exception("x").Silent());
  EXPECT_STREQ(EReadError().what(), "Stream read error");
}

TEST(Trim, DropsTheBlanksOfTheSetAtBothEndsOnly) {
  const std::string_view nul("\0", 1);
  struct {
    std::string in;
    std::string_view blanks;
    std::string out;
  } cases[] = {
      {"", kAsciiBlanks, ""},
      {" \t\r\n\f\v", kAsciiBlanks, ""},
      {"\t a b \r\n", kAsciiBlanks, "a b"},
      {"x", kAsciiBlanks, "x"},
      {" \x01x\x01 ", kAsciiBlanks, "\x01x\x01"},  // control bytes are not blanks by default
      {" \x01x\x1F\x7F ", kSpaceAndControls, "x\x1F\x7F"},
      {std::string(nul) + "x" + std::string(nul), kSpaceAndControls, "x"},
      {"\xCD\xF8 ", kSpaceAndControls, "\xCD\xF8"},  // GBK bytes are never blanks
      {" \tv\t \r", " \t", "v\t \r"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in, c.blanks), c.out) << c.in;
  EXPECT_EQ(kSpaceAndControls.size(), 33u);
}
