/*
 * Checks the message envelope: a 0xEC marker, a version byte and a body scrambled by steps chosen
 * by the version. The model namespace rebuilds each step from plain byte operations, and
 * model::Encrypt chains them per version. The parameterised suite compares TMsgEncoder::Encrypt
 * with the model over many lengths, on both the portable and the vector path, and opens the
 * model's output with TMsgDecoder::Decrypt. The other tests pin header bytes, frozen outputs, the
 * zlib form of version 2, refusals and damaged bodies.
 */
#include "protocol/uMsgEnvelope.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "protocol/uMsgBase.h"
#include "protocol/uMsgConst.h"
#include "tests/protocol/MsgTestUtil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Seeded generator, so a failing version and length reproduce the same text.
std::string RandomText(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

std::string Enveloped(std::string t, int version) {
  TMsgEncoder::Encrypt(t, version);
  return t;
}

std::string Opened(std::string t) {
  TMsgDecoder::Decrypt(t);
  return t;
}

// A literal model of the envelope, step by step as the format describes it,
// written independently of the implementation: every scrambled form is
// checked byte for byte against it.
namespace model {

// Word j is bytes 2j and 2j+1, little-endian: bytes 34 12 give 0x1234.
uint16_t W(const Bytes& b, size_t j) { return static_cast<uint16_t>(b[2 * j] | (b[2 * j + 1] << 8)); }
void SetW(Bytes& b, size_t j, uint16_t v) {
  b[2 * j] = static_cast<uint8_t>(v);
  b[2 * j + 1] = static_cast<uint8_t>(v >> 8);
}

void K(Bytes& b) {
  for (auto& x : b) x ^= MsgConst::K1;
}
// XORs each whole word with the length's low 16 bits; an odd trailing byte keeps only what K gave
// it, as HeaderVectors checks for "abc".
void L(Bytes& b) {
  const size_t n = b.size();
  if (n < 2) return;
  for (size_t j = 0; j < n / 2; ++j) SetW(b, j, static_cast<uint16_t>(W(b, j) ^ static_cast<uint16_t>(n)));
}
void P(Bytes& b) {
  for (auto& x : b) {
    x = static_cast<uint8_t>(x + MsgConst::A1);
    x ^= MsgConst::B1;
  }
}
// Pairs byte i of the first half with byte i+h of the second: even pairs swap, while odd pairs XOR
// the second byte with C1 and then the first with the new second. For an odd length the last byte
// has no partner and is left alone.
void H(Bytes& b) {
  const size_t h = b.size() / 2;
  for (size_t i = 0; i < h; ++i) {
    if (i % 2 == 0) {
      std::swap(b[i], b[i + h]);
    } else {
      b[i + h] ^= MsgConst::C1;
      b[i] ^= b[i + h];
    }
  }
}
// A chain: v starts as the length XOR D1, and each word is XORed with v and then becomes v, so
// every word depends on all the words before it.
void Wc(Bytes& b) {
  const size_t n = b.size();
  if (n < 2) return;
  uint16_t v = static_cast<uint16_t>(n ^ MsgConst::D1);
  for (size_t j = 0; j < n / 2; ++j) {
    SetW(b, j, static_cast<uint16_t>(W(b, j) ^ v));
    v = W(b, j);
  }
}
void S(Bytes& b) {
  for (auto& x : b) x = MsgConst::PermTable[x];
}
// Runs over overlapping pairs from left to right, rotating each 16-bit pair left by 3 bits. The
// pair at i+1 starts from the byte this step already changed, so the order matters. A single byte
// is left as is.
void R(Bytes& b) {
  const size_t n = b.size();
  if (n < 2) return;
  for (size_t i = 0; i + 1 < n; ++i) {
    const uint8_t a = b[i], c = b[i + 1];
    b[i] = static_cast<uint8_t>((a << 3) | (c >> 5));
    b[i + 1] = static_cast<uint8_t>((c << 3) | (a >> 5));
  }
}
// XORs every overlapping 4-byte window with the four table bytes of entry (n + i) % 1024: for n =
// 5, window 0 uses entry 5 and window 1 entry 6. Fewer than 4 bytes are left as is.
void X(Bytes& b) {
  const size_t n = b.size();
  if (n < 4) return;
  for (size_t i = 0; i + 4 <= n; ++i) {
    const size_t e = (n + i) % 1024;
    for (size_t k = 0; k < 4; ++k) b[i + k] ^= MsgConst::XorTable[4 * e + k];
  }
}

std::string Encrypt(const std::string& text, int version) {
  Bytes b(text.begin(), text.end());
  // Every form starts with EC and the version; for version 2 the model adds the 0C byte of the
  // uncompressed form, which is used below 256 bytes.
  std::string head = {static_cast<char>(0xEC), static_cast<char>(version)};
  switch (version) {
    case 1: K(b), L(b); break;
    case 2: P(b), H(b), Wc(b), head += '\x0C'; break;
    case 17: S(b); break;
    case 18: R(b); break;
    case 19: S(b), R(b); break;
    case 20: X(b); break;
    case 21: S(b), X(b); break;
    case 22: R(b), X(b); break;
    case 23: S(b), R(b), X(b); break;
  }
  return head + std::string(b.begin(), b.end());
}

}  // namespace model

const int kVersions[] = {1, 2, 17, 18, 19, 20, 21, 22, 23};

}  // namespace

// Both paths of versions 17 to 23 (the vector one where the processor has it).
class MsgEnvelopePaths : public ::testing::TestWithParam<bool> {
 protected:
  // The path choice is process-wide, so TearDown switches the vector path back on for the tests
  // that follow; the vector case is skipped where the processor lacks it.
  void SetUp() override {
    if (GetParam() && !MsgEnvelope::HasVectorPath()) GTEST_SKIP() << "no vector path on this processor";
    MsgEnvelope::UseVectorPath(GetParam());
  }
  void TearDown() override { MsgEnvelope::UseVectorPath(true); }
};

INSTANTIATE_TEST_SUITE_P(Path, MsgEnvelopePaths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Vector" : "Portable"; });

TEST_P(MsgEnvelopePaths, ScrambledFormsMatchTheStepsByteForByte) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  // Besides every length up to 40, these sit just around powers of two up to 1024, where X's table
  // index wraps, and 70000 goes past any 16-bit length.
  for (size_t n : {63, 64, 65, 127, 200, 255, 256, 257, 258, 259, 260, 511, 512, 513, 515, 1000, 1023, 1024, 1025,
                   1027, 1028, 3000, 70000})
    lengths.push_back(n);
  for (int v : kVersions) {
    for (size_t n : lengths) {
      if (v == 2 && n >= 256) continue;  // compressed: checked against zlib below
      const std::string t = RandomText(n, static_cast<uint32_t>(v * 100000 + n));
      const std::string model = model::Encrypt(t, v);
      const std::string expected = Hex(model);
      ASSERT_EQ(Hex(Enveloped(t, v)), expected) << "version " << v << " length " << n;
      // A text whose buffer has room for the header is enveloped in place.
      std::string roomy = t;
      roomy.reserve(n + 16);
      TMsgEncoder::Encrypt(roomy, v);
      ASSERT_EQ(Hex(roomy), expected) << "in place, version " << v << " length " << n;
      // The model's form opens to the text.
      ASSERT_EQ(Hex(Opened(model)), Hex(t)) << "opened, version " << v << " length " << n;
    }
  }
}

TEST(MsgEnvelope, EveryVersionRoundTripsEveryLength) {
  for (int v : kVersions) {
    // 65535 is the longest text version 2 can carry; lengths 0 to 9 cover the short cases of R, L,
    // H and X.
    for (size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 255, 256, 1000, 1024, 4099, 65535}) {
      const std::string t = RandomText(n, static_cast<uint32_t>(n * 31 + v));
      const std::string e = Enveloped(t, v);
      EXPECT_EQ(static_cast<uint8_t>(e[0]), 0xEC);
      EXPECT_EQ(static_cast<uint8_t>(e[1]), v);
      EXPECT_EQ(Opened(e), t) << "version " << v << " length " << n;
    }
  }
}

TEST(MsgEnvelope, CompressedFormIsZlibOfLengthAndText) {
  std::string t(256, 'a');
  // A digit every 7 bytes keeps the text from being one repeated byte while it still compresses
  // below its length.
  for (size_t i = 0; i < t.size(); i += 7) t[i] = static_cast<char>('0' + i % 10);
  const std::string e = Enveloped(t, 2);
  ASSERT_GE(e.size(), 5u);
  EXPECT_EQ(Hex(e.substr(0, 5)), "EC021C7801");  // zlib header of the fastest level
  // The body is exactly what zlib's one-shot compressor makes of it.
  std::string plain = std::string("\x00\x01", 2) + t;
  // The compressed input is the length as 2 little-endian bytes (256 gives 00 01) followed by the
  // text, so compress2 at Z_BEST_SPEED must reproduce the body after the 3-byte header.
  uLongf size = compressBound(plain.size());
  std::string z(size, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(plain.data()),
                      plain.size(), Z_BEST_SPEED),
            Z_OK);
  z.resize(size);
  EXPECT_EQ(Hex(e.substr(3)), Hex(z));
  EXPECT_LT(e.size(), t.size());
}

TEST(MsgEnvelope, HeaderVectors) {
  EXPECT_EQ(Hex(Enveloped("", 1)), "EC01");
  EXPECT_EQ(Hex(Enveloped("", 2)), "EC020C");
  EXPECT_EQ(Hex(Enveloped("", 23)), "EC17");
  // 255 is the longest text version 2 keeps uncompressed: 3 header bytes plus 255 gives 258, and
  // one more byte switches the flag to 1C.
  const std::string e255 = Enveloped(std::string(255, 'x'), 2);
  EXPECT_EQ(e255.size(), 258u);
  EXPECT_EQ(Hex(e255.substr(0, 3)), "EC020C");
  EXPECT_EQ(Hex(Enveloped(std::string(256, 'x'), 2).substr(0, 3)), "EC021C");
  // Version 1 with an odd length: the last byte carries K1 alone.
  const std::string e3 = Enveloped("abc", 1);
  // Bytes: 0 is EC, 1 the version, then a, b, c; only the first word, a and b, is XORed with the
  // length.
  EXPECT_EQ(static_cast<uint8_t>(e3[4]), static_cast<uint8_t>('c' ^ MsgConst::K1));
  // R leaves one byte, X up to three bytes as they are.
  EXPECT_EQ(Enveloped("Q", 18).substr(2), "Q");
  EXPECT_EQ(Enveloped("QRS", 20).substr(2), "QRS");
  // Version 22 is R then X, and X leaves 3 bytes alone, so it gives the same bytes as version 18.
  EXPECT_EQ(Enveloped("QRS", 22).substr(2), Enveloped("QRS", 18).substr(2));
}

// The fixed values are part of the format: a changed table breaks every
// deployed peer. These vectors freeze them.
TEST(MsgEnvelope, FrozenVectorsOfTheFixedValues) {
  struct Case {
    int version;
    const char* hex;
  };
  const std::string text = "13800138000 Zhang";
  const Case cases[] = {
      {1, "EC017A69736A7B6B78627B6A7B7A11322A343D"},
      {2, "EC020CE2BD2FFC1C4226E9EC5539D9F4AD3CD304"},
      {17, "EC11BDEC0E0808BDEC0E0808087BCC561ED984"},
      {18, "EC1289C921312161E12131212122833353833B"},
      {19, "EC13EF28981815573898181013D63298AE7C26"},
      {20, "EC14A7DB06759A939A03E6C98836A27ED69008"},
      {21, "EC152B04304DA21F4535DEF1B06D3440A927EB"},
      {22, "EC161F211F748BC3481AE7D899347B25E47D54"},
      {23, "EC1779C0A65DBFF591A3CEE9ABC0CA8E198249"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(Enveloped(text, c.version)), c.hex) << "version " << c.version;
}

TEST(MsgEnvelope, TextsWithoutTheMarkerAreNotEnveloped) {
  // 0xEB is not the marker, and a lone 0xEC has no version byte, so each of these comes back
  // unchanged.
  for (const std::string& t : {std::string(), std::string("\xEC"), std::string("A"), std::string("hello"),
                              std::string("\xEB\x01xyz"), std::string("$2")}) {
    EXPECT_EQ(Opened(t), t);
  }
}

TEST(MsgEnvelope, RefusalsNameTheFaultAndLeaveTheTextAlone) {
  struct Case {
    std::string data;
    const char* message;
  };
  // The first three are version 2 with no flag byte or an unknown flag; the rest carry versions
  // outside 1, 2 and 17 to 23.
  const Case cases[] = {
      {std::string("\xEC\x02", 2), "无效的加密头部"},
      {std::string("\xEC\x02\x0D", 3), "无效的加密头部"},
      {std::string("\xEC\x02\x00zz", 5), "无效的加密头部"},
      {std::string("\xEC\x03", 2), "不支持的加密版本"},
      {std::string("\xEC\x03zzzz", 6), "不支持的加密版本"},
      {std::string("\xEC\x00", 2), "不支持的加密版本"},
      {std::string("\xEC\x10\x01", 3), "不支持的加密版本"},
      {std::string("\xEC\x18\x01", 3), "不支持的加密版本"},
      {std::string("\xEC\xFF", 2), "不支持的加密版本"},
  };
  for (const Case& c : cases) {
    std::string d = c.data;
    try {
      TMsgDecoder::Decrypt(d);
      ADD_FAILURE() << Hex(c.data) << " was opened";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), Gbk(c.message)) << Hex(c.data);
    }
    EXPECT_EQ(d, c.data);
  }
  // 257 would read as version 1 if cut to a byte; the version is checked as an int, and the text
  // stays untouched.
  for (int v : {0, 3, 16, 24, 255, -1, 257}) {
    std::string d = "text";
    try {
      TMsgEncoder::Encrypt(d, v);
      ADD_FAILURE() << "version " << v << " was accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), Gbk("不支持的加密版本"));
    }
    EXPECT_EQ(d, "text");
  }
}

TEST(MsgEnvelope, DamagedCompressedBodiesFailCleanly) {
  const std::string t = RandomText(1000, 7);
  const std::string e = Enveloped(t, 2);
  // Cut anywhere inside the stream: the body ends before its bytes.
  for (size_t keep : {3ul, 4ul, 5ul, 10ul, e.size() / 2, e.size() - 5}) {
    // Keeping 3 bytes leaves only the header; every cut runs out of compressed data before the
    // declared bytes are produced.
    std::string d = e.substr(0, keep);
    EXPECT_THROW(TMsgDecoder::Decrypt(d), EReadError) << keep;
  }
  // The Adler-32 trailer is not needed to deliver the declared bytes.
  EXPECT_EQ(Opened(e.substr(0, e.size() - 4)), t);
  // A damaged zlib header.
  std::string bad = e;
  // Byte 3 is zlib's first header byte, 78; changed to 79, the pair 79 01 is no longer a multiple
  // of 31, so zlib rejects the header.
  bad[3] = 0x79;
  EXPECT_THROW(TMsgDecoder::Decrypt(bad), EZDecompressionError);
  // A declared length larger than the content.
  std::string plain = std::string("\xFF\xFF", 2) + "short";
  // Declares 65535 bytes with only 5 behind them, wrapped by hand with the 1C header.
  uLongf size = compressBound(plain.size());
  std::string z(size, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(plain.data()), plain.size(), 1);
  z.resize(size);
  std::string d = std::string("\xEC\x02\x1C", 3) + z;
  EXPECT_THROW(TMsgDecoder::Decrypt(d), EReadError);
  // A declared length of 0 gives an empty text.
  plain = std::string("\x00\x00", 2);
  size = compressBound(plain.size());
  z.assign(size, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(plain.data()), plain.size(), 1);
  z.resize(size);
  EXPECT_EQ(Opened(std::string("\xEC\x02\x1C", 3) + z), "");
}

TEST(MsgEnvelope, Version2RefusesTextsItsLengthFieldCannotCarry) {
  std::string big(65536, 'a');
  // 65536 does not fit the 2-byte length, so Encrypt refuses and leaves the text as it was.
  EXPECT_THROW(TMsgEncoder::Encrypt(big, 2), EEnvelopeTooLong);
  EXPECT_EQ(big.size(), 65536u);
  // Version 1 takes the length modulo 65536 consistently at both ends.
  const std::string t = RandomText(65537, 3);
  // L XORs with 65537 cut to 16 bits, that is 1, and Decrypt cuts the length the same way.
  EXPECT_EQ(Opened(Enveloped(t, 1)), t);
}

TEST(MsgEnvelope, TelephoneVersionFollowsTheLength) {
  // The version is 18 + length % 6: 13 gives 19, 0 gives 18 and 11 gives 23.
  EXPECT_EQ(MsgEnvelope::TelVersion(13), 19);
  EXPECT_EQ(MsgEnvelope::TelVersion(0), 18);
  EXPECT_EQ(MsgEnvelope::TelVersion(11), 23);
}

TEST(MsgEnvelope, FixedValuesAreSound) {
  std::array<bool, 256> seen{};
  // Seeing every value exactly once makes PermTable a permutation of 0 to 255, so PermTableInv can
  // undo it.
  for (uint8_t v : MsgConst::PermTable) seen[v] = true;
  for (bool s : seen) EXPECT_TRUE(s);
  int fixedPoints = 0;
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(MsgConst::PermTableInv[MsgConst::PermTable[i]], i);
    fixedPoints += MsgConst::PermTable[i] == i;
  }
  EXPECT_LT(fixedPoints, 8);
  int zeros = 0;
  for (uint8_t v : MsgConst::XorTable) zeros += v == 0;
  EXPECT_LT(zeros, 64);
  EXPECT_NE(MsgConst::ItemKey, (std::array<uint8_t, 4>{}));
}
