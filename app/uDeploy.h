// The deployment settings: the values that an installation supplies rather
// than the program (service endpoints, the server lists, diagnostic tables,
// the texts shared with the service) and, for tests, port overrides.
//
// They come from a text file, "wmqpt.deploy" beside the executable unless
// --deploy FILE or WMQPT_DEPLOY names another. Without a file the built-in
// defaults apply, which point at the local exchange on loopback, so the
// program runs out of the box.
//
// File format (UTF-8): one "key = value" per line; blanks around key and
// value are ignored; empty lines and lines whose first non-blank character is
// "#" are skipped; a CR before the line end and a UTF-8 byte-order mark at
// the start are ignored. A later line for the same key replaces the earlier
// value, except for "diag.site", whose lines add up (the first one in a file
// replaces the built-in table). An unknown key or a malformed value is
// reported as a warning "FILE:LINE: text" and otherwise ignored: the value
// keeps its default (or what an earlier line set). Keys:
//
//   service.host          service host name or IPv4 text (the client's Host)
//   service.probe_host    a name under the service's domain without an
//                         address (empty: none)
//   service.servers       built-in message servers: IPv4 texts joined by ","
//   service.connect_timeout_ms
//                         how long one connect to a message server may
//                         wait, ms (1..600000; 5000 when not given)
//   diag.servers          the diagnostics' server table: IPv4 texts, ","
//   diag.site             one public web site: HOST SHORTNAME DISPLAYNAME
//                         (DISPLAYNAME is the rest of the line, UTF-8)
//   diag.dns_server       the public DNS server of the diagnostics (IPv4)
//   diag.users            diagnostic user names, joined by "," (UTF-8)
//   idcheck.host_chinanet identity look-up host (电信): host or host:port
//   idcheck.host_cnc      identity look-up host (网通): host or host:port
//   idcheck.tag           the five-character digest tag of the look-ups
//   protocol.check_prefix the five-byte prefix of the Check digest text
//   protocol.check_suffix the two-byte suffix of the Check digest text
//   upgrade.certificate   the publisher certificate (PEM) that downloaded
//                         executables are verified against; a relative path
//                         is taken from the deployment file's folder
//   upgrade.check_timeout_ms
//                         the longest the upgrade check's request for the
//                         version file may take, head and body, in
//                         milliseconds (1..600000; default 10000)
//   test.message_port     message-server TCP port (tests only)
//   test.probe_port       message-server UDP probe port (tests only)
//   test.report_port      usage-report TCP port (tests only)
//   test.upgrade_port     upgrade HTTP port (tests only)
//   test.dns_port         the diagnostics' DNS port, 53 (tests only)
//   test.http_port        the diagnostics' web-site port, 80 (tests only)
//
// Protocol texts, tags and host names are printable ASCII without blanks.
// Parsing never raises on file content; only Load's failure to read an
// existing file is reported (as a warning too).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/uMsgConst.h"
#include "protocol/uMsgPack.h"
#include "zrnet/ZRTCPMSClient.h"

// One public web site of the network diagnostics.
struct TDeploySite {
  std::string HostName;     // ASCII host name
  std::string ShortName;    // a short Latin tag
  std::string DisplayName;  // the site's name as its home page writes it (UTF-8)
  bool operator==(const TDeploySite&) const = default;
};

struct TDeploySettings {
  // The file name looked for beside the executable.
  static constexpr std::string_view kFileName = "wmqpt.deploy";
  // Warnings stop being collected after this many (one more line says so).
  static constexpr size_t kMaxWarnings = 100;
  // Files larger than this are read only up to here (with a warning).
  static constexpr size_t kMaxFileSize = 1 << 20;

  std::string ServiceHost = "127.0.0.1";
  std::string ProbeHost;
  // Comma-separated, no trailing comma (the client's built-in added list).
  std::string ServerList = "127.0.0.2,127.0.0.3";
  // The bound on one connect attempt to a message server, ms.
  static constexpr uint32_t kMaxConnectTimeoutMs = 600000;
  uint32_t ConnectTimeoutMs = TZRCustomTCPMSClient::kDefaultConnectTimeout;
  std::vector<std::string> DiagServers = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  std::vector<TDeploySite> DiagSites = {
      {"localhost", "LO1", "本地交换站"},
      {"localhost", "LO2", "本地交换站"},
      {"localhost", "LO3", "本地交换站"},
      {"localhost", "LO4", "本地交换站"},
  };
  std::string DiagDnsServer = "127.0.0.1";
  // GBK bytes, as user names are everywhere else.
  std::vector<std::string> DiagUsers = {"kqe719", "tob20731", "zvprob"};
  // The local exchange serves the look-up sites on a port of their own.
  std::string IdCheckHostChinaNet = "127.0.0.1:" + std::to_string(MsgConst::IdCheckPort);
  std::string IdCheckHostCnc = "127.0.0.1:" + std::to_string(MsgConst::IdCheckPort);
  std::string IdCheckTag{MsgConst::IdCheckTag};
  TMPSharedTexts SharedTexts;
  // Empty: none configured (every downloaded executable fails verification).
  std::string PublisherCertificate;
  // The version file is a few bytes: a site that does not deliver it within
  // this bound counts as not reachable (the weekly check before a login
  // waits no longer).
  static constexpr uint32_t kMaxUpgradeCheckMs = 600000;
  uint32_t UpgradeCheckMs = 10000;

  uint16_t MessagePort = MsgConst::MessagePort;
  uint16_t ProbePort = MsgConst::ProbePort;
  uint16_t ReportPort = MsgConst::ReportPort;
  uint16_t UpgradePort = MsgConst::UpgradePort;

  // The ports the diagnostics use for the public DNS server and the public
  // web sites; only tests move them.
  uint16_t DiagDnsPort = 53;
  uint16_t DiagHttpPort = 80;

  // What the last Parse/Load found wrong, each "FILE:LINE: text".
  std::vector<std::string> Warnings;

  // Applies the lines of Text (the content of FileName, which only names the
  // file in warnings and anchors a relative certificate path) on top of the
  // current values. Never raises.
  void Parse(std::string_view text, const std::string& fileName);
  // Reads and parses the file. A missing file leaves the defaults, with a
  // warning only when Required (a file named explicitly); a file that cannot
  // be read gives a warning. Never raises.
  void Load(const std::string& fileName, bool required);
};

// The deployment file to use: Explicit when not empty (from --deploy), else
// WMQPT_DEPLOY when set and not empty, else "wmqpt.deploy" in the folder of
// ExePath. Required tells whether the file was named explicitly.
struct TDeployFileChoice {
  std::string FileName;
  bool Required = false;
};
TDeployFileChoice ChooseDeployFile(const std::string& exePath, const std::string& explicitFile);
