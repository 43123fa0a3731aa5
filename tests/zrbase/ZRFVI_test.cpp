/*
 * Tests that TZRFileVerInfo reads a version record from ELF images, from a path and from a memory
 * buffer, and gives zero numbers and empty strings when anything is wrong. FileTest writes its
 * files into a temporary directory made for each test. The other tests build synthetic images with
 * ElfImage, vary the class, byte order, section numbering, record contents and header fields, and
 * parse them with FromImage. The last test checks DayNumberToDate against the std::chrono civil
 * calendar, and checks the build-date rule that the version tests rely on.
 */
#include "zrbase/ZRFVI.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ElfImage.h"

namespace fs = std::filesystem;

// The version the build wrote into this program (set by tests/zrbase/CMakeLists.txt).
#ifndef WMQPT_TEST_VERSION_MAJOR
#error "WMQPT_TEST_VERSION_* must be defined by the build"
#endif

using testsupport::ElfImage;
using testsupport::Record;

namespace {

// Widens each byte to one char16_t, so the result is right only for ASCII input such as the
// version strings the build defines.
std::u16string U16(const char* ascii) {
  std::u16string out;
  for (; *ascii; ++ascii) out += static_cast<char16_t>(*ascii);
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every failed read must look like this: zero numbers, all ten strings empty, and a build date of
// day 36647 plus build 0, which is 1 May 2000.
void ExpectEmpty(const TZRFileVerInfo& v, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(v.Major, 0);
  EXPECT_EQ(v.Minor, 0);
  EXPECT_EQ(v.Release, 0);
  EXPECT_EQ(v.Build, 0);
  for (const std::u16string* s : {&v.CompanyName, &v.ProductName, &v.ProductVersion, &v.FileVersion,
                                  &v.FileDescription, &v.InternalName, &v.OriginalFilename, &v.LegalCopyright,
                                  &v.LegalTrademarks, &v.Comments}) {
    EXPECT_TRUE(s->empty());
  }
  EXPECT_EQ(v.BuildDateYMD(), (TZRDate{2000, 5, 1}));
}

// Parses bytes held in memory, which is the path the synthetic ElfImage tests take instead of
// writing files.
TZRFileVerInfo Parse(const std::string& image) { return TZRFileVerInfo::FromImage(image.data(), image.size()); }

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name joins the process id and the test name so that concurrent runs and
    // different tests never share files; TearDown removes the directory with everything written
    // into it.
    dir_ = fs::temp_directory_path() / ("zrfvi_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes the bytes under the test directory and returns the full path for TZRFileVerInfo's path
  // constructor.
  std::string Write(const char* name, const std::string& bytes) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  fs::path dir_;
};

}  // namespace

TEST_F(FileTest, ReadsTheVersionTheBuildWroteIntoThisProgram) {
  // /proc/self/exe is the running test executable on Linux, into which the build wrote the record
  // checked below.
  TZRFileVerInfo v("/proc/self/exe");
  EXPECT_EQ(v.Major, WMQPT_TEST_VERSION_MAJOR);
  EXPECT_EQ(v.Minor, WMQPT_TEST_VERSION_MINOR);
  EXPECT_EQ(v.Release, WMQPT_TEST_VERSION_PATCH);
  EXPECT_EQ(v.Build, WMQPT_TEST_BUILD_NUMBER);
  EXPECT_EQ(v.CompanyName, u"WM Freight Exchange");
  EXPECT_EQ(v.ProductName, u"WM-QPT");
  EXPECT_EQ(v.ProductVersion, U16(WMQPT_TEST_VERSION_FULL));
  EXPECT_EQ(v.FileVersion, U16(WMQPT_TEST_VERSION_FULL));
  EXPECT_EQ(v.FileDescription, u"test program");
  EXPECT_EQ(v.InternalName, u"ZRFVI_test");
  EXPECT_EQ(v.OriginalFilename, u"ZRFVI_test");
  EXPECT_EQ(v.LegalCopyright, u"");
  EXPECT_EQ(v.LegalTrademarks, u"");
  EXPECT_EQ(v.Comments, u"");
  // The build date is day 36647 moved forward by the build number, so build 2 would give day
  // 36649, 3 May 2000.
  EXPECT_EQ(v.BuildDate(), 36647 + WMQPT_TEST_BUILD_NUMBER);

  // The same through a copy of the file and through memory.
  std::string self = ReadAll("/proc/self/exe");
  // A copy in the temporary directory and the raw bytes must give the same fields, so the result
  // depends neither on the path nor on reading a file.
  TZRFileVerInfo copy(Write("copy", self));
  EXPECT_EQ(copy.Build, v.Build);
  EXPECT_EQ(copy.InternalName, v.InternalName);
  EXPECT_EQ(Parse(self).FileVersion, v.FileVersion);
}

TEST_F(FileTest, UnreadableFilesGiveNoVersion) {
  std::string self = ReadAll("/proc/self/exe");
  // The executable must exceed 4096 bytes so that the half-size and one-short cuts are real
  // truncations well beyond the small fixed cuts.
  ASSERT_GT(self.size(), 4096u);
  // A missing file, a directory, an empty path and a text file must each give the empty result
  // rather than raise.
  ExpectEmpty(TZRFileVerInfo((dir_ / "missing").string()), "missing");
  ExpectEmpty(TZRFileVerInfo(dir_.string()), "a folder");
  ExpectEmpty(TZRFileVerInfo(""), "no name");
  ExpectEmpty(TZRFileVerInfo(Write("empty", "")), "empty");
  ExpectEmpty(TZRFileVerInfo(Write("text", "ZRVERSN1 is not an executable\n")), "text");
  // The section headers sit at the end of the file: every cut loses them.
  for (size_t cut : {size_t{4}, size_t{16}, size_t{63}, size_t{64}, self.size() / 2, self.size() - 1}) {
    ExpectEmpty(TZRFileVerInfo(Write("cut", self.substr(0, cut))), "cut at " + std::to_string(cut));
  }
}

TEST(ZRFVI, ReadsEveryClassAndByteOrder) {
  // Eight combinations of 64- or 32-bit class, little or big endian, and plain or extended section
  // numbering must all yield the same record.
  for (bool is64 : {true, false}) {
    for (bool big : {false, true}) {
      for (bool extended : {false, true}) {
        SCOPED_TRACE(std::to_string(is64) + std::to_string(big) + std::to_string(extended));
        ElfImage elf;
        elf.is64 = is64;
        elf.bigEndian = big;
        elf.extendedNumbering = extended;
        // Build 65535 is the largest build that the day-number test also covers; CompanyName is
        // absent, so it must stay empty.
        elf.record = Record(7, 8, 9, 65535, {{"ProductName", "WM-QPT"}, {"Comments", "x"}});
        TZRFileVerInfo v = Parse(elf.Build());
        EXPECT_EQ(v.Major, 7);
        EXPECT_EQ(v.Minor, 8);
        EXPECT_EQ(v.Release, 9);
        EXPECT_EQ(v.Build, 65535);
        EXPECT_EQ(v.ProductName, u"WM-QPT");
        EXPECT_EQ(v.Comments, u"x");
        EXPECT_EQ(v.CompanyName, u"");
      }
    }
  }
}

TEST(ZRFVI, TakesTheTenNamesAndConvertsUtf8ToUtf16) {
  ElfImage elf;
  // Only the ten known names are taken, an unknown key is skipped, and for a repeated key the
  // first value wins, as Comments shows.
  elf.record = Record(1, 0, 0, 2, {
                                      {"Unknown", "skipped"},
                                      {"CompanyName", "\xE4\xB8\xAD\xE6\x96\x87"},     // 中文
                                      {"ProductName", "\xF0\x9F\x9A\x9A"},             // U+1F69A
                                      {"ProductVersion", "a\xFF" "b\xC0\xAF" "c\xED\xA0\x80"},  // not UTF-8
                                      {"FileVersion", "1.0.0.2"},
                                      {"FileDescription", ""},
                                      {"InternalName", "in"},
                                      {"OriginalFilename", "orig"},
                                      {"LegalCopyright", "(c)"},
                                      {"LegalTrademarks", "tm"},
                                      {"Comments", "first"},
                                      {"Comments", "second"},
                                  });
  TZRFileVerInfo v = Parse(elf.Build());
  EXPECT_EQ(v.CompanyName, u"\u4E2D\u6587");
  EXPECT_EQ(v.ProductName, u"\U0001F69A");
  // A character beyond U+FFFF becomes a surrogate pair, so it takes two UTF-16 units.
  EXPECT_EQ(v.ProductName.size(), 2u);
  // Ill-formed bytes become U+FFFD as counted here: one for the lone byte after a, two for the
  // overlong pair after b, and three for the encoded surrogate after c.
  EXPECT_EQ(v.ProductVersion, u"a\uFFFDb\uFFFD\uFFFDc\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(v.FileVersion, u"1.0.0.2");
  EXPECT_EQ(v.FileDescription, u"");
  EXPECT_EQ(v.InternalName, u"in");
  EXPECT_EQ(v.OriginalFilename, u"orig");
  EXPECT_EQ(v.LegalCopyright, u"(c)");
  EXPECT_EQ(v.LegalTrademarks, u"tm");
  EXPECT_EQ(v.Comments, u"first");
  // Build 2 moves the date two days past 1 May 2000.
  EXPECT_EQ(v.BuildDateYMD(), (TZRDate{2000, 5, 3}));
}

TEST(ZRFVI, MalformedImagesGiveNoVersion) {
  struct Case {
    const char* what;
    std::function<void(ElfImage&)> spoil;
  };
  // Each case spoils one field of an otherwise valid image: the section name or type, the record
  // magic, length or table end, offsets and sizes that run past the end or wrap, and bad header
  // counts, indexes and entry sizes.
  const Case cases[] = {
      {"no section", [](ElfImage& e) { e.versionName = ".wmqpt.versio"; }},
      {"longer name", [](ElfImage& e) { e.versionName = ".wmqpt.version2"; }},
      {"no bits", [](ElfImage& e) { e.versionType = 8; }},
      {"bad magic", [](ElfImage& e) { e.record[7] = '2'; }},
      {"short record", [](ElfImage& e) { e.record = Record(1, 2, 3, 4, {}).substr(0, 15); }},
      {"unterminated table", [](ElfImage& e) { e.record = Record(1, 2, 3, 4, {{"CompanyName", "ACME"}}, false); }},
      {"key without value", [](ElfImage& e) { e.record = Record(1, 2, 3, 4, {}, false) + "CompanyName"; }},
      {"record past the end", [](ElfImage& e) { e.versionOffset = 1u << 20; }},
      {"record size past the end", [](ElfImage& e) { e.versionSize = 1u << 20; }},
      {"offset wraps around", [](ElfImage& e) { e.versionOffset = ~uint64_t{0} - 3; }},
      {"huge record", [](ElfImage& e) { e.versionSize = uint64_t{1} << 40; }},
      {"table past the end", [](ElfImage& e) { e.shoff = 1u << 20; }},
      {"table offset 0", [](ElfImage& e) { e.shoff = 0; }},
      {"too many sections", [](ElfImage& e) { e.shnum = 60000; }},
      {"name table index out of range", [](ElfImage& e) { e.shstrndx = 4; }},
      {"name table past the end", [](ElfImage& e) { e.namesSize = 1u << 30; }},
      {"entries too small", [](ElfImage& e) { e.shentsize = 32; }},
      {"absurd extended count", [](ElfImage& e) {
         e.extendedNumbering = true;
         e.extendedCount = 0xFFFFFFFF;
       }},
      {"extended name table index out of range", [](ElfImage& e) {
         e.extendedNumbering = true;
         e.extendedNamesIndex = 9;
       }},
  };
  // Every case runs for both classes because 32- and 64-bit headers have different field widths.
  for (bool is64 : {true, false}) {
    for (const auto& c : cases) {
      ElfImage elf;
      elf.is64 = is64;
      c.spoil(elf);
      ExpectEmpty(Parse(elf.Build()), std::string(c.what) + (is64 ? " (64)" : " (32)"));
    }
  }
  // The unspoilt image does give a version, so the cases above test what they say.
  EXPECT_EQ(Parse(ElfImage{}.Build()).Major, 1);
  ElfImage wide;
  wide.shentsize = 80;  // larger entries than the structure are allowed
  // An entry size larger than the header structure is accepted, and the default record still
  // yields build 4.
  EXPECT_EQ(Parse(wide.Build()).Build, 4);
  // A null pointer with zero size is accepted and gives the empty result.
  ExpectEmpty(TZRFileVerInfo::FromImage(nullptr, 0), "nothing");
  ExpectEmpty(Parse(ElfImage{}.Build().substr(0, 40)), "cut header");
}

TEST(ZRFVI, DayNumbersCountFromEighteenNinetyNine) {
  struct Case {
    int32_t day;
    TZRDate date;
  };
  // Day 0 is 30 December 1899, so day 2 is 1 January 1900 and day 25569 is 1 January 1970.
  const Case cases[] = {{0, {1899, 12, 30}},   {2, {1900, 1, 1}},     {25569, {1970, 1, 1}},
                        {36585, {2000, 2, 29}}, {36647, {2000, 5, 1}}, {36647 + 65535, {2179, 10, 5}}};
  for (const auto& c : cases) EXPECT_EQ(DayNumberToDate(c.day), c.date) << c.day;

  using namespace std::chrono;
  const sys_days base = sys_days(1899y / December / 30);
  // Every day from 0 up to the largest build date is compared with std::chrono, which covers each
  // leap-year rule in that span, such as 2000 being a leap year and 2100 not.
  for (int32_t day = 0; day <= 36647 + 65535; ++day) {
    year_month_day ymd(base + days(day));
    TZRDate expected{int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day()))};
    ASSERT_EQ(DayNumberToDate(day), expected) << day;
  }
  // A default-constructed info has build 0, hence day 36647.
  TZRFileVerInfo none;
  EXPECT_EQ(none.BuildDate(), 36647);
}
