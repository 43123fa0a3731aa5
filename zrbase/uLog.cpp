/*
 * Writes timestamped entries to a file and routes the program's entries through one replaceable
 * log object. TAppLog holds its own mutex across each write it passes on, so swapping or freeing
 * the log waits for a write in progress. TFileLog has a second mutex around its stream.
 */
#include "zrbase/uLog.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <utility>

TAppLog AppLog;

TFileLog::TFileLog(const std::string& fileName)
    : stream_(std::make_unique<TFileStream>(fileName, fmCreate)) {}

void TFileLog::WriteEntry(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  // The stamp and its CR LF come from one strftime call; their 21 bytes fit the 32-byte buffer.
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S\r\n", &local);

  // One write per entry, so that a reader never sees half a header.
  std::string entry;
  entry.reserve(n + text.size() + 4);
  entry.append(stamp, n).append(text).append("\r\n\r\n");
  std::lock_guard lock(mutex_);
  size_t done = 0;
  while (done < entry.size()) {
    // The entry goes out in pieces of at most INT32_MAX bytes because each count is passed as a
    // 32-bit int.
    auto piece = static_cast<int32_t>(std::min<size_t>(entry.size() - done, INT32_MAX));
    stream_->WriteBuffer(entry.data() + done, piece);
    done += static_cast<size_t>(piece);
  }
}

std::string LogFileName(const std::string& exePath, const std::string& homeDir) {
  std::filesystem::path exe(exePath);
  // With no home folder the executable's whole path is kept; otherwise only its file name is
  // placed inside the folder.
  std::filesystem::path name = homeDir.empty() ? exe : std::filesystem::path(homeDir) / exe.filename();
  return name.replace_extension(".log").string();
}

void TAppLog::Create(const std::string& fileName) { Assign(std::make_unique<TFileLog>(fileName)); }

void TAppLog::Assign(std::unique_ptr<TAbstractLog> log) {
  std::unique_ptr<TAbstractLog> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(log_, std::move(log));
  }
  // The old log closes outside the lock.
}

void TAppLog::Free() { Assign(nullptr); }

bool TAppLog::Exists() const {
  std::lock_guard lock(mutex_);
  return log_ != nullptr;
}

void TAppLog::WriteEntry(std::string_view text) {
  std::lock_guard lock(mutex_);
  // The lock is held during the log's own write, so Assign cannot destroy a log while an entry is
  // still being written to it.
  if (log_) log_->WriteEntry(text);
}
