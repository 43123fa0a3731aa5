// Parses arbitrary bytes as a deployment settings file. Parsing never
// raises; whatever it accepts must satisfy the rules of each key, and the
// warnings stay within their cap.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/uDeploy.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

bool IsIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c <= ' ' || c > '~') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  TDeploySettings d;
  d.Parse(text, "fuzz.deploy");

  Require(d.Warnings.size() <= TDeploySettings::kMaxWarnings + 1);
  Require(IsToken(d.ServiceHost));
  Require(d.ProbeHost.empty() || IsToken(d.ProbeHost));
  // The server list is IPv4 texts joined by single commas.
  size_t start = 0;
  for (;;) {
    size_t comma = d.ServerList.find(',', start);
    Require(IsIPv4(d.ServerList.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  Require(!d.DiagServers.empty());
  for (const auto& a : d.DiagServers) Require(IsIPv4(a));
  Require(IsIPv4(d.DiagDnsServer));
  Require(!d.DiagSites.empty());
  for (const auto& s : d.DiagSites) Require(IsToken(s.HostName) && IsToken(s.ShortName) && !s.DisplayName.empty());
  for (const auto& u : d.DiagUsers) Require(!u.empty());
  Require(d.IdCheckTag.size() == 5 && d.SharedTexts.CheckPrefix.size() == 5 && d.SharedTexts.CheckSuffix.size() == 2);
  Require(d.MessagePort && d.ProbePort && d.ReportPort && d.UpgradePort);

  // Parsing the same text again on top gives the same values (lines replace,
  // site lines start the table afresh).
  TDeploySettings again = d;
  again.Warnings.clear();
  again.Parse(text, "fuzz.deploy");
  Require(again.ServiceHost == d.ServiceHost && again.ServerList == d.ServerList && again.DiagSites == d.DiagSites);
  return 0;
}
