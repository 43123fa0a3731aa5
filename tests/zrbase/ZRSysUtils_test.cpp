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
