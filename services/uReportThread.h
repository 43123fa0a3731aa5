// The usage report: while the user is logged in, a thread sends the service
// a short report every three minutes over a connection of its own to the
// report port of the message server in use (the device's screen and system,
// the program's build, a few settings counters and the current login's
// values). Nothing is shown and nothing depends on the outcome.
//
// Timing: the first report is due PeriodMs after the thread starts, the next
// PeriodMs after the last successful one; intervals are taken on the
// wrapping 32-bit millisecond counter. After a failed attempt the next one
// waits 100 ms, then twice as long after each further failure, up to
// PeriodMs (a refusing port must not cost a connection every 100 ms).
//
// Threads: the report thread alone owns its connection, request and
// response. It reads the address of the server in use from the session's
// client under the client's exchange lock (so it never interleaves with
// another thread's exchange), and the settings and session values through
// their own locks. The owner creates the thread after the login and destroys
// it at the end: the destructor asks it to stop, cuts a report in progress
// short, and waits until it has ended.
//
// Plain C++: the window layer passes the screen's size and depth in.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/OsVersion.h"
#include "protocol/uMsgPackEx.h"

class TdmMain;

// The primary screen: pixels and bits per pixel.
struct TReportScreen {
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t Depth = 0;
};

// The session and settings values a report carries, read at its moment.
struct TReportSource {
  int32_t ClientBuild = 0;
  int32_t FirstRun = 0;
  int32_t RunCount = 0;
  int32_t UploadCount = 0;
  std::string CityViewHitCount;  // GBK
  int32_t EchoA = 0;
  int32_t EchoB = 0;
  int32_t Region = 0;
  std::string UserName;  // GBK
  std::string Terminal;  // GBK
  uint32_t StartTick = 0;
  int32_t ListCity = 0;
  uint32_t ListStartTick = 0;
};

// The first bytes of the report's Platform text; the service reads the
// settings value after it.
inline constexpr std::string_view kReportPlatformPrefix = "WinCE||";

// Text cut to at most N bytes without splitting a double-byte character
// whose bytes are both above 0xA0: a longer text keeps its first N bytes,
// or N - 1 when an odd number of those bytes is above 0xA0.
std::string CutToBytes(std::string_view text, size_t n);

// The report for the moment Now (tick count).
TMPUserReport02Request MakeUsageReport(const TReportScreen& screen, const TOsVersion& os,
                                       const TReportSource& source, uint32_t now);

// The values of Dm's settings and session, read now.
TReportSource ReadReportSource(TdmMain& dm);

// When the next report is due, on the wrapping millisecond counter: one
// period after the start and after each success; after a failure, RetryMs
// later, doubling with each further failure up to the period.
class TReportSchedule {
 public:
  static constexpr uint32_t kFirstRetryMs = 100;

  TReportSchedule(uint32_t start, uint32_t periodMs) : lastReport_(start), periodMs_(periodMs) {}
  bool Due(uint32_t now) const {
    if (now - lastReport_ < periodMs_) return false;
    return retryMs_ == 0 || now - lastFailure_ >= retryMs_;
  }
  void Succeeded(uint32_t now) {
    lastReport_ = now;
    retryMs_ = 0;
  }
  void Failed(uint32_t now) {
    lastFailure_ = now;
    retryMs_ = retryMs_ == 0 ? kFirstRetryMs : std::min(retryMs_ * 2, periodMs_);
  }
  // Milliseconds from Now until Due holds (0: due now).
  uint32_t UntilDue(uint32_t now) const {
    const uint32_t sinceReport = now - lastReport_;
    uint32_t wait = sinceReport < periodMs_ ? periodMs_ - sinceReport : 0;
    if (retryMs_ != 0 && now - lastFailure_ < retryMs_) wait = std::max(wait, retryMs_ - (now - lastFailure_));
    return wait;
  }
  // The wait after the last failure (0 while none since the last success).
  uint32_t RetryMs() const { return retryMs_; }

 private:
  uint32_t lastReport_;
  uint32_t periodMs_;
  uint32_t lastFailure_ = 0;
  uint32_t retryMs_ = 0;
};

class TReportThread {
 public:
  struct TOptions {
    TReportScreen Screen;
    // Empty: the running system's (ReadOsVersion).
    bool OsGiven = false;
    TOsVersion Os;
    uint32_t PeriodMs = 180000;
    // The longest sleep between two looks at the schedule: the thread
    // sleeps until the next report is due, or this long when that is later
    // (an injected Tick may run apart from the real clock).
    uint32_t PollMs = 60000;
    // How long the report's reads may wait.
    int32_t TimeoutMs = 30000;
    // The millisecond counter; empty: GetTickCount.
    std::function<uint32_t()> Tick;
  };

  // Starts the thread at once. Dm must outlive it.
  TReportThread(TdmMain& dm, TOptions options);
  // Terminate, then wait for the thread.
  ~TReportThread();
  TReportThread(const TReportThread&) = delete;
  TReportThread& operator=(const TReportThread&) = delete;

  // Asks the thread to stop; a report in progress is cut short.
  void Terminate();

  // Reports sent successfully, and attempts that failed.
  uint64_t Reports() const { return reports_.load(); }
  uint64_t Failures() const { return failures_.load(); }

 private:
  void Execute();
  // One poll: a report when one is due. Raises what the attempt raised.
  void ReportIfDue();
  void SendReport();
  uint32_t Now() const;

  TdmMain& dm_;
  TOptions options_;
  std::atomic<uint64_t> reports_{0}, failures_{0};

  TReportSchedule schedule_{0, 0};  // owned by the thread

  std::mutex mutex_;
  std::condition_variable wake_;
  bool terminated_ = false;  // guarded by mutex_
  int activeSocket_ = -1;    // the report's socket while one runs; guarded by mutex_
  std::thread thread_;       // last: started when everything else exists
};
