/*
 * Serves the upgrade site's version file and program over HTTP, with fault switches for each file.
 * Install adds GET routes at the fixed paths, and each request reads that file's current faults
 * under the mutex. Serve then builds a reply that points at the file in the folder, so the file is
 * read per request. ApplyFaultSwitches changes the faults of one file or both.
 */
#include "exchange/ExchangeUpgradeSite.h"

#include "exchange/ExchangeNet.h"
#include "protocol/uMsgConst.h"
#include "zrbase/ZRSysUtils.h"

namespace {

void ApplySwitch(std::string_view text, TUpgradeFileFaults& f) {
  const ExchangeNet::TSwitch sw(text);
  if (sw.Name == "404") {
    f.NotFound = sw.Flag();
  } else if (sw.Name == "no-length") {
    f.NoLength = sw.Flag();
  } else if (sw.Name == "cut") {
    const int64_t v = sw.Number("(-1 or more)");
    // Only -1 turns cutting off; anything below it is refused.
    if (v < -1) throw Exception("bad value for cut: \"" + std::string(sw.Value) + "\" (-1 or more)");
    f.CutAfter = v;
  } else if (sw.Name == "none" && sw.Value.empty()) {
    // A bare "none" resets every fault of the file; "none=1" falls through to the unknown-switch
    // error.
    f = TUpgradeFileFaults();
  } else {
    throw Exception("unknown upgrade fault switch \"" + std::string(sw.Text) + "\"");
  }
}

}  // namespace

std::string TUpgradeFileFaults::ToText() const {
  std::string s;
  // Parts are joined by single spaces, e.g. NotFound and CutAfter 10 give "404 cut=10".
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
  // With no folder every request is answered 404, and 404 replies are not counted.
  if (faults.NotFound || dir_.empty()) return THttpReply::Text(404, "not found\n");
  THttpReply reply;
  reply.Headers.emplace_back("Content-Type",
                             fileName.ends_with(".txt") ? "text/plain" : "application/octet-stream");
  reply.BodyFile = dir_ + "/" + std::string(fileName);
  reply.WithLength = !faults.NoLength;
  reply.CutAfter = faults.CutAfter;
  // Cut replies are not counted, but replies without a length still count as full.
  if (faults.CutAfter < 0) ++counter;
  return reply;
}

void TUpgradeSite::ApplyFaultSwitches(std::string_view switches) {
  const ExchangeNet::TSwitchList list(switches);
  // Without a "version:" or "program:" target, the switches apply to both files.
  bool version = true, program = true;
  if (list.HasTarget) {
    if (list.Target == "version")
      program = false;
    else if (list.Target == "program")
      version = false;
    else
      throw Exception("unknown upgrade file \"" + std::string(list.Target) + "\" (version or program)");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The switches are applied to copies, so a bad switch throws before anything is stored.
  TUpgradeFileFaults v = versionFaults_, p = programFaults_;
  for (const std::string_view sw : list.Switches) {
    if (version) ApplySwitch(sw, v);
    if (program) ApplySwitch(sw, p);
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
