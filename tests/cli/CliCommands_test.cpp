// The command layer without a network: JSON quoting of every byte, the
// command line's usage errors and --help, and "settings show" on files of
// every kind (the password only ever shown by its form).
#include "cli/CliCommands.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/uDM.h"
#include "cli/CliArgv.h"
#include "cli/CliJson.h"
#include "platform/DataProtection.h"
#include "tests/support/TempDir.h"

using testsupport::TempDir;

namespace {

TEST(JsonQuote, EscapesAndRepairsEveryByte) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
      {"登陆失败\r\n", "\"登陆失败\\r\\n\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // U+1F600
      // Malformed UTF-8: one U+FFFD per maximal invalid subpart.
      {"a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                                  // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // a surrogate
      {"\xE6\x97", "\"\xEF\xBF\xBD\""},                                              // cut at the end
      {"\xE6\x97z", "\"\xEF\xBF\xBDz\""},                                            // cut before a letter
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // above U+10FFFF
      {"\xFF", "\"\xEF\xBF\xBD\""},
  };
  // C0 can never lead, so C0 and AF each yield one U+FFFD; after ED only 80 to 9F may follow, so
  // ED A0 80 gives three; after F4 only 80 to 8F, so all four bytes give four; E6 97 is a valid
  // prefix cut short and gives one.
  for (const auto& c : cases) EXPECT_EQ(JsonQuote(c.in), c.out);
}

TEST(JsonObject, FieldsInOrderGbkConverted) {
  TJsonObject o;
  // Gbk turns GBK bytes into UTF-8 text; Int takes a 64-bit value, so the lowest 32-bit value
  // prints unchanged; Null writes a bare null.
  o.Str("type", "x").Gbk("name", Utf8ToGbk("张三")).Int("n", -2147483648LL).Bool("b", false).Null("z");
  // Raw inserts another object's text unquoted, nesting it, while StrList quotes each item.
  o.StrList("l", {"a", "\""}).Raw("o", TJsonObject().Int("k", 1).Text());
  EXPECT_EQ(o.Text(),
            R"({"type":"x","name":"张三","n":-2147483648,"b":false,"z":null,"l":["a","\""],"o":{"k":1}})");
  // An object with no fields prints as "{}".
  EXPECT_EQ(TJsonObject().Text(), "{}");
}

struct CliRun {
  int code;
  std::string out, err;
};

// Runs the command layer in-process with string streams for stdout and stderr, and returns the
// exit code with both texts.
CliRun RunLine(std::vector<std::string> args) {
  std::ostringstream out, err;
  const int code = RunCli(args, out, err);
  return {code, out.str(), err.str()};
}

// --help wins anywhere on the line, even after an unknown option and an unknown command: exit
// kCliOk, the usage text on stdout, nothing on stderr.
TEST(CliCommandLine, UsageErrorsAndHelp) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"board", "--help"},
        std::vector<std::string>{"--bogus", "frobnicate", "--help"}}) {
    const CliRun help = RunLine(args);
    EXPECT_EQ(help.code, kCliOk);
    EXPECT_EQ(help.out, CliUsage());
    EXPECT_TRUE(help.err.empty());
  }

  // Each line is malformed for its command: a wrong count of words, an unknown command or option,
  // an option missing its value, a number that does not parse or is too large, or a place word
  // that is not accepted.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"frobnicate"},
      {"--bogus", "login"},
      {"--deploy"},
      {"login", "a", "b", "c"},
      {"board"},
      {"board", "4x"},
      {"board", "99999999999"},
      {"board", "40000", "--category", "5"},
      {"board", "40000", "--category"},
      {"board", "40000", "--older", "-1"},
      {"board", "40000", "--sideways"},
      {"board", "火星"},
      {"watch"},
      {"watch", "火星"},
      {"watch", "40197", "--category", "5"},
      {"watch", "深圳", "--older", "1"},
      {"watch", "深圳", "--exit-on-failure", "now"},
      {"probe", "extra"},
      {"settings"},
      {"settings", "show"},
      {"settings", "edit", "f"},
      {"settings", "show", "f", "g"},
      // The other commands' words go through the same reader.
      {"search"},
      {"search", "--any", "x"},
      {"search", "火星"},
      {"search", "40000", "--any"},
      {"search", "40000", "--older", "x"},
      {"tel"},
      {"tel", "0"},
      {"tel", "1", "--city", "火星"},
      {"tel", "1", "--city"},
      {"user"},
      {"user", ""},
      {"publish"},
      {"publish", "--kind", "boat"},
      {"publish", "--kind", "freight", "--from", "火星"},
      {"publish", "--kind", "freight", "--to", "99999"},
      {"idvalidate"},
      {"idcheck", "110221800615013"},
      {"idcheck", "110221800615013", "赵磊", "--photo"},
      {"diag"},
      {"diag", "fast"},
      {"diag", "normal", "extra"},
  };
  // A usage error prints nothing on stdout and points to --help on stderr; the joined line names
  // the failing case.
  for (const auto& args : bad) {
    const CliRun r = RunLine(args);
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(r.code, kCliUsage) << line;
    EXPECT_TRUE(r.out.empty()) << line;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << line;
  }
}

// Clearing both variables leaves the command line as the only source of credentials; a missing or
// blank user name ends with kCliUsage and the blank-credentials message.
TEST(CliCommandLine, CredentialsAreCheckedBeforeAnyConnection) {
  // Blank user names are no user names; nothing is sent.
  ::unsetenv("WMQPT_USER");
  ::unsetenv("WMQPT_PASSWORD");
  TempDir home;
  const std::vector<std::vector<std::string>> lines = {
      {"--home", home.Str(), "login"},
      {"--home", home.Str(), "login", "  ", "pw"},
      {"--home", home.Str(), "--user", "u", "board", "40000"},
  };
  for (const auto& args : lines) {
    const CliRun r = RunLine(args);
    EXPECT_EQ(r.code, kCliUsage);
    EXPECT_NE(r.err.find("请填写用户名及密码"), std::string::npos);
  }
}

// Which words of a command line are passwords, as the reader takes the line.
TEST(CliCommandLine, APasswordArgumentIsWarnedAboutAndStillUsed) {
  ::unsetenv("WMQPT_PASSWORD");
  TempDir home;
  // A blank user name stops the command before any connection, after the
  // options were read.
  const CliRun argument = RunLine({"--home", home.Str(), "--user", " ", "--password", "pw", "login"});
  // A password given as an option value or as the third word of login draws a warning naming
  // --password-stdin and WMQPT_PASSWORD; a line with no password word draws none.
  EXPECT_NE(argument.err.find("--password-stdin"), std::string::npos) << argument.err;
  EXPECT_NE(argument.err.find("WMQPT_PASSWORD"), std::string::npos);
  const CliRun positional = RunLine({"--home", home.Str(), "login", " ", "pw"});
  EXPECT_NE(positional.err.find("--password-stdin"), std::string::npos) << positional.err;
  const CliRun none = RunLine({"--home", home.Str(), "--user", " ", "login"});
  EXPECT_EQ(none.err.find("--password-stdin"), std::string::npos) << none.err;
}

// Positions index the arguments without the program name; --home consumes the next word even when
// it is "--password", so only the positional password at 4 counts, and --password after board is
// not read as an option.
TEST(CliCommandLine, ThePasswordsOfACommandLine) {
  const struct {
    std::vector<std::string> args;
    std::vector<size_t> secrets;
  } cases[] = {
      {{"--password", "pw", "login"}, {1}},
      {{"--home", "h", "--user", "u", "--password", "pw", "board", "40000"}, {5}},
      {{"login", "u", "pw"}, {2}},
      {{"--password", "a", "login", "u", "b"}, {1, 4}},
      {{"login", "u"}, {}},
      {{"--home", "--password", "login", "u", "pw"}, {4}},  // --home takes the word as its value
      {{"--password"}, {}},
      {{"--password-stdin", "login"}, {}},
      {{"board", "40000", "--password", "pw"}, {}},  // not an option of board: a usage error
      {{"settings", "show", "f"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(CliSecretPositions(c.args), c.secrets) << line;
  }

  // The bytes of those words are cleared in place; the others stay.
  std::string words[] = {"wmqpt-cli", "--password", "pw-one", "login", "u", "pw-two"};
  // argv keeps the program name at 0, so its secrets sit one past the positions of
  // CliSecretPositions: words 2 and 5 here match the case giving 1 and 4.
  char* argv[] = {words[0].data(), words[1].data(), words[2].data(),
                  words[3].data(), words[4].data(), words[5].data()};
  // Blanking overwrites each secret's bytes with zeros in place and keeps the length, so the
  // six-byte checks see six NULs.
  BlankSecretArguments(6, argv);
  EXPECT_EQ(std::string(argv[2], 6), std::string(6, '\0'));
  EXPECT_EQ(std::string(argv[5], 6), std::string(6, '\0'));
  EXPECT_STREQ(argv[1], "--password");
  EXPECT_STREQ(argv[4], "u");
}

class SettingsShow : public ::testing::Test {
 protected:
  // Runs "settings show" on a file, checks the exit code and returns stdout for the JSON checks.
  std::string Show(const std::string& file, int expectedCode = kCliOk) {
    const CliRun r = RunLine({"settings", "show", file});
    EXPECT_EQ(r.code, expectedCode);
    return r.out;
  }
  // Temporary directory for the test files, also handed to TDataProtection in the first test.
  TempDir dir_;
};

TEST_F(SettingsShow, TheSeventeenPropertiesInOrder) {
  // The password is saved through the data-protection object, so show reports only its form,
  // "sealed".
  TConfig config(std::make_shared<TDataProtection>(dir_.Str()));
  config.Update([&](TSettings& s) {
    s.UpgradeCheck = 46000;
    s.Username = Utf8ToGbk("张三");
  });
  config.SetSaveLogin(false);
  config.Update([&](TSettings& s) {
    s.UseIpPhone = true;
    s.IpPhonePre = "17951";
    s.SetLastRun(46372);  // FirstRun follows
    s.RunCount = 3;
    s.SetLastUploadDate(46371);
    s.UploadCount = 2;
    s.ViewHit = 4;
    s.CityViewHitCount = "57:4";
    s.AreaServer = "10.1.2.4,";
    s.ReserveIP = "10.0.0.9";
  });
  config.SetUseReserveIP(true);
  config.Update([&](TSettings& s) { s.Password = "secret-pw"; });
  const std::string file = dir_.File("wmqpt.cfg");
  config.SaveToFile(file);

  const std::string out = Show(file);
  // All seventeen properties come in a fixed order; IdChkChinaNet, never set here, comes out true.
  EXPECT_EQ(out,
            "{\"type\":\"settings\",\"file\":\"" + file +
                "\",\"properties\":{\"UpgradeCheck\":46000,\"Username\":\"张三\",\"Password\":\"sealed\","
                "\"SaveLogin\":false,\"UseIpPhone\":true,\"IpPhonePre\":\"17951\",\"IdChkChinaNet\":true,"
                "\"FirstRun\":46372,\"LastRun\":46372,\"RunCount\":3,\"LastUploadDate\":46371,"
                "\"UploadCount\":2,\"ViewHit\":4,\"CityViewHitCount\":\"57:4\",\"AreaServer\":\"10.1.2.4,\","
                "\"ReserveIP\":\"10.0.0.9\",\"UseReserveIP\":true}}\n");
  // The clear password must appear nowhere in the output.
  EXPECT_EQ(out.find("secret-pw"), std::string::npos);
}

TEST_F(SettingsShow, PasswordFormsAndFileFailures) {
  // A plain legacy password, then an empty file, a missing and a damaged one.
  const std::string plain = dir_.File("plain.cfg");
  {
    // A file written record by record with a lowercase "password" key holds the password in clear;
    // show reports the form "plain" and never the text.
    TFileStream f(plain, fmCreate);
    TZRDataWriter::WriteString(f, "Username", "u");
    TZRDataWriter::WriteString(f, "password", "legacy-pw");
    TZRDataWriter::WriteEnd(f);
  }
  std::string out = Show(plain);
  EXPECT_NE(out.find("\"Username\":\"u\",\"Password\":\"plain\""), std::string::npos);
  EXPECT_EQ(out.find("legacy-pw"), std::string::npos);

  const std::string empty = dir_.File("empty.cfg");
  { TFileStream f(empty, fmCreate); }
  // A zero-length file still shows: Password "empty", SaveLogin false and IdChkChinaNet false,
  // unlike the true of the saved file.
  out = Show(empty);
  EXPECT_NE(out.find("\"Password\":\"empty\",\"SaveLogin\":false"), std::string::npos);
  EXPECT_NE(out.find("\"IdChkChinaNet\":false"), std::string::npos);

  // A missing file exits with kCliNetwork and prints an error object with "error":"file" on
  // stdout.
  out = Show(dir_.File("missing.cfg"), kCliNetwork);
  // rfind from position 0 can only match at the start, so this is a prefix check.
  EXPECT_EQ(out.rfind("{\"type\":\"error\",\"command\":\"settings\",\"error\":\"file\"", 0), 0u);

  const std::string damaged = dir_.File("damaged.cfg");
  {
    TFileStream f(damaged, fmCreate);
    TZRDataWriter::WriteString(f, "Username", "u");
    f.WriteBuffer("\x08Pass", 5);  // a record cut short
  }
  // The truncated record makes reading fail, reported in the same error shape as the missing file.
  out = Show(damaged, kCliNetwork);
  EXPECT_NE(out.find("\"error\":\"file\""), std::string::npos);
}

}  // namespace
