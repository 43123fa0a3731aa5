// Makes the program's log (AppLog) a list in memory for the life of the
// object, so tests can see what was logged.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zrbase/uLog.h"

namespace testsupport {

class CaptureLog {
 public:
  CaptureLog() { AppLog.Assign(std::make_unique<Sink>(*this)); }
  ~CaptureLog() { AppLog.Free(); }
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  std::vector<std::string> Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Every entry joined, for substring checks.
  std::string All() const {
    std::string all;
    for (const auto& e : Entries()) all += e + "\n";
    return all;
  }

 private:
  class Sink : public TAbstractLog {
   public:
    explicit Sink(CaptureLog& owner) : owner_(owner) {}
    void WriteEntry(std::string_view text) override {
      std::lock_guard lock(owner_.mutex_);
      owner_.entries_.emplace_back(text);
    }

   private:
    CaptureLog& owner_;
  };

  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

}  // namespace testsupport
