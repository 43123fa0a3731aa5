#include "zrbase/uLog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("ulog_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    AppLog.Free();
    fs::remove_all(dir_);
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
};

const char kStamp[] = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\r\n)";

// A log that keeps what it is given.
class MemoryLog : public TAbstractLog {
 public:
  explicit MemoryLog(std::vector<std::string>& entries) : entries_(entries) {}
  void WriteEntry(std::string_view text) override { entries_.emplace_back(text); }

 private:
  std::vector<std::string>& entries_;
};

}  // namespace

TEST_F(LogTest, EntriesAreADateTimeLineTheTextAndAnEmptyLine) {
  std::string path = Path("wmqpt.log");
  {
    std::ofstream(path) << "left over from the last run";
    TFileLog log(path);
    EXPECT_EQ(log.FileName(), path);
    EXPECT_EQ(Contents(path), "");  // created anew
    log.WriteEntry("first");
    static const char kGbk[] = "\xB5\xC7\xC2\xBC\r\nline two\0";  // GBK bytes, kept as given
    log.WriteEntry(std::string_view(kGbk, sizeof kGbk - 1));
    log.WriteEntry("");
  }
  std::string text = Contents(path);
  std::regex entries(std::string("^") + kStamp + "first\r\n\r\n" + kStamp +
                     "\xB5\xC7\xC2\xBC\r\nline two\\x00\r\n\r\n" + kStamp + "\r\n\r\n$");
  EXPECT_TRUE(std::regex_match(text, entries)) << text;
}

TEST_F(LogTest, AFileThatCannotBeCreatedRaises) {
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
  AppLog.Free();
  std::string text = Contents(path);
  std::regex entry(std::string(kStamp) + "thread \\d entry \\d+\r\n\r\n");
  auto begin = std::sregex_iterator(text.begin(), text.end(), entry);
  size_t matched = 0, length = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    ++matched;
    length += static_cast<size_t>(it->length());
  }
  EXPECT_EQ(matched, 800u);
  EXPECT_EQ(length, text.size());
}

TEST_F(LogTest, AppLogWritesOnlyWhileALogExists) {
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
