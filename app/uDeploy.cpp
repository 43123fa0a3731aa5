/*
 * Reads the deployment file into TDeploySettings. Load reads at most kMaxFileSize bytes and hands
 * the text to Parse, which strips a byte-order mark, splits the text into lines and sends each
 * "key = value" to the parser that the table in Parsers() holds for that key. Each parser checks
 * its value with small validators (tokens, IPv4 text, ports, millisecond counts, UTF-8, comma
 * lists) and either stores it or returns a message, which Parse turns into a numbered warning; a
 * rejected value leaves its field untouched. diag.site lines are handled in Parse itself so they
 * can accumulate, and ChooseDeployFile picks which file to load.
 */
#include "app/uDeploy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "zrbase/ZRSysUtils.h"

namespace {

// Printable ASCII without blanks, not empty.
bool IsToken(std::string_view s) {
  // Any byte outside '!'..'~' fails, whichever signedness char has: a UTF-8 byte is either
  // negative or above '~'.
  if (s.empty()) return false;
  for (char c : s)
    if (c <= ' ' || c > '~') return false;
  return true;
}

bool IsIPv4(std::string_view s) {
  if (s.size() > 15) return false;
  in_addr a{};
  // inet_pton with AF_INET accepts only four dotted decimal parts, so a short form such as "127.1"
  // is rejected.
  return inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

// Splits at commas; blanks around an entry are dropped. Empty entries make
// the list malformed.
bool SplitList(std::string_view s, std::vector<std::string>& out) {
  out.clear();
  // Empty text is a valid, empty list; ParseIPv4List is what refuses an empty list.
  if (s.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    std::string_view item = Trim(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start));
    // Example: "a, b" gives a and b; "a,,b" and "a," fail on the empty entry.
    if (item.empty()) return false;
    out.emplace_back(item);
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

bool ParseIPv4List(std::string_view s, std::vector<std::string>& out) {
  if (!SplitList(s, out) || out.empty()) return false;
  for (const auto& a : out)
    if (!IsIPv4(a)) return false;
  return true;
}

bool ParsePort(std::string_view s, uint16_t& out) {
  // At most five digits keeps v below 100000, so it cannot overflow; leading zeros pass, and
  // "08080" reads as 8080.
  if (s.empty() || s.size() > 5) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

// A host name or IPv4 text, optionally followed by ":port".
bool IsHostPort(std::string_view s) {
  if (!IsToken(s)) return false;
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  uint16_t port = 0;
  // Only the first colon splits: ":80" fails on the empty host, while "h:" and "h:1:2" fail in
  // ParsePort.
  return colon > 0 && ParsePort(s.substr(colon + 1), port);
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& a : items) {
    if (!out.empty()) out += ',';
    out += a;
  }
  return out;
}

// Valid UTF-8 (a value that will be shown or converted to GBK).
bool IsUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    // n is the number of continuation bytes the lead byte announces; 9 marks a byte that starts no
    // sequence, such as a stray continuation byte.
    size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
    // C0 and C1 leads (overlong two-byte forms) and leads above F4 fail; i + n must stay inside
    // the text, and for ASCII the added one keeps this test from ever firing.
    if (n == 9 || (n == 1 && c < 0xC2) || (n == 3 && c > 0xF4) || i + n >= s.size() + (n == 0)) return false;
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

// One key's parser: sets the value and returns "" or returns what is wrong.
using TKeyParser = std::function<std::string(TDeploySettings&, std::string_view, const std::string& file)>;

std::string HostValue(std::string& target, std::string_view v, bool mayBeEmpty) {
  // Empty is accepted only where mayBeEmpty is set (the probe host); otherwise it fails IsToken
  // and the target keeps its value.
  if (v.empty() && mayBeEmpty) {
    target.clear();
    return {};
  }
  if (!IsToken(v)) return "expected a host name";
  target = v;
  return {};
}

std::string PortValue(uint16_t& target, std::string_view v) {
  return ParsePort(v, target) ? std::string() : "expected a port number 1..65535";
}

// A whole number of milliseconds, 1..Max.
std::string MillisecondsValue(uint32_t& target, std::string_view v, uint32_t max) {
  const std::string expected = "expected milliseconds 1.." + std::to_string(max);
  // Ten digits at most fit in uint64_t without overflow, so the range check against max runs on
  // the full number.
  if (v.empty() || v.size() > 10) return expected;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return expected;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n == 0 || n > max) return expected;
  target = static_cast<uint32_t>(n);
  return {};
}

std::string FixedText(std::string& target, std::string_view v, size_t size) {
  // The length must match exactly: for a five-character tag, "abcd" and "abcdef" are both refused.
  if (!IsToken(v) || v.size() != size) return "expected " + std::to_string(size) + " printable ASCII characters";
  target = v;
  return {};
}

const std::map<std::string_view, TKeyParser>& Parsers() {
  // A function-local static: built once, on the first call, and shared by every later Parse.
  static const std::map<std::string_view, TKeyParser> parsers = {
      {"service.host", [](TDeploySettings& s, std::string_view v, const std::string&) {
         return HostValue(s.ServiceHost, v, false);
       }},
      {"service.probe_host", [](TDeploySettings& s, std::string_view v, const std::string&) {
         return HostValue(s.ProbeHost, v, true);
       }},
      {"service.servers", [](TDeploySettings& s, std::string_view v, const std::string&) -> std::string {
         std::vector<std::string> list;
         if (!ParseIPv4List(v, list)) return "expected IPv4 addresses separated by commas";
         s.ServerList = Join(list);
         return {};
       }},
      {"service.connect_timeout_ms", [](TDeploySettings& s, std::string_view v, const std::string&) {
         return MillisecondsValue(s.ConnectTimeoutMs, v, TDeploySettings::kMaxConnectTimeoutMs);
       }},
      {"diag.servers", [](TDeploySettings& s, std::string_view v, const std::string&) -> std::string {
         std::vector<std::string> list;
         if (!ParseIPv4List(v, list)) return "expected IPv4 addresses separated by commas";
         s.DiagServers = std::move(list);
         return {};
       }},
      {"diag.site", [](TDeploySettings&, std::string_view, const std::string&) -> std::string {
         return {};  // handled in Parse: its lines add up
       }},
      {"diag.dns_server", [](TDeploySettings& s, std::string_view v, const std::string&) -> std::string {
         if (!IsIPv4(v)) return "expected an IPv4 address";
         s.DiagDnsServer = v;
         return {};
       }},
      {"diag.users", [](TDeploySettings& s, std::string_view v, const std::string&) -> std::string {
         std::vector<std::string> list;
         if (!IsUtf8(v) || !SplitList(v, list)) return "expected user names separated by commas";
         // Checked as UTF-8 first, then each name is converted, since user names are GBK
         // everywhere else.
         for (auto& u : list) u = Utf8ToGbk(u);
         s.DiagUsers = std::move(list);
         return {};
       }},
      {"idcheck.host_chinanet", [](TDeploySettings& s, std::string_view v, const std::string&) -> std::string {
         if (!IsHostPort(v)) return "expected host or host:port";
         s.IdCheckHostChinaNet = v;
         return {};
       }},
      {"idcheck.host_cnc", [](TDeploySettings& s, std::string_view v, const std::string&) -> std::string {
         if (!IsHostPort(v)) return "expected host or host:port";
         s.IdCheckHostCnc = v;
         return {};
       }},
      {"idcheck.tag", [](TDeploySettings& s, std::string_view v, const std::string&) {
         return FixedText(s.IdCheckTag, v, 5);
       }},
      {"protocol.check_prefix", [](TDeploySettings& s, std::string_view v, const std::string&) {
         return FixedText(s.SharedTexts.CheckPrefix, v, 5);
       }},
      {"protocol.check_suffix", [](TDeploySettings& s, std::string_view v, const std::string&) {
         return FixedText(s.SharedTexts.CheckSuffix, v, 2);
       }},
      {"upgrade.certificate", [](TDeploySettings& s, std::string_view v, const std::string& file) -> std::string {
         if (v.empty()) return "expected a file name";
         std::filesystem::path p{std::string(v)};
         // Example: file "/opt/w/wmqpt.deploy" and value "certs/../pub.pem" give "/opt/w/pub.pem";
         // a file name without a folder leaves the path relative.
         if (p.is_relative()) p = std::filesystem::path(file).parent_path() / p;
         s.PublisherCertificate = p.lexically_normal().string();
         return {};
       }},
      {"test.message_port", [](TDeploySettings& s, std::string_view v, const std::string&) {
         return PortValue(s.MessagePort, v);
       }},
      {"test.probe_port", [](TDeploySettings& s, std::string_view v, const std::string&) {
         return PortValue(s.ProbePort, v);
       }},
      {"test.report_port", [](TDeploySettings& s, std::string_view v, const std::string&) {
         return PortValue(s.ReportPort, v);
       }},
      {"upgrade.check_timeout_ms", [](TDeploySettings& s, std::string_view v, const std::string&) {
         return MillisecondsValue(s.UpgradeCheckMs, v, TDeploySettings::kMaxUpgradeCheckMs);
       }},
      {"test.upgrade_port", [](TDeploySettings& s, std::string_view v, const std::string&) {
         return PortValue(s.UpgradePort, v);
       }},
      {"test.dns_port", [](TDeploySettings& s, std::string_view v, const std::string&) {
         return PortValue(s.DiagDnsPort, v);
       }},
      {"test.http_port", [](TDeploySettings& s, std::string_view v, const std::string&) {
         return PortValue(s.DiagHttpPort, v);
       }},
  };
  return parsers;
}

// "HOST SHORTNAME DISPLAYNAME": the display name is the rest of the line.
std::string ParseSite(std::string_view v, TDeploySite& site) {
  constexpr const char* kExpected = "expected HOST SHORTNAME DISPLAYNAME";
  // Example: "h.test S1 Site one" gives host h.test, short name S1 and display name "Site one";
  // fewer than three fields fail.
  size_t a = v.find_first_of(" \t");
  if (a == std::string_view::npos) return kExpected;
  std::string_view rest = Trim(v.substr(a));
  size_t b = rest.find_first_of(" \t");
  if (b == std::string_view::npos) return kExpected;
  std::string_view host = v.substr(0, a), shortName = rest.substr(0, b), display = Trim(rest.substr(b));
  if (!IsToken(host) || !IsToken(shortName) || display.empty() || !IsUtf8(display)) return kExpected;
  site = {std::string(host), std::string(shortName), std::string(display)};
  return {};
}

}  // namespace

void TDeploySettings::Parse(std::string_view text, const std::string& fileName) {
  // The byte-order mark is dropped only at the very start, so the first line's key still matches.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Set by the first valid diag.site line: only that line empties the built-in table, and later
  // ones append.
  bool sitesFromFile = false;
  auto warn = [&](size_t line, const std::string& what) {
    // Warnings 1..100 are kept, the 101st call adds one closing line, and every call after that
    // adds nothing; warnings Load pushed before Parse count too.
    if (Warnings.size() < kMaxWarnings)
      Warnings.push_back(fileName + ":" + std::to_string(line) + ": " + what);
    else if (Warnings.size() == kMaxWarnings)
      Warnings.push_back(fileName + ": further problems are not listed");
  };
  size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    // Past the last newline, the rest of the text is the final line, so a file without a trailing
    // newline loses nothing.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    std::string_view line = Trim(raw);
    // Only whole-line comments are skipped: in "key = v # note", the "# note" stays in the value.
    if (line.empty() || line.front() == '#') continue;
    // The first '=' splits, so a value may itself contain '='.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      warn(lineNo, "expected key = value");
      continue;
    }
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    auto it = Parsers().find(key);
    if (it == Parsers().end()) {
      // Only printable keys are echoed back; anything else is shown as bytes.
      warn(lineNo, IsToken(key) ? "unknown key \"" + std::string(key) + "\"" : std::string("unknown key"));
      continue;
    }
    std::string problem;
    if (key == "diag.site") {
      TDeploySite site;
      problem = ParseSite(value, site);
      if (problem.empty()) {
        // A malformed site line neither clears the table nor marks sites as read.
        if (!sitesFromFile) DiagSites.clear();
        sitesFromFile = true;
        DiagSites.push_back(std::move(site));
      }
    } else {
      problem = it->second(*this, value, fileName);
    }
    if (!problem.empty()) warn(lineNo, std::string(key) + ": " + problem);
  }
}

void TDeploySettings::Load(const std::string& fileName, bool required) {
  std::error_code ec;
  // The error_code form of exists does not throw; an error reads as a missing file.
  if (!std::filesystem::exists(fileName, ec)) {
    if (required) Warnings.push_back(fileName + ": no such file; built-in settings are used");
    return;
  }
  std::ifstream in(fileName, std::ios::binary);
  if (!in) {
    Warnings.push_back(fileName + ": cannot be read; built-in settings are used");
    return;
  }
  // Read in steps up to one byte past the limit: a file of a few hundred
  // bytes costs a few hundred bytes (not a zeroed megabyte at every start).
  std::string text;
  char chunk[16384];
  // The test uses gcount, not the stream state: a short last read sets failbit yet still appends
  // its bytes, and the next read returns nothing and ends the loop.
  while (text.size() <= kMaxFileSize && in.read(chunk, sizeof chunk).gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
  }
  // bad() marks a read error; the failbit and eofbit that an ordinary end of file leaves are not
  // checked.
  if (in.bad()) {
    Warnings.push_back(fileName + ": cannot be read; built-in settings are used");
    return;
  }
  if (text.size() > kMaxFileSize) {
    text.resize(kMaxFileSize);
    // Drop the line that the limit cuts in two.
    size_t nl = text.rfind('\n');
    // Cut back to just after the last newline within the limit; with no newline, nothing is
    // parsed.
    text.resize(nl == std::string::npos ? 0 : nl + 1);
    Warnings.push_back(fileName + ": larger than " + std::to_string(kMaxFileSize) +
                       " bytes; the rest is ignored");
  }
  Parse(text, fileName);
}

TDeployFileChoice ChooseDeployFile(const std::string& exePath, const std::string& explicitFile) {
  if (!explicitFile.empty()) return {explicitFile, true};
  // An empty WMQPT_DEPLOY counts as unset and falls through to the file beside the executable.
  if (const char* env = std::getenv("WMQPT_DEPLOY"); env && *env) return {env, true};
  // Only this fallback returns Required false, so a missing default file gives no warning in Load.
  return {(std::filesystem::path(exePath).parent_path() / std::string(TDeploySettings::kFileName)).string(), false};
}
