/*
 * Tests the file log, the process-wide AppLog holder and LogFileName. Each test gets its own
 * temporary folder, which SetUp empties and creates and TearDown removes after freeing AppLog, so
 * no test inherits another's log or files. A file log's output is read back whole and checked by
 * SplitEntries, which requires every entry to be a date-time line, the text and a blank line, all
 * ended by CRLF. MemoryLog gathers entries in a vector the test owns, so AppLog's routing can be
 * checked without a file. LogFileName is checked as a pure function of an executable path and a
 * home folder.
 */
#include "zrbase/uLog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name in the folder name keep concurrent runs and different tests
    // from sharing files.
    dir_ = fs::temp_directory_path() /
           ("ulog_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removing first clears anything left by an earlier run that had the same process id and test
    // name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // AppLog is global state, so it is freed here for the next test to start with no log, and
    // before the folder it may write into is removed.
    AppLog.Free();
    fs::remove_all(dir_);
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Binary mode keeps every CR byte. A file that cannot be opened reads as an empty string,
    // because the iterator starts at end of stream.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
};

// Splits a log into its entries' texts; false when an entry does not begin
// with a "YYYY-MM-DD HH:MM:SS" line or does not end with an empty line.
bool SplitEntries(std::string_view log, std::vector<std::string>& texts) {
  // Each '0' accepts any digit and every other character must match exactly, so the date line is
  // checked for shape, not value.
  static constexpr std::string_view kShape = "0000-00-00 00:00:00\r\n";
  while (!log.empty()) {
    if (log.size() < kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
      bool digit = log[i] >= '0' && log[i] <= '9';
      if (kShape[i] == '0' ? !digit : log[i] != kShape[i]) return false;
    }
    log.remove_prefix(kShape.size());
    // Only a CRLF pair ends an entry, so a text may hold single CRLFs, as the GBK test text does.
    // An empty text leaves the pair right after the date line and yields "".
    size_t end = log.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    texts.emplace_back(log.substr(0, end));
    log.remove_prefix(end + 4);
  }
  return true;
}

// A log that keeps what it is given.
class MemoryLog : public TAbstractLog {
 public:
  // Only a reference is kept, so the vector must outlive this log, including while AppLog owns it.
  explicit MemoryLog(std::vector<std::string>& entries) : entries_(entries) {}
  void WriteEntry(std::string_view text) override { entries_.emplace_back(text); }

 private:
  std::vector<std::string>& entries_;
};

}  // namespace

TEST_F(LogTest, EntriesAreADateTimeLineTheTextAndAnEmptyLine) {
  // The array holds an embedded zero byte before its own terminator; sizeof minus one drops only
  // the terminator, so the entry checks that CR, LF, zero and non-ASCII bytes all pass through
  // unchanged.
  static const char kGbk[] = "\xB5\xC7\xC2\xBC\r\nline two\0";  // GBK bytes, kept as given
  std::string path = Path("wmqpt.log");
  {
    // The temporary stream is closed at the end of this statement, so the stale text is on disk
    // before TFileLog opens the file, and the empty check below shows it was truncated.
    std::ofstream(path) << "left over from the last run";
    TFileLog log(path);
    EXPECT_EQ(log.FileName(), path);
    EXPECT_EQ(Contents(path), "");  // created anew
    log.WriteEntry("first");
    log.WriteEntry(std::string_view(kGbk, sizeof kGbk - 1));
    log.WriteEntry("");
  }
  std::vector<std::string> texts;
  ASSERT_TRUE(SplitEntries(Contents(path), texts)) << Contents(path);
  EXPECT_EQ(texts, (std::vector<std::string>{"first", std::string(kGbk, sizeof kGbk - 1), ""}));
}

TEST_F(LogTest, AFileThatCannotBeCreatedRaises) {
  // The direct constructor and AppLog.Create both raise EFCreateError, and a failed Create leaves
  // AppLog with no log.
  EXPECT_THROW(TFileLog(Path("no-such-folder/wmqpt.log")), EFCreateError);
  EXPECT_THROW(AppLog.Create(Path("no-such-folder/wmqpt.log")), EFCreateError);
  EXPECT_FALSE(AppLog.Exists());
}

TEST_F(LogTest, EntriesFromManyThreadsStayWhole) {
  std::string path = Path("threads.log");
  AppLog.Create(path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) AppLog.WriteEntry("thread " + std::to_string(t) + " entry " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  // Freeing before reading lets the file be read only after every entry is written.
  AppLog.Free();
  std::vector<std::string> texts;
  ASSERT_TRUE(SplitEntries(Contents(path), texts));
  // Four threads of 200 entries each give 800.
  ASSERT_EQ(texts.size(), 800u);
  std::vector<int> perThread(4);
  for (const std::string& t : texts) {
    int thread = -1, entry = -1;
    ASSERT_EQ(std::sscanf(t.c_str(), "thread %d entry %d", &thread, &entry), 2) << t;
    ASSERT_TRUE(thread >= 0 && thread < 4);
    // Threads may interleave, but each thread's numbers must come back as 0, 1, 2 in turn;
    // perThread holds the next number expected per thread.
    EXPECT_EQ(entry, perThread[thread]++);  // each thread's entries in its own order
  }
}

TEST_F(LogTest, AppLogWritesOnlyWhileALogExists) {
  // With no log assigned the entry is dropped without an exception.
  AppLog.WriteEntry("nobody listens");
  std::vector<std::string> entries;
  AppLog.Assign(std::make_unique<MemoryLog>(entries));
  EXPECT_TRUE(AppLog.Exists());
  AppLog.WriteEntry("kept");
  AppLog.Free();
  EXPECT_FALSE(AppLog.Exists());
  AppLog.WriteEntry("dropped");
  EXPECT_EQ(entries, std::vector<std::string>{"kept"});
}

TEST(LogFileName, ReplacesTheExtensionOrMovesToTheHomeFolder) {
  struct Case {
    const char* exe;
    const char* home;
    const char* log;
  };
  // The cases cover an extension that is added or replaced, a dot in a folder name that is not
  // taken as an extension, and a home folder given with or without its trailing slash.
  const Case cases[] = {
      {"/opt/wmqpt/wmqpt", "", "/opt/wmqpt/wmqpt.log"},
      {"/opt/wmqpt/wmqpt.exe", "", "/opt/wmqpt/wmqpt.log"},
      {"/opt/v1.2/wmqpt", "", "/opt/v1.2/wmqpt.log"},
      {"wmqpt", "", "wmqpt.log"},
      {"/opt/wmqpt/wmqpt", "/tmp/home", "/tmp/home/wmqpt.log"},
      {"/opt/wmqpt/wmqpt", "/tmp/home/", "/tmp/home/wmqpt.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogFileName(c.exe, c.home), c.log) << c.exe << " " << c.home;
}
