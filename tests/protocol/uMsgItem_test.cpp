/*
 * Checks the element coder and TMsgItem. TDataReader::Next reads one element header (a numbered
 * tag or a scrambled name, then a type byte) and fills Tag or Name, Kind, Size and Count; the
 * caller then consumes the payload with ReadValue, ReadBytes, ReadWide or Skip before calling Next
 * again. TDataWriter produces the same stream. The compact item form is a fixed "MI" head followed
 * by such elements, while the full form is a fixed "ZRMI" layout with enveloped texts.
 */
#include "protocol/uMsgItem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "protocol/uMsgConst.h"
#include "protocol/uMsgEnvelope.h"
#include "tests/protocol/MsgTestUtil.h"
#include "zrbase/ZRStream.h"

namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

// Applies the key scrambling that the writer uses for names and string payloads, so hand-built
// bytes match what it writes.
std::string Scrambled(std::string s, const std::array<uint8_t, 4>& key) {
  ScrambleElement(s.data(), s.size(), key);
  return s;
}

template <typename F>
std::string Written(F f) {
  TMemoryStream m;
  TDataWriter w(m);
  w.Key = MsgConst::ItemKey;
  f(w);
  return m.ToString();
}

// The compact head: "MI", version, flags, PubTime, Serial, AuxB, AuxA.
std::string CompactHead(uint8_t flags, uint32_t pubTime = 0x5A8C6B21, uint16_t serial = 0x1234, int32_t auxB = 0x0BADCAFE,
                        int32_t auxA = 77) {
  std::string s = {'M', 'I', 1, static_cast<char>(flags)};
  s.append(reinterpret_cast<const char*>(&pubTime), 4);
  s.append(reinterpret_cast<const char*>(&serial), 2);
  s.append(reinterpret_cast<const char*>(&auxB), 4);
  s.append(reinterpret_cast<const char*>(&auxA), 4);
  return s;
}

TMsgItem Loaded(const std::string& data) {
  TMsgItem item;
  item.LoadFromString(data);
  return item;
}

TMsgItem SampleItem() {
  TMsgItem it;
  it.AuxA = 0x01020304;
  it.AuxB = -2;
  it.PubTime = 0x5A8C6B21;
  it.Serial = 513;
  it.State = msClosed;
  it.AuxByte = 9;
  it.Category = mcFreight;
  it.Location = 110100;
  it.AuxC = -7;
  it.AuxD = 0;
  it.SetContent(Gbk("北京→上海，有17米5平板车求货，电话联系"));
  it.SetTel("13800138000");
  it.SetPublisher(Gbk("张师傅"));
  return it;
}

// Returns the message of an E thrown by f, or a fixed text when nothing is thrown, so a missing
// exception fails the comparison.
template <typename E>
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.Message();
  }
  return "(nothing raised)";
}

}  // namespace

// ------------------------------------------------------------ TDataReader

TEST(DataReader, ClassifiesEveryClassAndSize) {
  struct Case {
    std::string bytes;  // after a numbered header, type byte onwards
    int32_t kind, size, count;
  };
  // The type byte's high nibble is the class; without bit 3, its low 3 bits plus 1 give the size,
  // so 0x53 is class 5 with 4 bytes and 0x31 a 2-byte string. With bit 3 set, the low 2 bits pick
  // a 1-, 2-, 4- or 8-byte length field: 0x39 2C 01 declares 300. An array (0x28) counts its
  // element-type byte in the length, so length 9 leaves 8 data bytes, which 4-byte elements split
  // into 2. UTF-16 counts units, so size 6 gives 3.
  const Case cases[] = {
      {Bytes({0x00}), 31, 1, 0},                          // record
      {Bytes({0x10}), 0, 1, 0},                           // class 1: undefined
      {Bytes({0x50}), 1, 1, 0},    {Bytes({0x51}), 2, 2, 0},  {Bytes({0x53}), 3, 4, 0},
      {Bytes({0x57}), 4, 8, 0},    {Bytes({0x52}), 0, 3, 0},  // class 5, 3 bytes: no kind
      {Bytes({0x60}), 5, 1, 0},    {Bytes({0x61}), 6, 2, 0},  {Bytes({0x63}), 7, 4, 0},
      {Bytes({0x67}), 8, 8, 0},    {Bytes({0x73}), 9, 4, 0},  {Bytes({0x77}), 10, 8, 0},
      {Bytes({0x71}), 0, 2, 0},    {Bytes({0x84}), 11, 5, 0}, {Bytes({0x90}), 12, 1, 0},
      {Bytes({0x91}), 13, 2, 0},   {Bytes({0x93}), 0, 4, 0},  {Bytes({0xA6}), 14, 7, 0},
      {Bytes({0xB2}), 15, 3, 0},   {Bytes({0xC0}), 0, 1, 0},  {Bytes({0xF7}), 0, 8, 0},
      {Bytes({0x38, 5}), 27, 5, 5},                       // byte string, 1-byte length
      {Bytes({0x39, 0x2C, 0x01}), 27, 300, 300},          // 2-byte length
      {Bytes({0x3A, 0x10, 0, 0, 0}), 27, 16, 16},         // 4-byte length
      {Bytes({0x3B, 7, 0, 0, 0, 1, 0, 0, 0}), 27, 7, 7},  // 8-byte length: low 32 bits
      {Bytes({0x31}), 27, 2, 2},                          // size in the type byte
      {Bytes({0x48, 6}), 28, 6, 3},                       // UTF-16
      {Bytes({0x48, 5}), 0, 5, 0},                        // odd UTF-16 size
      {Bytes({0x28, 9, 0x53}), 18, 8, 2},                 // array of class 5, s = 4
      {Bytes({0x28, 9, 0x50}), 16, 8, 8},
      {Bytes({0x28, 9, 0x51}), 17, 8, 4},
      {Bytes({0x28, 9, 0x57}), 19, 8, 1},
      {Bytes({0x28, 9, 0x60}), 20, 8, 8},
      {Bytes({0x28, 9, 0x61}), 21, 8, 4},
      {Bytes({0x28, 9, 0x63}), 22, 8, 2},
      {Bytes({0x28, 9, 0x67}), 23, 8, 1},
      {Bytes({0x28, 9, 0x73}), 24, 8, 2},
      {Bytes({0x28, 9, 0x77}), 25, 8, 1},
      {Bytes({0x28, 9, 0x70}), 0, 8, 8},                  // float of 1 byte: no kind
      {Bytes({0x28, 9, 0x81}), 26, 8, 4},
      {Bytes({0x28, 9, 0xA0}), 29, 8, 8},
      {Bytes({0x28, 9, 0xB3}), 30, 8, 2},
      {Bytes({0x28, 9, 0x90}), 0, 8, 8},                  // class 9 arrays: no kind
      {Bytes({0x28, 8, 0x53}), 0, 7, 0},                  // not a multiple of the element size
      {Bytes({0x2A, 0, 0, 0, 0x80, 0x53}), 0, INT32_MIN, 0},  // no room for the element-type byte
  };
  for (const Case& c : cases) {
    // 0x85 makes every case a numbered element with tag 5, taken from the header's low 7 bits.
    const std::string data = "\x85" + c.bytes;
    TZRReadOnlyMemoryStream s(data);
    TDataReader r(s);
    ASSERT_TRUE(r.Next()) << Hex(data);
    EXPECT_TRUE(r.IsNumbered());
    EXPECT_EQ(r.Tag, 5);
    EXPECT_EQ(r.Kind, c.kind) << Hex(data);
    EXPECT_EQ(r.Size, c.size) << Hex(data);
    EXPECT_EQ(r.Count, c.count) << Hex(data);
  }
}

TEST(DataReader, ReadsHandAssembledElements) {
  const std::array<uint8_t, 4> key = {0x11, 0x22, 0x33, 0x44};
  std::string data;
  // Scalar values are stored unscrambled and little-endian, while names and string payloads go
  // through the key.
  data += Bytes({0x81, 0x53, 0x78, 0x56, 0x34, 0x12});             // tag 1: 0x12345678
  data += Bytes({0x03}) + Scrambled("abc", key) + Bytes({0x50, 7});  // named "abc": one byte
  data += Bytes({0x8C, 0x38, 4}) + Scrambled("WXYZ", key);          // tag 12: bytes
  data += Bytes({0x8B, 0x48, 4}) + Scrambled(std::string("\x17\x53\x6C\x4E", 4), key);  // tag 11: UTF-16
  data += Bytes({0x00});
  TZRReadOnlyMemoryStream s(data);
  TDataReader r(s);
  r.Key = key;
  ASSERT_TRUE(r.Next());
  int32_t v = 0;
  r.ReadValue(&v, 4);
  EXPECT_EQ(v, 0x12345678);
  ASSERT_TRUE(r.Next());
  EXPECT_FALSE(r.IsNumbered());
  EXPECT_EQ(r.Name, "abc");
  uint8_t b = 0;
  // A size mismatch throws without consuming the value, so the correct read that follows still
  // gets 7.
  EXPECT_THROW(r.ReadValue(&b, 2), TDataReader::ESize);
  r.ReadValue(&b, 1);
  EXPECT_EQ(b, 7);
  ASSERT_TRUE(r.Next());
  std::string t;
  r.ReadBytes(t);
  EXPECT_EQ(t, "WXYZ");
  ASSERT_TRUE(r.Next());
  std::u16string w;
  r.ReadWide(w);
  // The 4 payload bytes are two little-endian UTF-16 units, 17 53 and 6C 4E.
  EXPECT_EQ(w, u"\u5317\u4E6C");
  EXPECT_FALSE(r.Next());
  EXPECT_EQ(MessageOf<TDataReader::ESize>([&] {
              TZRReadOnlyMemoryStream s2(std::string_view("\x81\x50\x01", 3));
              TDataReader r2(s2);
              r2.Next();
              r2.ReadValue(&v, 4);
            }),
            "Read size invalid");
}

TEST(DataReader, ZeroKeyUsesTheLengthAndTheMask) {
  // With Key left at its default, bytes are XORed with the element's length combined with
  // ElementMask: the 3-byte name uses 3 ^ ElementMask and the 2-byte payload 2 ^ ElementMask.
  const uint8_t k = static_cast<uint8_t>(3 ^ MsgConst::ElementMask);
  const std::string data = Bytes({0x03, 'a' ^ k, 'b' ^ k, 'c' ^ k, 0x38, 2, 'h' ^ (2 ^ MsgConst::ElementMask),
                                  'i' ^ (2 ^ MsgConst::ElementMask)});
  TZRReadOnlyMemoryStream s(data);
  TDataReader r(s);
  ASSERT_TRUE(r.Next());
  EXPECT_EQ(r.Name, "abc");
  std::string t;
  r.ReadBytes(t);
  EXPECT_EQ(t, "hi");
  EXPECT_FALSE(r.Next());  // the end of the stream ends the sequence
}

TEST(DataReader, SkipPassesOverRecordsArraysAndLongPayloads) {
  // Skip on the outer record passes its nested records, the 2000-byte payload and the array up to
  // the matching EndRecord, so the next element is tag 6.
  const std::string data = Written([](TDataWriter& w) {
    w.BeginRecord("outer");
    w.WriteInt(1, 5);
    w.BeginRecord(2);
    w.WriteBytes(3, std::string(2000, 'q'));  // skipped in 512-byte pieces
    w.BeginRecord(4);
    w.EndRecord();
    w.EndRecord();
    const int32_t arr[3] = {1, 2, 3};
    w.WriteArray(5, dcInt, 4, arr, 3);
    w.EndRecord();
    w.WriteArray(6, dcInt, 4, arr, 3);
    w.WriteInt(7, 42);
    w.End();
  });
  TZRReadOnlyMemoryStream s(data);
  TDataReader r(s);
  r.Key = MsgConst::ItemKey;
  ASSERT_TRUE(r.Next());
  EXPECT_EQ(r.Kind, dkRecord);
  r.Skip();
  ASSERT_TRUE(r.Next());
  EXPECT_EQ(r.Tag, 6);
  EXPECT_EQ(r.Count, 3);
  // Skip on an array element passes all its Count values at once.
  r.Skip();
  ASSERT_TRUE(r.Next());
  int32_t v = 0;
  r.ReadValue(&v, 4);
  EXPECT_EQ(v, 42);
  EXPECT_FALSE(r.Next());
}

TEST(DataReader, HostileInputEndsOrFailsWithoutRunaway) {
  // 200000 nested records: skipped without recursion.
  std::string deep;
  // Each 81 00 opens a record with tag 1, and none of them is closed.
  for (int i = 0; i < 200000; ++i) deep += Bytes({0x81, 0x00});
  {
    TZRReadOnlyMemoryStream s(deep);
    TDataReader r(s);
    ASSERT_TRUE(r.Next());
    r.Skip();  // the end of the stream closes every record
    EXPECT_FALSE(r.Next());
  }
  // A byte string claiming 2 GiB on a small stream: refused before memory is reserved.
  {
    const std::string data = Bytes({0x8C, 0x3A, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 'b'});
    TZRReadOnlyMemoryStream s(data);
    TDataReader r(s);
    ASSERT_TRUE(r.Next());
    EXPECT_EQ(r.Kind, dkBytes);
    std::string t;
    EXPECT_THROW(r.ReadBytes(t), EReadError);
  }
  // A negative length is no string; skipping it reads nothing.
  {
    // FE FF FF FF reads as the length -2.
    const std::string data = Bytes({0x8C, 0x3A, 0xFE, 0xFF, 0xFF, 0xFF, 0x81, 0x50, 3, 0});
    TZRReadOnlyMemoryStream s(data);
    TDataReader r(s);
    ASSERT_TRUE(r.Next());
    EXPECT_EQ(r.Kind, dkUnknown);
    std::string t;
    EXPECT_THROW(r.ReadBytes(t), EReadError);
  }
  // Truncated inside a header, a name or a length: the stream read error.
  for (const std::string& data : {Bytes({0x81}), Bytes({0x05, 'a'}), Bytes({0x81, 0x39, 1}), Bytes({0x81, 0x28, 1})}) {
    TZRReadOnlyMemoryStream s(data);
    TDataReader r(s);
    // The four inputs stop after a header byte, inside a 5-byte name, inside a 2-byte length and
    // inside an array's length.
    EXPECT_THROW(r.Next(), EReadError) << Hex(data);
  }
}

TEST(DataWriter, RoundTripsThroughTheReader) {
  // The same stream is written once with ItemKey and once with the default key, then read back
  // with whichever key the writer had.
  for (bool zeroKey : {false, true}) {
    TMemoryStream m;
    TDataWriter w(m);
    if (!zeroKey) w.Key = MsgConst::ItemKey;
    const int64_t big = -1234567890123;
    const double d = 3.25;
    // An 8-byte int is kind 4, an 8-byte float kind 10 and a 2-byte unsigned kind 6, the kinds of
    // types 0x57, 0x77 and 0x61 above.
    w.WriteValue(1, dcInt, &big, 8);
    w.WriteValue("price", dcFloat, &d, 8);
    w.WriteUInt16(2, 20004);
    w.WriteBytes("empty", "");
    w.WriteBytes(12, std::string(70000, 'x'));  // 4-byte length
    w.WriteWide(11, u"\u8F66\u6E90 A");
    const uint16_t a[2] = {7, 9};
    w.WriteArray(127, dcUInt, 2, a, 2);
    w.WriteElement(0, 12, "opaque");  // a class without a kind
    w.End();
    const std::string data = m.ToString();

    TZRReadOnlyMemoryStream s(data);
    TDataReader r(s);
    r.Key = w.Key;
    int64_t big2 = 0;
    ASSERT_TRUE(r.Next());
    EXPECT_EQ(r.Kind, 4);
    r.ReadValue(&big2, 8);
    EXPECT_EQ(big2, big);
    double d2 = 0;
    ASSERT_TRUE(r.Next());
    EXPECT_EQ(r.Name, "price");
    EXPECT_EQ(r.Kind, 10);
    r.ReadValue(&d2, 8);
    EXPECT_EQ(d2, d);
    uint16_t c = 0;
    ASSERT_TRUE(r.Next());
    EXPECT_EQ(r.Kind, 6);
    r.ReadValue(&c, 2);
    EXPECT_EQ(c, 20004);
    // Preset to show that ReadBytes replaces the string rather than appending to it.
    std::string t = "junk";
    ASSERT_TRUE(r.Next());
    EXPECT_EQ(r.Name, "empty");
    r.ReadBytes(t);
    EXPECT_EQ(t, "");
    ASSERT_TRUE(r.Next());
    EXPECT_EQ(r.Count, 70000);
    r.ReadBytes(t);
    EXPECT_EQ(t, std::string(70000, 'x'));
    std::u16string wt;
    ASSERT_TRUE(r.Next());
    r.ReadWide(wt);
    EXPECT_EQ(wt, u"\u8F66\u6E90 A");
    ASSERT_TRUE(r.Next());
    EXPECT_EQ(r.Tag, 127);
    EXPECT_EQ(r.Kind, 21);
    EXPECT_EQ(r.Count, 2);
    uint16_t a2 = 0;
    r.ReadValue(&a2, 2);
    EXPECT_EQ(a2, 7);
    r.ReadValue(&a2, 2);
    EXPECT_EQ(a2, 9);
    ASSERT_TRUE(r.Next());
    EXPECT_EQ(r.Tag, 0);
    EXPECT_EQ(r.Kind, dkUnknown);
    r.Skip();
    EXPECT_FALSE(r.Next());
    // Skipping the last element must leave the position exactly at the end of the data.
    EXPECT_EQ(s.GetPosition(), s.GetSize());
  }
  TMemoryStream m;
  TDataWriter w(m);
  // Tags fit in the header's low 7 bits, so 128 is refused; names need a length from 1 to 127,
  // since 0 is the end byte and 128 would set the numbered bit.
  EXPECT_THROW(w.WriteInt(128, 1), EInvalidOperation);
  EXPECT_THROW(w.WriteInt("", 1), EInvalidOperation);
  EXPECT_THROW(w.WriteInt(std::string_view(std::string(128, 'n')), 1), EInvalidOperation);
}

// ---------------------------------------------------------------- TMsgItem

TEST(MsgItem, FullFormLayoutAndByteExactRoundTrip) {
  TMsgItem it = SampleItem();
  const std::string v4 = it.SaveToString();
  // 34 fixed bytes, then each of the three stored texts with its 2-byte prefix.
  ASSERT_EQ(v4.size(), 34 + 6 + it.StoredContent().size() + it.StoredTel().size() + it.StoredPublisher().size());
  // ZRMI, version 4, AuxA 0x01020304 and AuxB -2, all little-endian.
  EXPECT_EQ(Hex(v4.substr(0, 14)), "5A524D49" "0400" "04030201" "FEFFFFFF");
  // PubTime, then Serial 513 as 01 02, State and AuxByte as one byte each, then Category, Location
  // 110100 and AuxC -7 as 4 bytes each: 20 bytes.
  EXPECT_EQ(Hex(v4.substr(14, 20)), "216B8C5A" "0102" "01" "09" "244E0000" "14AE0100" "F9FFFFFF");
  // Saving the loaded item must reproduce the bytes exactly.
  EXPECT_EQ(Loaded(v4).SaveToString(), v4);
  EXPECT_EQ(Loaded(v4), it);
  EXPECT_EQ(Loaded(v4).GetContent(), it.GetContent());

  it.AuxD = 0x22;
  const std::string v5 = it.SaveToString();
  // A nonzero AuxD moves the item to version 5, which adds AuxD as 4 bytes at offset 34.
  ASSERT_EQ(v5.size(), v4.size() + 4);
  EXPECT_EQ(Hex(v5.substr(4, 2)), "0500");
  EXPECT_EQ(Hex(v5.substr(34, 4)), "22000000");
  EXPECT_EQ(Loaded(v5).SaveToString(), v5);
  EXPECT_EQ(Loaded(v5).AuxD, 0x22);

  // Empty texts still carry their envelope headers.
  TMsgItem empty;
  // An item whose texts were never set saves 34 + 6 bytes: the three prefixes carry nothing.
  EXPECT_EQ(empty.SaveToString().size(), 40u);
  empty.SetContent("");
  EXPECT_EQ(Hex(empty.StoredContent()), "EC020C");
}

TEST(MsgItem, TextsAreKeptEnvelopedWithTheirVersions) {
  TMsgItem it;
  it.SetContent("short offer");
  it.SetTel("0571-88888888");  // 13 bytes: version 19
  it.SetPublisher("wang");
  // Content uses version 2 (flag 0C below 256 bytes, 1C at 400), the telephone its length-based
  // version and the publisher version 1.
  EXPECT_EQ(Hex(it.StoredContent().substr(0, 3)), "EC020C");
  EXPECT_EQ(Hex(it.StoredTel().substr(0, 2)), "EC13");
  EXPECT_EQ(Hex(it.StoredPublisher().substr(0, 2)), "EC01");
  EXPECT_EQ(it.GetTel(), "0571-88888888");
  EXPECT_EQ(it.GetTel(), "0571-88888888");  // reading does not change the stored text
  EXPECT_EQ(it.GetPublisher(), "wang");
  it.SetContent(std::string(400, 'k'));
  EXPECT_EQ(Hex(it.StoredContent().substr(0, 3)), "EC021C");
  EXPECT_EQ(it.GetContent(), std::string(400, 'k'));
  for (size_t n = 0; n < 12; ++n) {
    it.SetTel(std::string(n, '7'));
    // Lengths 0 to 11 cycle through versions 18 to 23 and back again.
    EXPECT_EQ(static_cast<uint8_t>(it.StoredTel()[1]), 18 + n % 6);
  }
  // A damaged stored text raises the envelope's error when it is read.
  it.SetStoredTel(std::string("\xEC\x09zz", 4));
  EXPECT_EQ(MessageOf<Exception>([&] { it.GetTel(); }), Gbk("不支持的加密版本"));
}

TEST(MsgItem, KeyAndClear) {
  TMsgItem it = SampleItem();
  // The key packs PubTime 0x5A8C6B21 in the low 32 bits, Serial 513 as 0x0201 above it, and the
  // low 16 bits of AuxB -2, 0xFFFE, on top.
  EXPECT_EQ(static_cast<uint64_t>(it.GetKey()), 0xFFFE02015A8C6B21ull);
  it.AuxD = 5;
  // Clear returns every field, AuxD included, to its default.
  it.Clear();
  EXPECT_EQ(it, TMsgItem());
}

TEST(MsgItem, CompactFormRoundTripsThroughTheServerWriter) {
  TMsgItem it = SampleItem();
  it.AuxD = 99;
  it.SetContent(Gbk("求车：杭州→广州 20吨 电话详谈 😀"));  // the emoji has no GBK form
  const std::string compact = it.SaveCompactToString();
  // MI, compact version 1 and flags 1 for msClosed.
  EXPECT_EQ(compact.substr(0, 4), std::string("MI\x01\x01", 4));
  const TMsgItem back = Loaded(compact);
  EXPECT_EQ(back.AuxA, it.AuxA);
  EXPECT_EQ(back.AuxB, it.AuxB);
  EXPECT_EQ(back.PubTime, it.PubTime);
  EXPECT_EQ(back.Serial, it.Serial);
  EXPECT_EQ(back.State, msClosed);
  EXPECT_EQ(back.AuxByte, 9);
  EXPECT_EQ(back.Category, mcFreight);
  EXPECT_EQ(back.Location, 110100);
  EXPECT_EQ(back.AuxC, -7);
  EXPECT_EQ(back.AuxD, 99);
  // The emoji already became '?' in the GBK conversion, so the round trip compares against that.
  EXPECT_EQ(back.GetContent(), Gbk("求车：杭州→广州 20吨 电话详谈 ?"));
  EXPECT_EQ(back.GetTel(), "13800138000");
  EXPECT_EQ(back.GetPublisher(), Gbk("张师傅"));
  EXPECT_EQ(back.GetKey(), it.GetKey());
}

TEST(MsgItem, CompactFlagsGiveTheState) {
  // Bit 1 marks deleted and wins over bit 0, which marks closed: 3 is deleted, and 0xFC, with
  // neither bit set, is open.
  const std::pair<uint8_t, uint8_t> cases[] = {{0, msOpen}, {1, msClosed}, {2, msDeleted}, {3, msDeleted}, {0xFC, msOpen}};
  for (auto [flags, state] : cases) EXPECT_EQ(Loaded(CompactHead(flags)).State, state) << int(flags);
  TMsgItem deleted;
  deleted.State = msDeleted;
  EXPECT_EQ(Loaded(deleted.SaveCompactToString()).State, msDeleted);
}

TEST(MsgItem, CompactReaderSkipsWhatItDoesNotKnow) {
  const std::string body = Written([](TDataWriter& w) {
    w.WriteBytes("note", "named elements are skipped");
    w.WriteInt(9, 1);  // a tag without an action
    w.BeginRecord(20);
    w.WriteInt(1, 666);  // a numbered element inside a record is not the item's
    w.EndRecord();
    const int32_t two[2] = {5, 6};
    w.WriteArray(4, dcInt, 4, two, 2);  // AuxC only as a one-value array
    w.WriteBytes(11, "content as bytes");  // wrong kind: treated as absent
    w.WriteInt(5, 12345);                  // read and dropped
    w.WriteInt(1, 330100);
    // A publisher stored as plain bytes, without the envelope marker, reads back unchanged.
    w.WriteBytes(13, "li");
    w.End();
  });
  const TMsgItem it = Loaded(CompactHead(0) + body);
  EXPECT_EQ(it.Location, 330100);
  EXPECT_EQ(it.AuxC, 0);
  EXPECT_EQ(it.GetContent(), "");
  EXPECT_EQ(it.GetPublisher(), "li");
  // AuxA comes from the head that CompactHead builds.
  EXPECT_EQ(it.AuxA, 77);
  // A stream that ends right after the fixed head: an item with empty texts.
  const TMsgItem bare = Loaded(CompactHead(1));
  EXPECT_EQ(bare.GetContent(), "");
  EXPECT_EQ(bare.GetTel(), "");
  EXPECT_EQ(bare.Serial, 0x1234);
}

TEST(MsgItem, BadHeadsAndTruncation) {
  struct Case {
    std::string data;
    const char* message;
  };
  // Full forms accept versions 4 and 5 and the compact form only version 1, so the version-3,
  // version-6 and compact version-2 heads are refused.
  const Case cases[] = {
      {"XXXX", "无效的信息项目标记"},
      {"ZRML", "无效的信息项目标记"},
      {std::string("ZRMI\x03\x00", 6) + std::string(40, '\0'), "不支持的信息项目版本"},
      {std::string("ZRMI\x06\x00", 6) + std::string(40, '\0'), "不支持的信息项目版本"},
      {std::string("MI\x02\x00", 4) + std::string(20, '\0'), "不支持的信息项目版本"},
  };
  for (const Case& c : cases) EXPECT_EQ(MessageOf<Exception>([&] { Loaded(c.data); }), Gbk(c.message)) << Hex(c.data);
  // Every cut of a full and of a compact item fails with the stream read
  // error, except cuts of the compact form between elements.
  const TMsgItem it = SampleItem();
  const std::string full = it.SaveToString();
  for (size_t cut = 0; cut < full.size(); ++cut) EXPECT_THROW(Loaded(full.substr(0, cut)), EReadError) << cut;
  const std::string compact = it.SaveCompactToString();
  // A cut of the compact form may load or throw EReadError; the loop only requires that no other
  // exception escapes.
  for (size_t cut = 0; cut < compact.size(); ++cut) {
    try {
      Loaded(compact.substr(0, cut));
    } catch (const EReadError&) {
    }
  }
  // 17 bytes stop one short of the 18-byte fixed head.
  EXPECT_THROW(Loaded(compact.substr(0, 17)), EReadError);
}

TEST(MsgItem, WideTextConversions) {
  EXPECT_EQ(WideToGbk(u"\u5317\u4EAC"), Gbk("北京"));
  EXPECT_EQ(GbkToWide(Gbk("上海ab")), u"\u4E0A\u6D77ab");
  // An unpaired high surrogate becomes '?', like a character outside GBK.
  EXPECT_EQ(WideToGbk(std::u16string(u"a") + char16_t(0xD800) + u"b"), "a?b");  // unpaired surrogate
  EXPECT_EQ(WideToGbk(u"\U0001F600"), "?");
  // The UTF-16 <-> UTF-8 steps underneath.
  EXPECT_EQ(Utf16ToUtf8(u"\U0001F600\u00E9"), "\xF0\x9F\x98\x80\xC3\xA9");
  // A lone low surrogate becomes U+FFFD, encoded EF BF BD.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80x"), u"\U0001F600x");
  // Each offending byte gives one U+FFFD: C0 and AF of the overlong form, E4 and B8 of the
  // truncated one.
  EXPECT_EQ(Utf8ToUtf16("\xC0\xAF\xE4\xB8"), u"\uFFFD\uFFFD\uFFFD\uFFFD");  // overlong, truncated
  EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");                // an encoded surrogate
}
