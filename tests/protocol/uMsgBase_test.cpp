/*
 * Checks the field coders of TMsgEncoder and TMsgDecoder, and a whole message built on them.
 * Written runs one encoder call into a fresh memory stream and returns its bytes for hex
 * comparison. TSample writes five fields and reads them back in the same order, so its saved form
 * is just each coder's output laid end to end, and any cut of it must fail.
 */
#include "protocol/uMsgBase.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/protocol/MsgTestUtil.h"
#include "zrbase/ZRStream.h"

namespace {

// A message of a few primitive fields, for the coder's edge cases.
class TSample : public TMsgBase {
 public:
  int16_t I16 = 0;
  uint16_t U16 = 0;
  bool Flag = false;
  std::string Text;
  std::string Secret;

  // Load must read the fields in exactly the order Save writes them: the bytes carry no field
  // names, so swapping one pair misreads every field after it.
  void SaveToStream(TStream& s) const override {
    TMsgEncoder::WriteInt16(s, I16);
    TMsgEncoder::WriteUInt16(s, U16);
    TMsgEncoder::WriteBool(s, Flag);
    TMsgEncoder::WriteStr(s, Text);
    TMsgEncoder::WriteEncStr(s, Secret);
  }
  void LoadFromStream(TStream& s) override {
    I16 = TMsgDecoder::ReadInt16(s);
    U16 = TMsgDecoder::ReadUInt16(s);
    Flag = TMsgDecoder::ReadBool(s);
    TMsgDecoder::ReadStr(s, Text);
    TMsgDecoder::ReadEncStr(s, Secret);
  }
};

class TEmpty : public TMsgBase {
 public:
  void SaveToStream(TStream&) const override {}
  void LoadFromStream(TStream&) override {}
};

// Takes a plain function pointer, so only lambdas without captures can be passed.
std::string Written(void (*write)(TStream&)) {
  TMemoryStream m;
  write(m);
  return m.ToString();
}

}  // namespace

TEST(MsgCoder, StringPrefixes) {
  EXPECT_EQ(Hex(Written([](TStream& s) { TMsgEncoder::WriteStr(s, ""); })), "0000");
  const std::string w300 = Written([](TStream& s) { TMsgEncoder::WriteStr(s, std::string(300, 'z')); });
  EXPECT_EQ(w300.size(), 302u);
  // The prefix is the length as 16-bit little-endian: 300 is 0x012C, written 2C 01.
  EXPECT_EQ(Hex(w300.substr(0, 2)), "2C01");
  EXPECT_EQ(w300.substr(2), std::string(300, 'z'));
  // WriteEncStr envelopes the text before prefixing it: the empty text becomes the two header
  // bytes EC 01, so the field is 02 00 EC 01.
  EXPECT_EQ(Hex(Written([](TStream& s) { TMsgEncoder::WriteEncStr(s, ""); })), "0200EC01");
  EXPECT_EQ(Hex(Written([](TStream& s) { TMsgEncoder::WriteRaw(s, ""); })), "");
  EXPECT_EQ(Written([](TStream& s) { TMsgEncoder::WriteStr(s, std::string(65535, 'm')); }).size(), 65537u);
  // A longer text is refused rather than cut to its low 16 bits.
  TMemoryStream m;
  // 65536 would wrap to a prefix of 0; the check runs before anything is written, so the stream
  // stays empty.
  EXPECT_THROW(TMsgEncoder::WriteStr(m, std::string(65536, 'm')), Exception);
  EXPECT_EQ(m.GetSize(), 0);
}

TEST(MsgCoder, ReadsWidenAsTheirTypesSay) {
  const std::string ff("\xFF\xFF", 2);
  TZRReadOnlyMemoryStream a(ff);
  // The same bytes FF FF read as -1 signed and 65535 unsigned.
  EXPECT_EQ(TMsgDecoder::ReadInt16(a), -1);
  TZRReadOnlyMemoryStream b(ff);
  EXPECT_EQ(TMsgDecoder::ReadUInt16(b), 65535);
  TZRReadOnlyMemoryStream c(std::string_view("\x02\x00", 2));
  // Each ReadBool takes one byte; 02 counts as true and 00 as false.
  EXPECT_TRUE(TMsgDecoder::ReadBool(c));
  EXPECT_FALSE(TMsgDecoder::ReadBool(c));
}

TEST(MsgCoder, EncStrFieldsOpenAnyEnvelopeOrNone) {
  struct Case {
    std::string field;  // as it arrives, with its prefix
    std::string text;
  };
  // The second case has no marker and comes back as is; the third has the marker but no version
  // byte, so it is plain text too.
  const Case cases[] = {
      {std::string("\x02\x00\xEC\x01", 4), ""},
      {std::string("\x03\x00" "abc", 5), "abc"},  // plain
      {std::string("\x01\x00\xEC", 3), "\xEC"},   // marker alone: not an envelope
  };
  for (const Case& c : cases) {
    TZRReadOnlyMemoryStream s(c.field);
    EXPECT_EQ(TMsgDecoder::ReadEncStr(s), c.text) << Hex(c.field);
  }
  // Any version is accepted on reading.
  std::string v23 = "13912345678";
  TMsgEncoder::Encrypt(v23, 23);
  TMemoryStream m;
  TMsgEncoder::WriteStr(m, v23);
  m.SetPosition(0);
  // The envelope was written as a plain string, so ReadEncStr opens whichever version it finds
  // inside.
  EXPECT_EQ(TMsgDecoder::ReadEncStr(m), "13912345678");
  // Envelope errors pass through unchanged.
  TZRReadOnlyMemoryStream bad(std::string_view("\x02\x00\xEC\x03", 4));
  try {
    TMsgDecoder::ReadEncStr(bad);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), Utf8ToGbk("不支持的加密版本"));
  }
}

TEST(MsgCoder, MessagesRoundTripAndShortInputFails) {
  TSample a;
  a.I16 = -2;
  a.U16 = 40000;
  a.Flag = true;
  a.Text = "plain";
  a.Secret = "password";
  const std::string data = a.SaveToString();
  TSample b;
  b.LoadFromString(data);
  EXPECT_EQ(b.I16, -2);
  EXPECT_EQ(b.U16, 40000);
  EXPECT_TRUE(b.Flag);
  EXPECT_EQ(b.Text, "plain");
  EXPECT_EQ(b.Secret, "password");
  for (size_t cut = 0; cut < data.size(); ++cut) {
    TSample c;
    // Every strict prefix, the empty one included, runs out of bytes in some field.
    EXPECT_THROW(c.LoadFromString(data.substr(0, cut)), EReadError) << cut;
  }
  EXPECT_EQ(TEmpty().SaveToString(), "");
}
