#include "exchange/ExchangeUpgradeSite.h"

#include <charconv>
#include <vector>

#include "protocol/uMsgConst.h"
#include "zrbase/ZRSysUtils.h"

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void ApplySwitch(std::string_view sw, TUpgradeFileFaults& f) {
  sw = Trim(sw);
  const size_t eq = sw.find('=');
  const std::string_view name = sw.substr(0, eq);
  const std::string_view value = eq == std::string_view::npos ? std::string_view() : sw.substr(eq + 1);
  auto flag = [&](bool& target) {
    if (value.empty() || value == "1")
      target = true;
    else if (value == "0")
      target = false;
    else
      throw Exception("bad value for " + std::string(name) + ": \"" + std::string(value) + "\" (0 or 1)");
  };
  if (name == "404") {
    flag(f.NotFound);
  } else if (name == "no-length") {
    flag(f.NoLength);
  } else if (name == "cut") {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (value.empty() || ec != std::errc() || p != value.data() + value.size() || v < -1)
      throw Exception("bad value for cut: \"" + std::string(value) + "\" (-1 or more)");
    f.CutAfter = v;
  } else if (name == "none" && value.empty()) {
    f = TUpgradeFileFaults();
  } else {
    throw Exception("unknown upgrade fault switch \"" + std::string(sw) + "\"");
  }
}

}  // namespace

std::string TUpgradeFileFaults::ToText() const {
  std::string s;
  auto add = [&](const std::string& part) { s += (s.empty() ? "" : " ") + part; };
  if (NotFound) add("404");
  if (NoLength) add("no-length");
  if (CutAfter >= 0) add("cut=" + std::to_string(CutAfter));
  return s.empty() ? "none" : s;
}

TUpgradeSite::TUpgradeSite(std::string dir) : dir_(std::move(dir)) {}

std::string TUpgradeSite::VersionPath() {
  return std::string(MsgConst::UpgradeBasePath) + std::string(MsgConst::UpgradeVersionFile);
}

std::string TUpgradeSite::ProgramPath() {
  return std::string(MsgConst::UpgradeBasePath) + std::string(MsgConst::UpgradeProgramFile);
}

void TUpgradeSite::Install(TExchangeHttp& server) {
  server.Route("GET", VersionPath(), [this](const THttpRequest&) {
    return Serve(MsgConst::UpgradeVersionFile, VersionFaults(), versionServed_);
  });
  server.Route("GET", ProgramPath(), [this](const THttpRequest&) {
    return Serve(MsgConst::UpgradeProgramFile, ProgramFaults(), programServed_);
  });
}

THttpReply TUpgradeSite::Serve(std::string_view fileName, const TUpgradeFileFaults& faults,
                               std::atomic<uint64_t>& counter) {
  if (faults.NotFound || dir_.empty()) return THttpReply::Text(404, "not found\n");
  THttpReply reply;
  reply.Headers.emplace_back("Content-Type",
                             fileName.ends_with(".txt") ? "text/plain" : "application/octet-stream");
  reply.BodyFile = dir_ + "/" + std::string(fileName);
  reply.WithLength = !faults.NoLength;
  reply.CutAfter = faults.CutAfter;
  if (faults.CutAfter < 0) ++counter;
  return reply;
}

void TUpgradeSite::ApplyFaultSpec(std::string_view spec) {
  spec = Trim(spec);
  bool version = true, program = true;
  if (const size_t colon = spec.find(':'); colon != std::string_view::npos) {
    const std::string_view target = Trim(spec.substr(0, colon));
    if (target == "version")
      program = false;
    else if (target == "program")
      version = false;
    else
      throw Exception("unknown upgrade file \"" + std::string(target) + "\" (version or program)");
    spec = spec.substr(colon + 1);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  TUpgradeFileFaults v = versionFaults_, p = programFaults_;
  for (size_t pos = 0; pos <= spec.size();) {
    size_t comma = spec.find(',', pos);
    if (comma == std::string_view::npos) comma = spec.size();
    const std::string_view sw = spec.substr(pos, comma - pos);
    if (version) ApplySwitch(sw, v);
    if (program) ApplySwitch(sw, p);
    pos = comma + 1;
  }
  versionFaults_ = v;
  programFaults_ = p;
}

TUpgradeFileFaults TUpgradeSite::VersionFaults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return versionFaults_;
}

TUpgradeFileFaults TUpgradeSite::ProgramFaults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return programFaults_;
}
