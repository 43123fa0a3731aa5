/*
 * Tests the record format of the zrbase data files and the preservable objects built on it. Bytes,
 * Hex and Record build and print raw records; the writer tests compare each write's head bytes and
 * total size, and the reader tests read records back through streams of known size and
 * forward-only ones and check which lengths and short inputs are refused with which message.
 * Object tests save and load small classes, checking golden bytes, matching by name and kind,
 * setter order and what a failed load keeps. File tests cover SaveToFile's temporary file, its
 * modes, failed saves and RemoveStaleSaveFiles.
 */
#include "zrbase/ZRData.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/PreservableSamples.h"
#include "zrbase/ZRStream.h"

namespace fs = std::filesystem;

namespace {

// "03 41 62" -> the three bytes.
std::string Bytes(std::string_view hex) {
  // Takes two hex digits at a time and skips single spaces, so "03 41 62" gives three bytes; input
  // must be whole digit pairs, and stoi throws on anything else.
  std::string out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    // High digit then low, upper case, one space between bytes: the form Bytes reads, so
    // Hex(Bytes(x)) gives back x for upper-case input.
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A record: name length, name, type, then the rest given in hex.
std::string Record(std::string_view name, std::string_view typeAndValueHex) {
  // The length is a single byte, so names must be shorter than 256 bytes for this helper.
  return std::string(1, static_cast<char>(name.size())) + std::string(name) + Bytes(typeAndValueHex);
}

// Test text is written in UTF-8 and converted to the encoding the library stores and reports in.
std::string Gbk(const char* utf8) { return Utf8ToGbk(utf8); }

// A settings object in the shape of the program's: plain fields, setters
// that reset properties declared after them, and a log of setter calls.
class TSettings : public TZRPreservableObject {
 public:
  // Every setter call in order, including those made by Clear and by a load.
  std::vector<std::string> calls;

  int32_t FirstRun() const { return firstRun_; }
  void SetFirstRun(int32_t v) { Log("FirstRun"), firstRun_ = v; }
  int32_t LastRun() const { return lastRun_; }
  // Logs even when the value is unchanged. A change sets FirstRun when it is still 0 and resets
  // ViewHit and CityViewHitCount, so a load that sets those before LastRun loses them.
  void SetLastRun(int32_t v) {
    Log("LastRun");
    if (v == lastRun_) return;
    if (firstRun_ == 0) firstRun_ = v;
    lastRun_ = v;
    cityViewHitCount_.clear();
    viewHit_ = 0;
  }
  int32_t ViewHit() const { return viewHit_; }
  void SetViewHit(int32_t v) { Log("ViewHit"), viewHit_ = v; }
  const std::string& CityViewHitCount() const { return cityViewHitCount_; }
  void SetCityViewHitCount(const std::string& v) { Log("CityViewHitCount"), cityViewHitCount_ = v; }

  std::string Username;
  bool SaveLogin = false;
  int32_t Hidden = 0;

 protected:
  void DefineProperties(TZRPropertyList& list) override {
    // The base class's properties come first.
    TZRPreservableObject::DefineProperties(list);
    using C = TSettings;
    list.Add("Username", &C::Username);
    list.Add("SaveLogin", &C::SaveLogin);
    // Properties with a getter and setter are loaded and cleared through the setter, which is what
    // lets calls record their order.
    list.Add("FirstRun", &C::FirstRun, &C::SetFirstRun);
    list.Add("LastRun", &C::LastRun, &C::SetLastRun);
    list.Add("ViewHit", &C::ViewHit, &C::SetViewHit);
    list.Add("CityViewHitCount", &C::CityViewHitCount, &C::SetCityViewHitCount);
    // NotStored: loaded and cleared like the others but never written by a save.
    list.Add("Hidden", &C::Hidden).NotStored();
  }

 private:
  void Log(const char* name) { calls.emplace_back(name); }
  int32_t firstRun_ = 0, lastRun_ = 0, viewHit_ = 0;
  std::string cityViewHitCount_;
};

// A class whose single string property is named Abc.
class TAbc : public TZRPreservableObject {
 public:
  std::string Abc;

 protected:
  void DefineProperties(TZRPropertyList& list) override { list.Add("Abc", &TAbc::Abc); }
};

// A nested object reached through a unique_ptr that may be absent.
class TOptionalInner : public TZRPreservableObject {
 public:
  // Absent by default, so the object has nothing to save and a load has nothing to fill.
  std::unique_ptr<TSampleInner> Inner;

 protected:
  void DefineProperties(TZRPropertyList& list) override { list.Add("Inner", &TOptionalInner::Inner); }
};

void FillAllKinds(TSampleAllKinds& o) {
  // Values near each type's limits, non-ASCII letters converted through Gbk, and a 300-byte text.
  o.U8 = 0xFE;
  o.U16 = 0xFEDC;
  o.U32 = 0xFEDCBA98;
  o.I8 = -100;
  o.I16 = -30000;
  o.I32 = -2000000000;
  o.I64 = -9000000000000000000;
  o.Single = 1.5f;
  o.Double = -2.25e300;
  o.Money = {-123456789};
  o.Flag = true;
  o.Letter = '\xD6';
  o.WideLetter = u'\x4E2D';
  o.SetText(std::string(300, 'q'));
  o.WideText = u"\x4E2D\x6587 text";
  o.Inner.Number = 42;
  o.Inner.Note = Gbk("备注");
  o.Lines.Add("one");
  o.Lines.Add(Gbk("二"));
}

void ExpectSameValues(TSampleAllKinds& a, TSampleAllKinds& b) {
  EXPECT_EQ(a.U8, b.U8);
  EXPECT_EQ(a.U16, b.U16);
  EXPECT_EQ(a.U32, b.U32);
  EXPECT_EQ(a.I8, b.I8);
  EXPECT_EQ(a.I16, b.I16);
  EXPECT_EQ(a.I32, b.I32);
  EXPECT_EQ(a.I64, b.I64);
  EXPECT_EQ(a.Single, b.Single);
  EXPECT_EQ(a.Double, b.Double);
  EXPECT_EQ(a.Money, b.Money);
  EXPECT_EQ(a.Flag, b.Flag);
  EXPECT_EQ(a.Letter, b.Letter);
  EXPECT_EQ(a.WideLetter, b.WideLetter);
  EXPECT_EQ(a.GetText(), b.GetText());
  EXPECT_EQ(a.WideText, b.WideText);
  EXPECT_EQ(a.Inner.Number, b.Inner.Number);
  EXPECT_EQ(a.Inner.Note, b.Inner.Note);
  EXPECT_EQ(a.Lines.Lines(), b.Lines.Lines());
}

// A forward-only source over fixed bytes that records the size of every read.
class ForwardSource : public TZRCustomSequenceStream {
 public:
  explicit ForwardSource(std::string data) : data_(std::move(data)) {}
  // Gives at most the bytes left and 0 at the end; it reports no size, so the reader cannot know
  // in advance how much is there.
  int32_t Read(void* buffer, int32_t count) override {
    asked.push_back(count);
    int32_t n = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(count), data_.size() - pos_));
    std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return n;
  }
  // Writes are accepted and dropped; these sources are only read.
  int32_t Write(const void*, int32_t) override { return 0; }
  std::vector<int32_t> asked;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A memory source of known size that records the size of every read.
class SizedSource : public TMemoryStream {
 public:
  explicit SizedSource(std::string_view data) {
    // Filled through the base Write and rewound, so asked logs only the reads the reader makes.
    Write(data.data(), static_cast<int32_t>(data.size()));
    SetPosition(0);
  }
  int32_t Read(void* buffer, int32_t count) override {
    asked.push_back(count);
    return TMemoryStream::Read(buffer, count);
  }
  std::vector<int32_t> asked;
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zrdata-XXXXXX").string();
    // A copy local to these tests, holding the folder mkdtemp created.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  std::string File(const char* name) const { return (path_ / name).string(); }
  // Names of the entries in the folder.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    // Without an error code, a missing folder throws here.
    for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& name, std::string_view bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs F and returns the message of the Exception it raises ("" if none).
std::string MessageOf(const std::function<void()>& f) {
  // Only Exception and its subclasses are caught; anything else escapes and fails the test.
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "";
}

}  // namespace

// ------------------------------------------------------------------- records

TEST(TZRDataWriter, WritesEachRecordShapeByteForByte) {
  struct Case {
    const char* what;
    std::function<void(TStream&)> write;
    std::string expectedHead;  // hex of the first bytes
    size_t expectedSize;
  };
  // Lengths on either side of the points where the expected head bytes change.
  const std::string n15(15, 'x'), n16(16, 'x'), n255(255, 'x'), n256(256, 'x'), n300(300, 'x'), n65536(65536, 'x');
  const std::u16string w15(15, u'y'), w16(16, u'y'), w300(300, u'y');
  const std::string longName(300, 'N');
  using W = TZRDataWriter;
  const Case cases[] = {
      {"uint8", [](TStream& s) { W::WriteUInt8(s, "A", 0x12); }, "01 41 10 12", 4},
      {"uint16", [](TStream& s) { W::WriteUInt16(s, "A", 0x1234); }, "01 41 11 34 12", 5},
      {"uint32", [](TStream& s) { W::WriteUInt32(s, "A", 0x12345678); }, "01 41 13 78 56 34 12", 7},
      {"int8", [](TStream& s) { W::WriteInt8(s, "A", -2); }, "01 41 20 FE", 4},
      {"int16", [](TStream& s) { W::WriteInt16(s, "A", -2); }, "01 41 21 FE FF", 5},
      {"int32", [](TStream& s) { W::WriteInt32(s, "A", -2); }, "01 41 23 FE FF FF FF", 7},
      {"int64", [](TStream& s) { W::WriteInt64(s, "A", 0x0102030405060708); }, "01 41 27 08 07 06 05 04 03 02 01", 11},
      {"single", [](TStream& s) { W::WriteSingle(s, "A", 1.0f); }, "01 41 33 00 00 80 3F", 7},
      {"double", [](TStream& s) { W::WriteDouble(s, "A", 1.0); }, "01 41 37 00 00 00 00 00 00 F0 3F", 11},
      {"currency", [](TStream& s) { W::WriteCurrency(s, "A", TZRCurrency::FromDouble(1.5)); },
       "01 41 47 98 3A 00 00 00 00 00 00", 11},
      {"bool", [](TStream& s) { W::WriteBool(s, "A", true); }, "01 41 40 01", 4},
      {"char", [](TStream& s) { W::WriteChar(s, "A", 'x'); }, "01 41 80 78", 4},
      {"wide char", [](TStream& s) { W::WriteWideChar(s, "A", u'\x4E2D'); }, "01 41 90 2D 4E", 5},
      {"string of 2", [](TStream& s) { W::WriteString(s, "Abc", "ab"); }, "03 41 62 63 81 61 62", 7},
      {"string of 1", [](TStream& s) { W::WriteString(s, "A", "z"); }, "01 41 80 7A", 4},
      {"string of 15", [&](TStream& s) { W::WriteString(s, "A", n15); }, "01 41 8E 78", 18},
      {"string of 16", [&](TStream& s) { W::WriteString(s, "A", n16); }, "01 41 A0 10 78", 20},
      {"string of 255", [&](TStream& s) { W::WriteString(s, "A", n255); }, "01 41 A0 FF 78", 259},
      {"string of 256", [&](TStream& s) { W::WriteString(s, "A", n256); }, "01 41 A1 00 01 78", 261},
      {"string of 300", [&](TStream& s) { W::WriteString(s, "A", n300); }, "01 41 A1 2C 01 78", 305},
      {"string of 65536", [&](TStream& s) { W::WriteString(s, "A", n65536); }, "01 41 A3 00 00 01 00 78",
       65543},
      {"empty string", [](TStream& s) { W::WriteString(s, "A", ""); }, "", 0},
      {"wide string of 2", [](TStream& s) { W::WriteWideString(s, "A", u"ab"); }, "01 41 91 61 00 62 00", 7},
      {"wide string of 15", [&](TStream& s) { W::WriteWideString(s, "A", w15); }, "01 41 9E 79 00", 33},
      {"wide string of 16", [&](TStream& s) { W::WriteWideString(s, "A", w16); }, "01 41 B0 10 79 00", 36},
      {"wide string of 300", [&](TStream& s) { W::WriteWideString(s, "A", w300); }, "01 41 B1 2C 01 79 00",
       605},
      {"empty wide string", [](TStream& s) { W::WriteWideString(s, "A", u""); }, "", 0},
      {"name cut to 255", [&](TStream& s) { W::WriteUInt8(s, longName, 1); }, "FF 4E", 258},
      {"end", [](TStream& s) { W::WriteEnd(s); }, "00", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMemoryStream ms;
    c.write(ms);
    // An empty expected head goes with the empty strings, which write nothing at all and leave
    // size 0.
    std::string head = Bytes(c.expectedHead);
    EXPECT_EQ(ms.GetSize(), static_cast<int64_t>(c.expectedSize));
    // Only the head is compared byte by byte; the size check covers the rest.
    EXPECT_EQ(Hex(ms.View().substr(0, head.size())), c.expectedHead);
  }
}

TEST(TZRDataReader, ReadsEveryRecordShape) {
  struct Case {
    std::string bytes;
    uint8_t type;
    std::string value;
    uint64_t count;
  };
  const Case cases[] = {
      {Record("A", "10 12"), 0x10, Bytes("12"), 0},
      {Record("A", "13 78 56 34 12"), 0x13, Bytes("78 56 34 12"), 0},
      {Record("A", "1F") + std::string(16, 'v'), 0x1F, std::string(16, 'v'), 0},
      {Record("A", "40 01"), 0x40, Bytes("01"), 0},
      {Record("A", "81 61 62"), 0x81, "ab", 0},
      {Record("A", "92 61 00 62 00 63 00"), 0x92, Bytes("61 00 62 00 63 00"), 0},
      {Record("A", "A0 02 61 62"), 0xA0, "ab", 0},
      {Record("A", "A2 02 00 00 61 62"), 0xA2, "ab", 0},
      {Record("A", "B1 01 00 61 00"), 0xB1, Bytes("61 00"), 0},
      {Record("A", "F1 05 00"), 0xF1, "", 5},
      {Record("A", "50"), 0x50, "", 0},
      {Record("A", "C3"), 0xC3, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.bytes));
    // A B record and the end byte follow each case, to show the reader took exactly the case's
    // bytes and no more.
    std::string all = c.bytes + Record("B", "10 07") + Bytes("00");
    TZRReadOnlyMemoryStream ms(all);
    TZRDataRecord r;
    ASSERT_TRUE(TZRDataReader::ReadRecord(ms, r));
    EXPECT_EQ(r.Name, "A");
    EXPECT_EQ(r.Type, c.type);
    EXPECT_EQ(Hex(r.Value), Hex(c.value));
    EXPECT_EQ(r.Count, c.count);
    ASSERT_TRUE(TZRDataReader::ReadRecord(ms, r));  // the next record starts where this one ended
    EXPECT_EQ(r.Name, "B");
    EXPECT_EQ(r.AsInteger(), 7);
    // The end byte makes ReadRecord return false.
    EXPECT_FALSE(TZRDataReader::ReadRecord(ms, r));
  }
}

TEST(TZRDataReader, InterpretsValues) {
  TZRDataRecord r;
  // The same value bytes give a signed or an unsigned result depending only on Type: FE reads as
  // -2 under one and 254 under the other.
  r.Type = 0x20, r.Value = Bytes("FE");
  EXPECT_EQ(r.AsInteger(), -2);
  r.Type = 0x10;
  EXPECT_EQ(r.AsInteger(), 0xFE);
  r.Type = 0x23, r.Value = Bytes("00 00 00 80");
  EXPECT_EQ(r.AsInteger(), INT32_MIN);
  r.Type = 0x13;
  EXPECT_EQ(r.AsInteger(), 0x80000000LL);
  r.Type = 0x47, r.Value = Bytes("98 3A 00 00 00 00 00 00");
  EXPECT_DOUBLE_EQ(r.AsFloat(), 1.5);
  r.Type = 0x33, r.Value = Bytes("00 00 C0 3F");
  EXPECT_DOUBLE_EQ(r.AsFloat(), 1.5);
  r.Type = 0x91, r.Value = Bytes("2D 4E 61 00");
  EXPECT_EQ(r.AsWideString(), u"\x4E2D" u"a");
}

TEST(TZRDataReader, RefusesBadLengthsAndShortStreams) {
  // The texts the reader raises for a bad count of characters, a bad count of sub-items, and input
  // that ends early.
  const std::string chars = Gbk("错误的字符数"), items = Gbk("错误的子项数"), readError = "Stream read error";
  struct Case {
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {Record("A", "A0 00"), chars},
      {Record("A", "A1 00 00"), chars},
      {Record("A", "B0 00"), chars},
      {Record("A", "B3 00 00 00 00"), chars},
      {Record("A", "F0 00"), items},
      {Record("A", "F3 00 00 00 00"), items},
      {"", readError},                                         // no end byte
      {Bytes("05 41 42"), readError},                          // name cut short
      {Record("A", "81 61"), readError},                       // value cut short
      {Record("A", "A1 05"), readError},                       // length cut short
      {Record("A", "A3 FF FF FF FF") + "abcdef", readError},   // 4 GB claimed, 6 bytes there
      {Record("A", "B3 FF FF FF FF") + "abcdef", readError},   // 8 GB: the count doubled does not wrap
      {Record("A", "B3 00 00 00 80") + "abcdef", readError},   // 2^31 characters: 2^32 bytes, not 0
      {Record("A", "AF") + std::string(15, '\xFF') + "\x01" + "abc", readError},  // a 16-byte length
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.bytes));
    // The same through a stream of known size and through a forward-only one.
    TZRReadOnlyMemoryStream sized(c.bytes);
    ForwardSource forward(c.bytes);
    // The same bytes go through both kinds of stream, so the size check and the piecewise reading
    // must raise the same message.
    for (TStream* s : {static_cast<TStream*>(&sized), static_cast<TStream*>(&forward)}) {
      TZRDataRecord r;
      // A case that reads without error yields "" and so fails the comparison.
      EXPECT_EQ(MessageOf([&] { TZRDataReader::ReadRecord(*s, r); }), c.message);
    }
  }
}

TEST(TZRDataReader, NeverReservesMoreThanTheStreamHolds) {
  // 20 bytes claiming a 4 GB string.
  const std::string bytes = Record("Name", "A3 00 00 00 F0") + std::string(10, 'v');
  // One length byte, four name bytes, five type-and-length bytes and ten value bytes: 20.
  ASSERT_EQ(bytes.size(), 20u);

  // Known size: refused before any byte of the value is asked for.
  SizedSource sized(bytes);
  TZRDataRecord r;
  EXPECT_THROW(TZRDataReader::ReadRecord(sized, r), EReadError);
  // With the size known, no read ever asks for the claimed length; every request stays at five
  // bytes or fewer.
  EXPECT_THAT(sized.asked, ::testing::Each(::testing::Le(5)));
  // A small capacity shows no memory was reserved for the claimed size.
  EXPECT_LT(r.Value.capacity(), 1024u);

  // Unknown size: asked in bounded pieces, so memory follows the bytes read.
  ForwardSource forward(bytes);
  EXPECT_THROW(TZRDataReader::ReadRecord(forward, r), EReadError);
  // Each read is at most 64 KiB, and the value never grows past 128 KiB before the input runs out.
  EXPECT_THAT(forward.asked, ::testing::Each(::testing::Le(64 * 1024)));
  EXPECT_LE(r.Value.capacity(), 128u * 1024);

  // Through the read cache over a file: the file's size is known.
  TempDir dir;
  WriteFile(dir.File("big.cfg"), bytes);
  TSampleAllKinds o;
  // LoadFromFile must hit the same known-size refusal through its read cache.
  EXPECT_THROW(o.LoadFromFile(dir.File("big.cfg")), EReadError);
}

TEST(TZRDataReader, ReadsLongValuesFromForwardOnlyStreams) {
  const std::string text(200000, 'k');
  TMemoryStream ms;
  TZRDataWriter::WriteString(ms, "A", text);
  ForwardSource forward(ms.ToString());
  // The cache gives the forward-only source the reads it needs, and the 200000-byte value must
  // come back whole across many of them.
  TZRReadCacheStream cache(&forward);
  TZRDataRecord r;
  ASSERT_TRUE(TZRDataReader::ReadRecord(cache, r));
  EXPECT_EQ(r.Value, text);
}

// --------------------------------------------------------------- the objects

TEST(TZRPreservableObject, AllZeroObjectSavesAsTheEndByteAndLoadsBackToZero) {
  TSettings o;
  // An object whose values are all zero or empty saves only the end byte.
  EXPECT_EQ(Hex(o.SaveToString()), "00");

  o.Username = "u";
  o.SaveLogin = true;
  o.SetLastRun(9);
  o.SetViewHit(3);
  o.Hidden = 5;
  // A load clears the object first, so every field goes back to zero, the not-stored Hidden
  // included, even though the data holds no records.
  o.LoadFromString(Bytes("00"));
  EXPECT_EQ(o.Username, "");
  EXPECT_FALSE(o.SaveLogin);
  EXPECT_EQ(o.FirstRun(), 0);
  EXPECT_EQ(o.LastRun(), 0);
  EXPECT_EQ(o.ViewHit(), 0);
  EXPECT_EQ(o.Hidden, 0);
}

TEST(TZRPreservableObject, SavesGoldenRecords) {
  TAbc abc;
  abc.Abc = "ab";
  EXPECT_EQ(Hex(abc.SaveToString()), "03 41 62 63 81 61 62 00");

  abc.Abc = std::string(300, 'z');
  EXPECT_EQ(Hex(abc.SaveToString().substr(0, 7)), "03 41 62 63 A1 2C 01");

  TSettings o;
  o.Username = "ab";
  o.SaveLogin = true;
  // 0x100 is 256, and FirstRun takes the same 256, so both records below carry identical value
  // bytes.
  o.SetLastRun(0x100);  // also sets FirstRun
  o.Hidden = 7;         // not stored
  // Records follow the DefineProperties order; zero ViewHit, empty CityViewHitCount and the
  // not-stored Hidden are left out.
  EXPECT_EQ(Hex(o.SaveToString()), Hex(Record("Username", "81 61 62") + Record("SaveLogin", "40 01") +
                                       Record("FirstRun", "23 00 01 00 00") + Record("LastRun", "23 00 01 00 00") +
                                       Bytes("00")));
}

TEST(TZRPreservableObject, EveryKindRoundTrips) {
  TSampleAllKinds a, b;
  FillAllKinds(a);
  std::string saved = a.SaveToString();
  b.LoadFromString(saved);
  ExpectSameValues(a, b);
  // Saving the loaded copy gives the same bytes, so a save depends only on the values.
  EXPECT_EQ(b.SaveToString(), saved);

  // Cleared: floats are always written, everything else is left out.
  a.Clear();
  TSampleAllKinds zero;
  ExpectSameValues(a, zero);
  // The embedded Inner object still gets a record of its own, holding an empty object.
  EXPECT_EQ(Hex(a.SaveToString()),
            Hex(Record("Single", "33 00 00 00 00") + Record("Double", "37 00 00 00 00 00 00 00 00") +
                Record("Money", "47 00 00 00 00 00 00 00 00") + Record("Inner", "80 00") + Bytes("00")));
}

TEST(TZRPreservableObject, NestedObjectIsSavedOnlyWhenItExists) {
  TOptionalInner o;
  EXPECT_EQ(Hex(o.SaveToString()), "00");
  o.Inner = std::make_unique<TSampleInner>();
  o.Inner->Number = 1;
  std::string saved = o.SaveToString();
  // The Inner record holds the nested object's records and its own end byte, followed by the outer
  // end byte, hence the two final zero bytes.
  EXPECT_EQ(Hex(saved), Hex(Record("Inner", "8C") + Record("Number", "23 01 00 00 00") + Bytes("00 00")));

  TOptionalInner none;
  none.LoadFromString(saved);  // no object to load into: skipped
  EXPECT_EQ(none.Inner, nullptr);
  TOptionalInner some;
  some.Inner = std::make_unique<TSampleInner>();
  some.LoadFromString(saved);
  EXPECT_EQ(some.Inner->Number, 1);
}

TEST(TZRPreservableObject, MatchesRecordsToPropertiesByNameAndKind) {
  struct Case {
    const char* what;
    std::string record;
    std::function<void(TSampleAllKinds&)> check;
  };
  using O = TSampleAllKinds;
  const Case cases[] = {
      {"unknown name skipped", Record("Nope", "81 61 62") + Record("I32", "23 05 00 00 00"),
       [](O& o) { EXPECT_EQ(o.I32, 5); }},
      {"name case ignored", Record("i32", "23 05 00 00 00") + Record("TEXT", "81 61 62"),
       [](O& o) {
         EXPECT_EQ(o.I32, 5);
         EXPECT_EQ(o.GetText(), "ab");
       }},
      {"wrong kind skipped", Record("I32", "81 61 62"), [](O& o) { EXPECT_EQ(o.I32, 0); }},
      {"int32 into int8 truncates", Record("I8", "23 FF 01 00 00"), [](O& o) { EXPECT_EQ(o.I8, -1); }},
      {"unsigned into int32", Record("I32", "13 FF FF FF FF"), [](O& o) { EXPECT_EQ(o.I32, -1); }},
      {"signed into uint32", Record("U32", "20 FF"), [](O& o) { EXPECT_EQ(o.U32, 0xFFFFFFFFu); }},
      {"int8 into uint16 zero-extended", Record("U16", "10 FF"), [](O& o) { EXPECT_EQ(o.U16, 0xFF); }},
      {"3-byte integer ignored", Record("I32", "12 01 02 03"), [](O& o) { EXPECT_EQ(o.I32, 0); }},
      {"int64 only into int64", Record("I32", "27 01 00 00 00 00 00 00 00") + Record("I64", "20 01"),
       [](O& o) {
         EXPECT_EQ(o.I32, 0);
         EXPECT_EQ(o.I64, 0);
       }},
      {"currency into double", Record("Double", "47 98 3A 00 00 00 00 00 00"),
       [](O& o) { EXPECT_EQ(o.Double, 1.5); }},
      {"double into currency", Record("Money", "37 00 00 00 00 00 00 F0 3F"),
       [](O& o) { EXPECT_EQ(o.Money.Scaled, 10000); }},
      {"single into double", Record("Double", "33 00 00 C0 3F"), [](O& o) { EXPECT_EQ(o.Double, 1.5); }},
      {"huge double into currency saturates", Record("Money", "37 00 00 00 00 00 00 F0 7F"),
       [](O& o) { EXPECT_EQ(o.Money.Scaled, INT64_MAX); }},
      {"bool", Record("Flag", "40 01"), [](O& o) { EXPECT_TRUE(o.Flag); }},
      {"80 into a char", Record("Letter", "80 41"), [](O& o) { EXPECT_EQ(o.Letter, 'A'); }},
      {"80 into a string", Record("Text", "80 41"), [](O& o) { EXPECT_EQ(o.GetText(), "A"); }},
      {"90 into a wide char", Record("WideLetter", "90 2D 4E"), [](O& o) { EXPECT_EQ(o.WideLetter, 0x4E2D); }},
      {"90 into a wide string", Record("WideText", "90 2D 4E"), [](O& o) { EXPECT_EQ(o.WideText, u"\x4E2D"); }},
      {"wide string not into a string", Record("Text", "91 61 00 62 00"), [](O& o) { EXPECT_EQ(o.GetText(), ""); }},
      {"byte string into a nested object", Record("Inner", "8C") + Record("Number", "23 09 00 00 00") + Bytes("00"),
       [](O& o) { EXPECT_EQ(o.Inner.Number, 9); }},
      {"byte string into a string list", Record("Lines", "A0 08") + "a\r\nb\nc\r\n",
       [](O& o) { EXPECT_THAT(o.Lines.Lines(), ::testing::ElementsAre("a", "b", "c")); }},
      {"sub-item records skipped", Record("I32", "F0 03") + Record("I16", "21 02 00"),
       [](O& o) {
         EXPECT_EQ(o.I32, 0);
         EXPECT_EQ(o.I16, 2);
       }},
      {"the last record of a name wins", Record("I16", "21 02 00") + Record("I16", "21 03 00"),
       [](O& o) { EXPECT_EQ(o.I16, 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    O o;
    // Every case is closed with the end byte so the load ends normally.
    o.LoadFromString(c.record + Bytes("00"));
    c.check(o);
  }
}

TEST(TZRPreservableObject, FailedLoadKeepsWhatWasReadSoFar) {
  struct Case {
    std::string tail;
    std::string message;
  };
  const Case cases[] = {
      {"", "Stream read error"},  // no end byte
      {Record("I16", "21 02"), "Stream read error"},
      {Record("Text", "A0 00"), Gbk("错误的字符数")},
      {Record("Text", "F0 00"), Gbk("错误的子项数")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TSampleAllKinds o;
    // The load's clear runs before any record is read, so I8 is 0 whatever the tail does.
    o.I8 = 1;  // cleared by the load
    // Two good records come before each failing tail; they must survive the failure.
    std::string bytes = Record("I32", "23 05 00 00 00") + Record("Flag", "40 01") + c.tail;
    EXPECT_EQ(MessageOf([&] { o.LoadFromString(bytes); }), c.message);
    EXPECT_EQ(o.I8, 0);
    EXPECT_EQ(o.I32, 5);
    EXPECT_TRUE(o.Flag);
  }
}

TEST(TZRPreservableObject, SettersRunInDeclarationAndFileOrder) {
  TSettings o;
  o.SetLastRun(20);  // FirstRun becomes 20 too
  o.SetViewHit(4);
  o.SetCityViewHitCount("7:4");
  std::string saved = o.SaveToString();

  TSettings back;
  back.LoadFromString(saved);
  // Clear calls every setter in declaration order; the load then calls them in file order, which
  // is the same here because a save writes records in that order.
  EXPECT_EQ(back.calls, (std::vector<std::string>{"FirstRun", "LastRun", "ViewHit", "CityViewHitCount",  // Clear
                                                  "FirstRun", "LastRun", "ViewHit", "CityViewHitCount"}));
  EXPECT_EQ(back.FirstRun(), 20);
  EXPECT_EQ(back.LastRun(), 20);
  EXPECT_EQ(back.ViewHit(), 4);
  EXPECT_EQ(back.CityViewHitCount(), "7:4");

  // Records in another order meet the setter's reset.
  TSettings reordered;
  // ViewHit 4 first, then LastRun 20: the LastRun setter's reset puts ViewHit back to 0.
  reordered.LoadFromString(Record("ViewHit", "23 04 00 00 00") + Record("LastRun", "23 14 00 00 00") + Bytes("00"));
  EXPECT_EQ(reordered.LastRun(), 20);
  EXPECT_EQ(reordered.ViewHit(), 0);
}

TEST(TZRPreservableObject, NotStoredPropertyLoadsAndClears) {
  TSettings o;
  o.LoadFromString(Record("Hidden", "23 05 00 00 00") + Bytes("00"));
  EXPECT_EQ(o.Hidden, 5);
  EXPECT_EQ(Hex(o.SaveToString()), "00");
  o.Clear();
  EXPECT_EQ(o.Hidden, 0);
}

TEST(TZRPreservableObject, PropertyListDescribesTheClass) {
  TSampleAllKinds o;
  const TZRPropertyList& list = o.Properties();
  // 17 properties, indexed in declaration order.
  ASSERT_EQ(list.Count(), 17);
  EXPECT_EQ(list[0].Name(), "U8");
  EXPECT_EQ(list[0].Kind(), TZRPropertyKind::UInt8);
  EXPECT_EQ(list[13].Kind(), TZRPropertyKind::String);
  EXPECT_EQ(list[15].Kind(), TZRPropertyKind::Object);
  EXPECT_EQ(list[16].Kind(), TZRPropertyKind::Strings);
  // Find ignores case, so "widetext" and "Text" both match.
  ASSERT_NE(list.Find("widetext"), nullptr);
  EXPECT_EQ(list.Find("widetext")->Kind(), TZRPropertyKind::WideString);
  EXPECT_EQ(list.Find("missing"), nullptr);
  // Set through the list reaches the object, as GetText shows.
  list.Find("text")->Set(std::string("via list"));
  EXPECT_EQ(o.GetText(), "via list");
  EXPECT_EQ(std::get<std::string>(list.Find("Text")->Get()), "via list");
}

TEST(TZRCurrency, RoundsToTheNearestTenThousandth) {
  // Scaled by 10000: 1.23456 becomes 12345.6, rounded to 12346.
  EXPECT_EQ(TZRCurrency::FromDouble(1.23456).Scaled, 12346);
  EXPECT_EQ(TZRCurrency::FromDouble(-1.23454).Scaled, -12345);
  EXPECT_EQ(TZRCurrency::FromDouble(0.00005).Scaled, 0);  // halves to even (0.5 -> 0)
  // NaN gives 0, and a value beyond the range saturates at INT64_MIN.
  EXPECT_EQ(TZRCurrency::FromDouble(std::nan("")).Scaled, 0);
  EXPECT_EQ(TZRCurrency::FromDouble(-1e300).Scaled, INT64_MIN);
  EXPECT_DOUBLE_EQ(TZRCurrency{15000}.ToDouble(), 1.5);
}

// ---------------------------------------------------------------------- files

TEST(TZRPreservableObject, SavesAndLoadsFiles) {
  TempDir dir;
  const std::string file = dir.File("wmqpt.cfg");
  TSampleAllKinds a, b;
  FillAllKinds(a);
  a.SaveToFile(file);
  EXPECT_EQ(ReadFile(file), a.SaveToString());
  // Only the saved file is left, so no temporary file remains behind.
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"wmqpt.cfg"});
  b.LoadFromFile(file);
  ExpectSameValues(a, b);

  WriteFile(file, "");  // an empty file clears
  b.LoadFromFile(file);
  TSampleAllKinds zero;
  ExpectSameValues(b, zero);

  EXPECT_THROW(b.LoadFromFile(dir.File("missing.cfg")), EFOpenError);
  // A missing folder makes the save fail as a create error.
  EXPECT_THROW(a.SaveToFile(dir.File("no/such/folder.cfg")), EFCreateError);
}

TEST(TZRPreservableObject, SaveKeepsThePermissionsOfTheOldFile) {
  TempDir dir;
  const std::string file = dir.File("wmqpt.cfg");
  WriteFile(file, "old");
  ::chmod(file.c_str(), 0600);
  TAbc o;
  o.SaveToFile(file);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

namespace {

mode_t ModeOf(const std::string& file) {
  struct stat st {};
  // 07777 on failure is a mode no test expects, so a missing file fails every comparison.
  if (::stat(file.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Looks at the folder while its own records are written: the new file's mode.
class TWatchingSave : public TAbc {
 public:
  explicit TWatchingSave(const TempDir& dir) : dir_(dir) {}
  // Runs when SaveToFile writes the records, and notes the mode of each temporary file of that
  // name present at that moment.
  void SaveToStream(TStream& s) override {
    for (const std::string& name : dir_.Entries())
      if (name.starts_with("wmqpt.cfg.tmp-")) modes.push_back(ModeOf(dir_.File(name.c_str())));
    TAbc::SaveToStream(s);
  }
  std::vector<mode_t> modes;

 private:
  const TempDir& dir_;
};

}  // namespace

TEST(TZRPreservableObject, SavedFilesAreTheOwnersAlone) {
  TempDir dir;
  const std::string file = dir.File("wmqpt.cfg");
  // A new file, and the new file while it is written.
  TWatchingSave o(dir);
  o.SaveToFile(file);
  EXPECT_EQ(ModeOf(file), 0600u);
  // Exactly one temporary file existed during the save, created as 0600.
  EXPECT_EQ(o.modes, std::vector<mode_t>{0600u});
  // An old file readable by everyone loses the group's and others' bits; the
  // owner's stay as they were.
  for (const auto& [before, after] : {std::pair<mode_t, mode_t>{0644, 0600}, {0666, 0600}, {0700, 0700}}) {
    ::chmod(file.c_str(), before);
    o.modes.clear();
    o.SaveToFile(file);
    EXPECT_EQ(ModeOf(file), after) << std::oct << before;
    EXPECT_EQ(o.modes, std::vector<mode_t>{0600u}) << std::oct << before;
  }
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"wmqpt.cfg"});
}

TEST(RemoveStaleSaveFiles, RemovesOnlyOldNewFilesOfThatFile) {
  TempDir dir;
  const std::string file = dir.File("wmqpt.cfg");
  WriteFile(file, "current");
  // Writes a file and moves its access and modification times the given number of seconds back.
  const auto age = [&](const char* name, int seconds) {
    const std::string path = dir.File(name);
    WriteFile(path, "copy");
    const timespec times[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  };
  age("wmqpt.cfg.tmp-a1B2c3", 3600);   // stale: removed
  age("wmqpt.cfg.tmp-ZZZZZZ", 61);     // stale: removed
  age("wmqpt.cfg.tmp-fresh1", 5);      // a save under way: kept
  age("wmqpt.cfg.tmp-long123", 3600);  // not mkstemp's six characters
  age("wmqpt.cfg.tmp-", 3600);
  age("other.cfg.tmp-abcdef", 3600);  // another file's
  fs::create_directory(dir.File("wmqpt.cfg.tmp-folder"));
  fs::create_symlink(file, dir.File("wmqpt.cfg.tmp-link01"));

  // Only the two old files whose suffix is exactly six characters go; the fresh one, the wrong
  // lengths, another file's copy, the folder and the symlink stay.
  EXPECT_EQ(RemoveStaleSaveFiles(file), 2);
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"other.cfg.tmp-abcdef", "wmqpt.cfg", "wmqpt.cfg.tmp-",
                                                     "wmqpt.cfg.tmp-folder", "wmqpt.cfg.tmp-fresh1",
                                                     "wmqpt.cfg.tmp-link01", "wmqpt.cfg.tmp-long123"}));
  EXPECT_EQ(ReadFile(file), "current");
  // An age limit of 0 removes the fresh copy as well.
  EXPECT_EQ(RemoveStaleSaveFiles(file, 0), 1);  // no age limit: the fresh one too
  // A missing folder gives 0 instead of throwing.
  EXPECT_EQ(RemoveStaleSaveFiles(dir.File("missing/wmqpt.cfg")), 0);
}

namespace {

// Writes a few records, then fails as a getter or a disk would.
class TFailingSave : public TSampleAllKinds {
 public:
  void SaveToStream(TStream& s) override {
    // 10000 bytes are written before the throw, so a partly written temporary file exists when it
    // fails.
    TZRDataWriter::WriteString(s, "Text", std::string(10000, 'n'));
    throw Exception("failed half way");
  }
};

}  // namespace

TEST(TZRPreservableObject, FailedSaveLeavesTheOldFileUntouched) {
  TempDir dir;
  const std::string file = dir.File("wmqpt.cfg");
  TAbc old;
  old.Abc = "old";
  old.SaveToFile(file);
  const std::string oldBytes = ReadFile(file);

  // The object's own save fails half way.
  TFailingSave failing;
  EXPECT_EQ(MessageOf([&] { failing.SaveToFile(file); }), "failed half way");
  EXPECT_EQ(ReadFile(file), oldBytes);
  // The partial temporary file is removed and the old file left as it was.
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"wmqpt.cfg"});

  // The disk refuses the bytes: the error comes out of the cache, not lost in
  // a destructor.
  {
    struct sigaction ignore{}, previous{};
    // With SIGXFSZ ignored, going past the size limit gives a write error instead of ending the
    // process.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // A 1000-byte soft limit, well below the 20000-byte text the save writes.
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    TAbc big;
    big.Abc = std::string(20000, 'b');
    bool writeError = false;
    try {
      big.SaveToFile(file);
    } catch (const EWriteError&) {
      writeError = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_TRUE(writeError);
  }
  EXPECT_EQ(ReadFile(file), oldBytes);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"wmqpt.cfg"});

  // The new file cannot take the old one's place (a folder stands there).
  const std::string folder = dir.File("folder.cfg");
  fs::create_directory(folder);
  WriteFile(dir.File("folder.cfg/inside"), "x");
  // The temporary file cannot replace a non-empty folder, so the save fails as a create error and
  // leaves no temporary file behind.
  EXPECT_THROW(old.SaveToFile(folder), EFCreateError);
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"folder.cfg", "wmqpt.cfg"}));
}
