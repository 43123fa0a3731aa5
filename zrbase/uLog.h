// The program's file log. It lives beside the executable (its path with the
// extension replaced by ".log", or in the home folder given at start-up), is
// created anew at each start and has no size limit and no rotation.
//
// An entry is a date-time line "YYYY-MM-DD HH:MM:SS" (local time), CR LF, the
// text's bytes as given (callers pass GBK or UTF-8 as they have it), CR LF,
// CR LF: entries are separated by an empty line.
//
// Any thread may write: WriteEntry holds a lock so that entries of background
// threads never interleave.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "zrbase/ZRClasses.h"

class TAbstractLog {
 public:
  TAbstractLog() = default;
  TAbstractLog(const TAbstractLog&) = delete;
  TAbstractLog& operator=(const TAbstractLog&) = delete;
  virtual ~TAbstractLog() = default;
  virtual void WriteEntry(std::string_view text) = 0;
};

class TFileLog : public TAbstractLog {
 public:
  // Creates the file anew (emptied when it exists); raises EFCreateError
  // naming the file and the reason when it cannot be created.
  explicit TFileLog(const std::string& fileName);
  // Appends one entry; a failing write raises EWriteError.
  void WriteEntry(std::string_view text) override;
  const std::string& FileName() const { return stream_->FileName(); }

 private:
  std::mutex mutex_;
  std::unique_ptr<TFileStream> stream_;  // guarded by mutex_
};

// The log's file name: beside the executable, its path with the extension
// replaced by ".log" ("/opt/wmqpt/wmqpt" -> "/opt/wmqpt/wmqpt.log"), or, with
// a home folder, that name inside the folder ("/tmp/h" -> "/tmp/h/wmqpt.log").
std::string LogFileName(const std::string& exePath, const std::string& homeDir = {});

// The program's log, present from start-up to the end of the run. Writing
// while there is no log does nothing; any thread may write.
class TAppLog {
 public:
  // Creates the file log (see TFileLog) and makes it the program's log.
  void Create(const std::string& fileName);
  // Makes Log the program's log (tests may pass any log).
  void Assign(std::unique_ptr<TAbstractLog> log);
  // Frees the log, which closes its file.
  void Free();
  bool Exists() const;
  void WriteEntry(std::string_view text);

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<TAbstractLog> log_;  // guarded by mutex_
};

extern TAppLog AppLog;
