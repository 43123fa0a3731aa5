// The login's pure parts: refusal texts, the area-server rebuild with its
// substring rule, the server day, the typed texts and the login-window retry.
#include "app/uLogin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TAreaServers_32 Table(std::initializer_list<uint32_t> addresses) {
  TAreaServers_32 t;
  for (uint32_t a : addresses) t.Add(a);
  return t;
}

TEST(LoginRefusalText, OneTextPerResult) {
  struct Case {
    int32_t result;
    const char* user;  // UTF-8 (converted to GBK before the call)
    const char* text;  // UTF-8, as shown
  } cases[] = {
      {1, "张三",
       "登陆失败\r\n用户名[张三]"
       "不存在。\r\n如果是新开通用户，请3分钟后再试；\r\n如果是老用户，那么您过期了，请续费后再使用。"},
      {1, "a%sb",
       "登陆失败\r\n用户名[a%sb]"
       "不存在。\r\n如果是新开通用户，请3分钟后再试；\r\n如果是老用户，那么您过期了，请续费后再使用。"},
      {2, "张三", "登陆失败\r\n密码不正确，请检查。"},
      {7, "x", "登陆失败\r\n其它错误。7"},
      {-3, "x", "登陆失败\r\n其它错误。-3"},
      {2147483647, "x", "登陆失败\r\n其它错误。2147483647"},
  };
  for (const Case& c : cases) {
    const std::string gbk = LoginRefusalText(c.result, Utf8ToGbk(c.user));
    EXPECT_EQ(GbkToUtf8(gbk), c.text) << c.result;
    EXPECT_EQ(ELogin(gbk, c.result).MessageUtf8(), c.text);
  }
}

TEST(RebuildAreaServer, SubstringRuleAndEmptyTable) {
  struct Case {
    const char* name;
    TAreaServers_32 table;
    const char* addon;
    const char* current;
    const char* expected;
  } cases[] = {
      // 10.1.2.3 occurs inside 10.1.2.33.
      {"substring", Table({0x0A010203, 0x0A010204}), "1.1.1.1,10.1.2.33", "9.9.9.9,", "10.1.2.4,"},
      {"table order", Table({0x7F000019, 0x0A000001, 0xC0A80001}), "", "",
       "127.0.0.25,10.0.0.1,192.168.0.1,"},
      {"all known", Table({0x0A010203}), "10.1.2.3", "9.9.9.9,", ""},
      {"no entries", Table({}), "", "9.9.9.9,", "9.9.9.9,"},
      {"extremes", Table({0x00000000, 0xFFFFFFFF}), "", "", "0.0.0.0,255.255.255.255,"},
  };
  for (const Case& c : cases) EXPECT_EQ(RebuildAreaServer(c.table, c.addon, c.current), c.expected) << c.name;

  TAreaServers_32 negative;
  negative.Count = -5;  // as it came: carries no entries
  EXPECT_EQ(RebuildAreaServer(negative, "", "9.9.9.9,"), "9.9.9.9,");
}

TEST(DayNumberOf, WholeDaysCutTowardZero) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double in;
    int32_t out;
  } cases[] = {
      {46372.0, 46372},
      {46372.999, 46372},
      {0.25, 0},
      {-1.5, -1},
      {kNan, 0},
      {kInf, std::numeric_limits<int32_t>::max()},
      {-kInf, std::numeric_limits<int32_t>::min()},
      {1e300, std::numeric_limits<int32_t>::max()},
      {-1e300, std::numeric_limits<int32_t>::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(DayNumberOf(c.in), c.out) << c.in;
}

TEST(LoginTexts, UserTrimmedPasswordAsTyped) {
  std::string user, password;
  EXPECT_TRUE(LoginTexts(" \t张三\r\n ", "  p w ", user, password));
  EXPECT_EQ(user, Utf8ToGbk("张三"));
  EXPECT_EQ(password, "  p w ");

  EXPECT_FALSE(LoginTexts(" \x01\x1F ", "pw", user, password));
  EXPECT_TRUE(user.empty());
  EXPECT_FALSE(LoginTexts("u", "", user, password));
  // A password of blanks is still a password.
  EXPECT_TRUE(LoginTexts("u", " ", user, password));
}

TEST(LoginTerminalText, FitsTheReportField) {
  const std::string t = LoginTerminalText();
  EXPECT_FALSE(t.empty());
  EXPECT_LE(t.size(), 32u);
}

TEST(WithLoginDialog, RetriesOnceAfterALogin) {
  // How the exchange fails first: no session (ELoginRequired), or the
  // silent login again on a new connection refused (ELogin).
  enum Raise { kRequired, kRefused };
  enum End { kDone, kAbandoned, kRefusalPasses };
  struct Case {
    const char* name;
    Raise raise;
    int failures;     // how many runs raise first
    int dialogs;      // -1: no dialog; else the dialog answers true while below this count
    int runs;         // expected runs of the exchange
    int dialogShown;  // expected showings of the dialog
    End end;
  } cases[] = {
      {"no login needed", kRequired, 0, 1, 1, 0, kDone},
      {"logged in through the window", kRequired, 1, 1, 2, 1, kDone},
      {"window cancelled", kRequired, 1, 0, 1, 1, kAbandoned},
      {"nobody shows a window", kRequired, 1, -1, 1, 0, kAbandoned},
      // The retry is made once: a second refusal abandons.
      {"second refusal", kRequired, 2, 5, 2, 1, kAbandoned},
      // A refused silent login again opens the window as well.
      {"silent login refused, logged in through the window", kRefused, 1, 1, 2, 1, kDone},
      {"silent login refused, window cancelled", kRefused, 1, 0, 1, 1, kAbandoned},
      {"silent login refused, nobody shows a window", kRefused, 1, -1, 1, 0, kRefusalPasses},
      {"silent login refused twice", kRefused, 2, 5, 2, 1, kRefusalPasses},
  };
  for (const Case& c : cases) {
    int runs = 0, shown = 0;
    auto exchange = [&] {
      if (++runs > c.failures) return;
      if (c.raise == kRequired) throw ELoginRequired();
      throw ELogin(LoginRefusalText(2, "u"), 2);
    };
    std::function<bool()> dialog;
    if (c.dialogs >= 0) dialog = [&] { return ++shown <= c.dialogs; };
    End end = kDone;
    try {
      WithLoginDialog(exchange, dialog);
    } catch (const ELoginRequired& e) {
      end = kAbandoned;
      EXPECT_TRUE(e.Silent());
    } catch (const ELogin& e) {
      end = kRefusalPasses;
      EXPECT_EQ(e.Result(), 2);
    }
    EXPECT_EQ(runs, c.runs) << c.name;
    EXPECT_EQ(shown, c.dialogShown) << c.name;
    EXPECT_EQ(end, c.end) << c.name;
  }
}

TEST(WithLoginDialog, OtherErrorsPassWithoutTheWindow) {
  int shown = 0;
  EXPECT_THROW(WithLoginDialog([] { throw EReadError(); },
                               [&] {
                                 ++shown;
                                 return true;
                               }),
               EReadError);
  EXPECT_EQ(shown, 0);
}

}  // namespace
