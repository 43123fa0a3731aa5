/*
 * Tests the basic stream and string-list classes: TFileStream creating, truncating, reading,
 * seeking and reporting open and create failures as exceptions; TMemoryStream growing over gaps
 * and copying from a source's current position; and TStringList splitting at CRLF, LF and CR
 * breaks and joining lines back with CRLF.
 */
#include "zrbase/ZRClasses.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace {
std::string TempPath(const char* name) {
  // The process id in the name keeps parallel test runs from sharing a file.
  return (std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()))).string();
}
}  // namespace

TEST(TFileStream, CreatesTruncatesAndReportsFailures) {
  std::string path = TempPath("zrclasses-file");
  {
    TFileStream f(path, fmCreate | fmShareExclusive);
    f.WriteBuffer("hello world", 11);
  }
  {
    TFileStream f(path, fmCreate);  // truncates
    f.WriteBuffer("hi", 2);
    EXPECT_EQ(f.GetSize(), 2);
  }
  {
    TFileStream f(path, fmOpenRead | fmShareDenyWrite);
    char b[8] = {};
    EXPECT_EQ(f.Remaining(), 2);
    EXPECT_EQ(f.Read(b, 8), 2);
    EXPECT_EQ(f.Remaining(), 0);
    EXPECT_EQ(std::string(b), "hi");
    // Seek returns the new position: 2 bytes long, 1 back from the end gives 1.
    EXPECT_EQ(f.Seek(-1, soEnd), 1);
  }
  std::filesystem::remove(path);
  EXPECT_THROW(TFileStream(path, fmOpenRead), EFOpenError);
  EXPECT_THROW(TFileStream("/nonexistent-dir/x", fmCreate), EFCreateError);
}

TEST(TMemoryStream, GrowsOnWriteAndCopiesOut) {
  TMemoryStream m;
  m.WriteBuffer("abc", 3);
  // Writing past the end fills the gap with zero bytes: "abc", then bytes 3 and 4 zero, then "z"
  // at 5, six bytes in all.
  m.Seek(5, soBeginning);
  m.WriteBuffer("z", 1);
  EXPECT_EQ(m.ToString(), std::string("abc\0\0z", 6));
  m.SetPosition(1);
  TMemoryStream copy;
  // Copies only from the source's position 1 to its end, so five of the six bytes.
  copy.LoadFromStream(m);
  EXPECT_EQ(copy.ToString(), std::string("bc\0\0z", 5));
  char b[4];
  m.SetPosition(6);
  EXPECT_EQ(m.Read(b, 4), 0);
  // At the end Read just returns 0, while ReadBuffer throws when it cannot get every byte asked
  // for.
  EXPECT_THROW(m.ReadBuffer(b, 1), EReadError);
}

TEST(TStringList, SplitsAtEveryKindOfLineBreak) {
  struct {
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\rb\n\r\n", {"a", "b", ""}},
  };
  for (const auto& c : cases) {
    TStringList l;
    l.SetText(c.text);
    EXPECT_EQ(l.Lines(), c.lines) << c.text;
  }
  TStringList l;
  l.SetText("x\ny");
  // GetText ends every line with CRLF, the last one included.
  EXPECT_EQ(l.GetText(), "x\r\ny\r\n");
  EXPECT_EQ(l.IndexOf("y"), 1);
  EXPECT_EQ(l.IndexOf("q"), -1);
}
