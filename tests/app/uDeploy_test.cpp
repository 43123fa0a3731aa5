// The deployment settings file: built-in defaults, a table of good and bad
// lines with their FILE:LINE warnings, list keys, file handling and the
// choice of file.
#include "app/uDeploy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "tests/support/TempDir.h"
#include "zrbase/ZRSysUtils.h"

using testsupport::TempDir;
using testsupport::WriteFileBytes;

namespace {

// A default-constructed object is expected to hold these values with no Parse or Load; the
// shipped-file test at the end compares the shipped file against the same defaults, so changing a
// value here also means changing that file's comments.
TEST(Deploy, DefaultsPointAtTheLocalExchange) {
  TDeploySettings d;
  EXPECT_EQ(d.ServiceHost, "127.0.0.1");
  EXPECT_EQ(d.ServerList, "127.0.0.2,127.0.0.3");
  EXPECT_EQ(d.ProbeHost, "");
  EXPECT_EQ(d.ConnectTimeoutMs, 5000u);
  EXPECT_EQ(d.MessagePort, 27262);
  EXPECT_EQ(d.ProbePort, 6299);
  EXPECT_EQ(d.ReportPort, 25717);
  // Only the number of built-in sites is pinned here, not their contents.
  EXPECT_EQ(d.DiagSites.size(), 4u);
  EXPECT_EQ(d.DiagUsers, (std::vector<std::string>{"kqe719", "tob20731", "zvprob"}));
  // The default check prefix is whatever TMPSharedTexts holds by default, so the deploy settings
  // add no value of their own.
  EXPECT_EQ(d.SharedTexts.CheckPrefix, TMPSharedTexts{}.CheckPrefix);
  // Only the length is checked: five characters, the same count that idcheck.tag must have.
  EXPECT_EQ(d.IdCheckTag.size(), 5u);
  EXPECT_TRUE(d.Warnings.empty());
}

// Each row is one line of a file, the warning it should give, and an optional check on the parsed
// values.
TEST(Deploy, LinesGoodAndBad) {
  using Check = std::function<bool(const TDeploySettings&)>;
  // Rows for rejected values compare against this object, so a bad value is expected to leave the
  // field at its built-in value.
  const TDeploySettings def;
  struct Case {
    std::string line;
    std::string warning;  // "" for none; else the text after "f.deploy:1: "
    // When check is nullptr, only the warning is compared.
    Check check;
  } cases[] = {
      {"service.host = svc.example.com", "", [](auto& d) { return d.ServiceHost == "svc.example.com"; }},
      {"  service.host\t=\t10.0.0.1  \r", "", [](auto& d) { return d.ServiceHost == "10.0.0.1"; }},
      {"service.host =", "service.host: expected a host name", [&](auto& d) { return d.ServiceHost == def.ServiceHost; }},
      {"service.host = two words", "service.host: expected a host name", [&](auto& d) { return d.ServiceHost == def.ServiceHost; }},
      {"service.probe_host = nx.example.com", "", [](auto& d) { return d.ProbeHost == "nx.example.com"; }},
      {"service.probe_host =", "", [](auto& d) { return d.ProbeHost.empty(); }},
      {"service.servers = 10.0.0.1, 10.0.0.2 ,10.0.0.3", "", [](auto& d) { return d.ServerList == "10.0.0.1,10.0.0.2,10.0.0.3"; }},
      {"service.servers = 10.0.0.1,", "service.servers: expected IPv4 addresses separated by commas", [&](auto& d) { return d.ServerList == def.ServerList; }},
      {"service.servers = 10.0.0.256", "service.servers: expected IPv4 addresses separated by commas", [&](auto& d) { return d.ServerList == def.ServerList; }},
      {"service.servers = host.name", "service.servers: expected IPv4 addresses separated by commas", nullptr},
      {"service.servers =", "service.servers: expected IPv4 addresses separated by commas", nullptr},
      {"service.connect_timeout_ms = 2500", "", [](auto& d) { return d.ConnectTimeoutMs == 2500; }},
      {"service.connect_timeout_ms = 600000", "", [](auto& d) { return d.ConnectTimeoutMs == 600000; }},
      {"service.connect_timeout_ms = 0", "service.connect_timeout_ms: expected milliseconds 1..600000", [&](auto& d) { return d.ConnectTimeoutMs == def.ConnectTimeoutMs; }},
      {"service.connect_timeout_ms = 600001", "service.connect_timeout_ms: expected milliseconds 1..600000", nullptr},
      {"service.connect_timeout_ms = 99999999999", "service.connect_timeout_ms: expected milliseconds 1..600000", nullptr},
      {"service.connect_timeout_ms = 5s", "service.connect_timeout_ms: expected milliseconds 1..600000", nullptr},
      {"service.connect_timeout_ms =", "service.connect_timeout_ms: expected milliseconds 1..600000", nullptr},
      {"diag.servers = 10.1.1.1,10.1.1.2", "", [](auto& d) { return d.DiagServers == std::vector<std::string>{"10.1.1.1", "10.1.1.2"}; }},
      {"diag.dns_server = 8.8.4.4", "", [](auto& d) { return d.DiagDnsServer == "8.8.4.4"; }},
      {"diag.dns_server = dns.example", "diag.dns_server: expected an IPv4 address", nullptr},
      {"diag.site = www.example.com EX 示例 网站", "", [](auto& d) {
         // Host and short name are the first two words, and everything after them is the display
         // name, spaces included; one diag.site line leaves exactly one site, so the four built-in
         // sites are dropped.
         return d.DiagSites == std::vector<TDeploySite>{{"www.example.com", "EX", "示例 网站"}};
       }},
      {"diag.site = www.example.com EX", "diag.site: expected HOST SHORTNAME DISPLAYNAME", [&](auto& d) { return d.DiagSites == def.DiagSites; }},
      {"diag.site = www.example.com EX \xB9\xFA", "diag.site: expected HOST SHORTNAME DISPLAYNAME", nullptr},  // not UTF-8
      {"diag.users = 张三, bob", "", [](auto& d) { return d.DiagUsers == std::vector<std::string>{Utf8ToGbk("张三"), "bob"}; }},
      {"diag.users = a,,b", "diag.users: expected user names separated by commas", nullptr},
      {"idcheck.host_chinanet = id.example.com:8080", "", [](auto& d) { return d.IdCheckHostChinaNet == "id.example.com:8080"; }},
      {"idcheck.host_cnc = 127.0.0.5", "", [](auto& d) { return d.IdCheckHostCnc == "127.0.0.5"; }},
      {"idcheck.host_cnc = host:0", "idcheck.host_cnc: expected host or host:port", nullptr},
      {"idcheck.host_cnc = host:65536", "idcheck.host_cnc: expected host or host:port", nullptr},
      {"idcheck.host_cnc = :80", "idcheck.host_cnc: expected host or host:port", nullptr},
      {"idcheck.tag = ABCDE", "", [](auto& d) { return d.IdCheckTag == "ABCDE"; }},
      {"idcheck.tag = ABCD", "idcheck.tag: expected 5 printable ASCII characters", nullptr},
      {"protocol.check_prefix = PFX01", "", [](auto& d) { return d.SharedTexts.CheckPrefix == "PFX01"; }},
      {"protocol.check_prefix = PFX0\x01", "protocol.check_prefix: expected 5 printable ASCII characters", nullptr},
      {"protocol.check_suffix = ?!", "", [](auto& d) { return d.SharedTexts.CheckSuffix == "?!"; }},
      {"protocol.check_suffix = ?!!", "protocol.check_suffix: expected 2 printable ASCII characters", [&](auto& d) {
         // A rejected suffix keeps the default suffix rather than a cut or partial value.
         return d.SharedTexts.CheckSuffix == def.SharedTexts.CheckSuffix;
       }},
      {"upgrade.certificate = certs/pub.pem", "", [](auto& d) { return d.PublisherCertificate == "/etc/wmqpt/certs/pub.pem"; }},
      {"upgrade.certificate = /abs/pub.pem", "", [](auto& d) { return d.PublisherCertificate == "/abs/pub.pem"; }},
      {"upgrade.check_timeout_ms = 2500", "", [](auto& d) { return d.UpgradeCheckMs == 2500; }},
      {"upgrade.check_timeout_ms = 0", "upgrade.check_timeout_ms: expected milliseconds 1..600000",
       [&](auto& d) { return d.UpgradeCheckMs == def.UpgradeCheckMs; }},
      {"upgrade.check_timeout_ms = 10s", "upgrade.check_timeout_ms: expected milliseconds 1..600000", nullptr},
      {"test.message_port = 40001", "", [](auto& d) { return d.MessagePort == 40001; }},
      {"test.probe_port = 40002", "", [](auto& d) { return d.ProbePort == 40002; }},
      {"test.report_port = 40003", "", [](auto& d) { return d.ReportPort == 40003; }},
      {"test.upgrade_port = 40004", "", [](auto& d) { return d.UpgradePort == 40004; }},
      {"test.dns_port = 40005", "", [](auto& d) { return d.DiagDnsPort == 40005 && d.DiagHttpPort == 80; }},
      {"test.http_port = 40006", "", [](auto& d) { return d.DiagHttpPort == 40006 && d.DiagDnsPort == 53; }},
      {"test.message_port = 0", "test.message_port: expected a port number 1..65535", [](auto& d) { return d.MessagePort == 27262; }},
      {"test.message_port = 70000", "test.message_port: expected a port number 1..65535", nullptr},
      {"test.message_port = -1", "test.message_port: expected a port number 1..65535", nullptr},
      {"test.message_port = 12ab", "test.message_port: expected a port number 1..65535", nullptr},
      {"# service.host = commented.out", "", [&](auto& d) { return d.ServiceHost == def.ServiceHost; }},
      {"   ", "", nullptr},
      {"no equals sign here", "expected key = value", nullptr},
      {"service.hots = typo.example", "unknown key \"service.hots\"", nullptr},
      {"= value without key", "unknown key", nullptr},
      {std::string("service.host\0 = x", 17), "unknown key", nullptr},
  };
  // Each row parses into a fresh object, so values and warnings from one row cannot carry into the
  // next.
  for (const auto& k : cases) {
    TDeploySettings d;
    // The appended newline ends the line as a file would. The file's folder is what relative paths
    // resolve against: certs/pub.pem becomes /etc/wmqpt/certs/pub.pem, and an absolute path is
    // kept as given.
    d.Parse(k.line + "\n", "/etc/wmqpt/f.deploy");
    if (k.warning.empty()) {
      // The message reads Warnings[0] only when it is non-empty, since indexing an empty vector is
      // undefined.
      EXPECT_TRUE(d.Warnings.empty()) << k.line << ": " << (d.Warnings.empty() ? "" : d.Warnings[0]);
    } else {
      // ASSERT ends the whole test on a count mismatch, so the next line never indexes past the
      // end.
      ASSERT_EQ(d.Warnings.size(), 1u) << k.line;
      EXPECT_EQ(d.Warnings[0], "/etc/wmqpt/f.deploy:1: " + k.warning) << k.line;
    }
    if (k.check) {
      EXPECT_TRUE(k.check(d)) << k.line;
    }
  }
}

// Several lines with CRLF endings, so line counting and the order of repeated keys are exercised
// together.
TEST(Deploy, AWholeFileWithLineNumbersAndListKeys) {
  const std::string text =
      "\xEF\xBB\xBF# deployment of the test farm\r\n"
      "service.host = 127.0.0.9\r\n"
      "\r\n"
      "diag.site = a.example A 甲\r\n"
      "bogus\r\n"
      "diag.site = b.example B 乙\r\n"
      "service.host = 127.0.0.10\r\n"
      "test.probe_port = x\r\n"
      "service.servers = 10.0.0.1";  // no final line end
  TDeploySettings d;
  d.Parse(text, "w.deploy");
  // A repeated scalar key takes its last value.
  EXPECT_EQ(d.ServiceHost, "127.0.0.10") << "a later line replaces";
  // Unlike scalar keys, the first diag.site line replaces the built-in list and later lines append
  // to it: two lines give exactly these two sites.
  EXPECT_EQ(d.DiagSites, (std::vector<TDeploySite>{{"a.example", "A", "甲"}, {"b.example", "B", "乙"}}));
  // The last line has no line end and is still parsed.
  EXPECT_EQ(d.ServerList, "10.0.0.1");
  EXPECT_EQ(d.Warnings, (std::vector<std::string>{"w.deploy:5: expected key = value",
                                                  "w.deploy:8: test.probe_port: expected a port number 1..65535"}));
}

TEST(Deploy, WarningsAreCapped) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "junk\n";
  TDeploySettings d;
  d.Parse(text, "f");
  // After kMaxWarnings entries, one closing note is added with the file name but no line number,
  // and nothing more.
  EXPECT_EQ(d.Warnings.size(), TDeploySettings::kMaxWarnings + 1);
  EXPECT_EQ(d.Warnings.back(), "f: further problems are not listed");
}

TEST(Deploy, LoadingFiles) {
  TempDir dir;
  {
    TDeploySettings d;
    // The second argument says whether a missing file is an error: when false it stays silent and
    // the defaults remain.
    d.Load(dir.File("none.deploy"), false);
    EXPECT_TRUE(d.Warnings.empty()) << "no file beside the executable: defaults, silently";
    // The same object now gets exactly one warning naming the path.
    d.Load(dir.File("none.deploy"), true);
    ASSERT_EQ(d.Warnings.size(), 1u);
    EXPECT_EQ(d.Warnings[0], dir.File("none.deploy") + ": no such file; built-in settings are used");
  }
  {
    TDeploySettings d;
    // An unreadable path gives one warning and keeps every default.
    d.Load(dir.Str(), true);  // a folder cannot be read as a file
    EXPECT_EQ(d.Warnings.size(), 1u);
    EXPECT_EQ(d.ServiceHost, "127.0.0.1");
  }
  {
    // A relative certificate path resolves against the folder of the loaded file, here giving
    // dir/pub.pem.
    WriteFileBytes(dir.File("w.deploy"), "service.host = 10.2.3.4\nupgrade.certificate = pub.pem\n");
    TDeploySettings d;
    d.Load(dir.File("w.deploy"), true);
    EXPECT_TRUE(d.Warnings.empty());
    EXPECT_EQ(d.ServiceHost, "10.2.3.4");
    EXPECT_EQ(d.PublisherCertificate, dir.File("pub.pem"));
  }
  {
    // Past the size limit: the lines before it count, the cut line does not.
    std::string big = "service.host = 10.2.3.5\n";
    // The first line is 24 bytes and the filler brings the total to kMaxFileSize - 4 with its
    // newline, so the limit falls inside the 24-byte third line and that line is dropped.
    big += std::string(TDeploySettings::kMaxFileSize - big.size() - 5, '#') + "\n";
    big += "service.host = 10.2.3.6\n";
    WriteFileBytes(dir.File("big.deploy"), big);
    TDeploySettings d;
    d.Load(dir.File("big.deploy"), false);
    EXPECT_EQ(d.ServiceHost, "10.2.3.5");
    ASSERT_EQ(d.Warnings.size(), 1u);
    // Only the phrase is checked, not the full wording or the line number.
    EXPECT_NE(d.Warnings[0].find("the rest is ignored"), std::string::npos);
  }
}

TEST(Deploy, ChoosingTheFile) {
  // The variable is saved so it can be restored at the end; other tests in this process may read
  // it.
  const char* env = std::getenv("WMQPT_DEPLOY");
  std::string saved = env ? env : "";
  ::unsetenv("WMQPT_DEPLOY");
  // With no variable and no explicit name, the file is the executable path plus ".deploy" and may
  // be missing.
  auto c = ChooseDeployFile("/opt/wmqpt/wmqpt", "");
  EXPECT_EQ(c.FileName, "/opt/wmqpt/wmqpt.deploy");
  EXPECT_FALSE(c.Required);
  ::setenv("WMQPT_DEPLOY", "/env/x.deploy", 1);
  c = ChooseDeployFile("/opt/wmqpt/wmqpt", "");
  EXPECT_EQ(c.FileName, "/env/x.deploy");
  EXPECT_TRUE(c.Required);
  // An explicit name wins over the variable and is also required.
  c = ChooseDeployFile("/opt/wmqpt/wmqpt", "/cli/y.deploy");
  EXPECT_EQ(c.FileName, "/cli/y.deploy");
  EXPECT_TRUE(c.Required);
  // The variable is restored as found: reset if it was set, removed if it was not.
  env ? ::setenv("WMQPT_DEPLOY", saved.c_str(), 1) : ::unsetenv("WMQPT_DEPLOY");
}

}  // namespace

// The commented wmqpt.deploy that the packages ship: as shipped it changes
// nothing (with or without the certificate line), and the values its
// comments give as the built-in ones are the built-in ones.
TEST(Deploy, TheShippedFileIsCleanAndItsCommentsTellTheDefaults) {
  // The template lives in the source tree, whose path comes only from this variable.
  const char* src = std::getenv("WMQPT_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "WMQPT_SOURCE_DIR is not set (run through ctest)";
  const std::string shipped = testsupport::ReadFileBytes(std::string(src) + "/packaging/wmqpt.deploy.in");
  // The template must hold the placeholder that packaging replaces with the certificate line.
  ASSERT_NE(shipped.find("@WMQPT_CERT_LINE@"), std::string::npos);
  auto with = [&](const std::string& certLine) {
    std::string text = shipped;
    // 17 is the length of "@WMQPT_CERT_LINE@"; only its first occurrence is replaced.
    text.replace(text.find("@WMQPT_CERT_LINE@"), 17, certLine);
    return text;
  };
  const TDeploySettings def;
  // Ports are not in this list; the certificate is checked separately after each parse.
  auto expectDefaults = [&](const TDeploySettings& d) {
    EXPECT_EQ(d.ServiceHost, def.ServiceHost);
    EXPECT_EQ(d.ProbeHost, def.ProbeHost);
    EXPECT_EQ(d.ServerList, def.ServerList);
    EXPECT_EQ(d.ConnectTimeoutMs, def.ConnectTimeoutMs);
    EXPECT_EQ(d.UpgradeCheckMs, def.UpgradeCheckMs);
    EXPECT_EQ(d.DiagServers, def.DiagServers);
    EXPECT_EQ(d.DiagSites, def.DiagSites);
    EXPECT_EQ(d.DiagDnsServer, def.DiagDnsServer);
    EXPECT_EQ(d.DiagUsers, def.DiagUsers);
    EXPECT_EQ(d.IdCheckHostChinaNet, def.IdCheckHostChinaNet);
    EXPECT_EQ(d.IdCheckHostCnc, def.IdCheckHostCnc);
    EXPECT_EQ(d.IdCheckTag, def.IdCheckTag);
    EXPECT_EQ(d.SharedTexts.CheckPrefix, def.SharedTexts.CheckPrefix);
    EXPECT_EQ(d.SharedTexts.CheckSuffix, def.SharedTexts.CheckSuffix);
  };

  TDeploySettings plain;
  plain.Parse(with("# upgrade.certificate = publisher.pem"), "/opt/wmqpt/wmqpt.deploy");
  // gtest builds the streamed message only on failure, so front() is read only when Warnings is
  // non-empty.
  EXPECT_TRUE(plain.Warnings.empty()) << plain.Warnings.front();
  expectDefaults(plain);
  // With the certificate line commented out, no path is set.
  EXPECT_EQ(plain.PublisherCertificate, "");

  TDeploySettings certified;
  certified.Parse(with("upgrade.certificate = publisher.pem"), "/opt/wmqpt/wmqpt.deploy");
  EXPECT_TRUE(certified.Warnings.empty());
  expectDefaults(certified);
  // "publisher.pem" resolves against /opt/wmqpt, the folder of the name passed to Parse.
  EXPECT_EQ(certified.PublisherCertificate, "/opt/wmqpt/publisher.pem");

  // Each "# key = value" comment of a key whose built-in value it shows,
  // made a line of its own.
  std::string uncommented;
  int lines = 0;
  // These are the keys whose shipped comments state a built-in value.
  for (const char* key : {"service.host", "service.servers", "service.connect_timeout_ms", "upgrade.check_timeout_ms", "diag.servers",
                          "diag.dns_server", "diag.users", "idcheck.host_chinanet", "idcheck.host_cnc"}) {
    // The leading "\n# " matches only a comment at the start of a line, not the key text inside
    // another line.
    const std::string comment = std::string("\n# ") + key + " = ";
    const size_t at = shipped.find(comment);
    ASSERT_NE(at, std::string::npos) << key;
    uncommented += shipped.substr(at + 3, shipped.find('\n', at + 1) - at - 3) + "\n";
    ++lines;
  }
  TDeploySettings documented;
  documented.Parse(uncommented, "/opt/wmqpt/wmqpt.deploy");
  // Any uncommented line that parses with a warning, or to a non-default value, means the file's
  // comment is wrong about the default.
  EXPECT_TRUE(documented.Warnings.empty()) << uncommented;
  expectDefaults(documented);
  // The count matches the key list, so adding a key to the list also means changing this number.
  EXPECT_EQ(lines, 9);
}
