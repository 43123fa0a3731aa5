// The upgrade site of the local exchange: the version file and the new
// executable under the fixed base path, served from a folder (the files
// "wmqptvi.txt" and "radod.exe" in it, read at each request, so a test may
// change them while the exchange runs), with fault switches for the tests.
//
// Thread-safe: the routes run on the HTTP server's connection threads, the
// switches may change from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "exchange/ExchangeHttp.h"

// What one file of the site does wrong on purpose (all off by default).
struct TUpgradeFileFaults {
  bool NotFound = false;  // "404": the file is answered 404
  bool NoLength = false;  // "no-length": the reply has no Content-Length
  int64_t CutAfter = -1;  // "cut=N": the full length is announced, N body bytes are sent (-1: off)

  bool operator==(const TUpgradeFileFaults&) const = default;
  // "404 no-length cut=10" (the switches that are on), or "none".
  std::string ToText() const;
};

class TUpgradeSite {
 public:
  // Dir: the folder holding the files; empty: every request gets 404.
  explicit TUpgradeSite(std::string dir);

  // The routes of both files on Server.
  void Install(TExchangeHttp& server);

  // Applies "[version:|program:]SW[,SW...]" with SW one of 404[=0|1],
  // no-length[=0|1], cut=N (-1 off) or none, to the file named (both when
  // none is named). Raises Exception for a bad switch; nothing changes then.
  void ApplyFaultSpec(std::string_view spec);
  TUpgradeFileFaults VersionFaults() const;
  TUpgradeFileFaults ProgramFaults() const;

  // Successful full replies of each file (cut and 404 replies excluded).
  uint64_t VersionRequests() const { return versionServed_; }
  uint64_t ProgramDownloads() const { return programServed_; }

  // The paths served, e.g. "/radod/pda/wmqptvi.txt".
  static std::string VersionPath();
  static std::string ProgramPath();

 private:
  THttpReply Serve(std::string_view fileName, const TUpgradeFileFaults& faults,
                   std::atomic<uint64_t>& counter);

  std::string dir_;
  mutable std::mutex mutex_;
  TUpgradeFileFaults versionFaults_;  // guarded by mutex_
  TUpgradeFileFaults programFaults_;  // guarded by mutex_
  std::atomic<uint64_t> versionServed_{0}, programServed_{0};
};
