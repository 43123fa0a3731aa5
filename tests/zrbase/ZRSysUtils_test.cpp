#include "zrbase/ZRSysUtils.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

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

// The conversions through the tables against the system's converter alone,
// over every GBK byte and byte pair (alone and between ASCII), every BMP
// character in UTF-8 and UTF-16, and malformed input.
TEST(GbkConversion, TablesGiveWhatTheConverterGives) {
  struct TBoth {
    std::string utf8;
    std::u16string utf16;
  };
  auto converter = [](auto f) {
    UseGbkTables(false);
    auto r = f();
    UseGbkTables(true);
    return r;
  };
  std::vector<std::string> gbk;
  for (int a = 0; a < 256; ++a) {
    gbk.push_back(std::string(1, static_cast<char>(a)));
    if (a < 0x80) continue;
    for (int b = 0; b < 256; ++b) {
      const std::string pair = {static_cast<char>(a), static_cast<char>(b)};
      gbk.push_back(pair);
      if (b % 17 == 0) gbk.push_back("ab" + pair + "cdefghij");
    }
  }
  for (const std::string& g : gbk) {
    const std::string utf8 = converter([&] { return GbkToUtf8(g); });
    ASSERT_EQ(GbkToUtf8(g), utf8) << std::hex << static_cast<int>(static_cast<uint8_t>(g[0]));
    ASSERT_EQ(GbkToUtf16(g), Utf8ToUtf16(utf8));
  }

  std::vector<std::string> utf8;
  std::vector<std::u16string> utf16;
  for (char32_t c = 1; c < 0x10000; ++c) {
    if (c >= 0xD800 && c < 0xE000) continue;
    utf16.push_back(std::u16string(1, static_cast<char16_t>(c)));
    utf8.push_back(Utf16ToUtf8(utf16.back()));
  }
  utf8.push_back("\xF0\x9F\x98\x80");                  // a supplementary character
  utf16.push_back(u"a\xD83D\xDE00z");                   // the same in UTF-16
  utf16.push_back(std::u16string(u"x\xD800y"));          // an unpaired surrogate
  std::mt19937 g(29);
  for (int k = 0; k < 20000; ++k) {  // malformed UTF-8: bytes mostly above 0x7F
    std::string t(g() % 9, '\0');
    for (char& ch : t) ch = static_cast<char>(g() % 5 == 0 ? 'a' + g() % 26 : 0x80 + g() % 128);
    utf8.push_back(t);
  }
  for (const std::string& u : utf8) ASSERT_EQ(Utf8ToGbk(u), converter([&] { return Utf8ToGbk(u); }));
  for (const std::u16string& u : utf16) {
    ASSERT_EQ(Utf16ToGbk(u), converter([&] { return Utf8ToGbk(Utf16ToUtf8(u)); }));
  }

  const std::string text = "杭州萧山→广州白云，有货12吨，需9.6米高栏 (WM) € 😀";
  const std::string textGbk = converter([&] { return Utf8ToGbk(text); });
  EXPECT_EQ(Utf8ToGbk(text), textGbk);
  EXPECT_EQ(GbkToUtf8(textGbk), converter([&] { return GbkToUtf8(textGbk); }));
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
