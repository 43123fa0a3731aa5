/*
 * Checks the MD5 functions against known digests and expects upper-case hex where the table lists
 * lower case. The text form and the pointer form are compared with each other. A running
 * TMD5Context is fed in split pieces and reused after Reset. BinToHex must write exactly two
 * characters per byte and nothing after them.
 */
#include "zrbase/ZRHash.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

std::string Upper(std::string s) {
  // Casting to unsigned char keeps bytes above 0x7F out of the negative range that std::toupper
  // does not accept.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct Vector {
  std::string input;
  const char* md5;  // lower case, as RFC 1321 prints it
};

// The test suite of RFC 1321 (appendix A.5), then lengths around the 56- and
// 64-byte padding boundaries and a multi-block input (from md5sum).
const Vector kVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
    {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
    {std::string(57, 'a'), "652b906d60af96844ebd21b674f35e93"},
    {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
    {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
    {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
    {std::string(127, 'a'), "020406e1d05cdc2aa287641f7ae2cc39"},
    {std::string(128, 'a'), "e510683b3f5ffe4093d021808bc6ff70"},
    {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    {std::string("\x80\xff\x00\x01", 4), "cad647d54e65feb95ae478f0cbaa5479"},
};

}  // namespace

TEST(ZRHash, MD5HexMatchesKnownDigestsInUpperCase) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.input.size());
    std::string hex = MD5HexOfText(v.input);
    // For each vector the text and pointer forms must agree with each other and with the
    // upper-cased reference.
    EXPECT_EQ(hex, Upper(v.md5));
    EXPECT_EQ(MD5Hex(v.input.data(), v.input.size()), hex);
  }
  // A null pointer with zero length hashes as the empty input.
  EXPECT_EQ(MD5Hex(nullptr, 0), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(ZRHash, DigestIsTheSameWhateverThePiecesFed) {
  // A running context fed in uneven pieces, crossing block boundaries anywhere.
  const std::string& input = kVectors[6].input;  // 80 bytes, two blocks
  TMD5Digest whole = MD5Digest(input.data(), input.size());
  // Cuts every 7 bytes, with a second cut every 13 bytes from the first, give three updates, some
  // of them empty, that split the input before, at and across the 64-byte block boundary; each
  // split must give the same digest.
  for (size_t cut1 = 0; cut1 <= input.size(); cut1 += 7) {
    for (size_t cut2 = cut1; cut2 <= input.size(); cut2 += 13) {
      TMD5Context ctx;
      ctx.Update(input.data(), cut1);
      ctx.Update(input.data() + cut1, cut2 - cut1);
      ctx.Update(input.data() + cut2, input.size() - cut2);
      ASSERT_EQ(ctx.Final(), whole) << cut1 << "/" << cut2;
    }
  }
  TMD5Context ctx;
  ctx.Update(input.data(), input.size());
  ctx.Final();
  // Reset after Final must return the context to its initial state, so the reused context gives
  // the plain digest of "abc".
  ctx.Reset();
  ctx.Update("abc", 3);
  TMD5Digest abc = ctx.Final();
  // BinToHex writes no terminator, so the 16 digest bytes fill exactly 32 characters.
  char hex[32];
  TZRHash::BinToHex(abc.data(), abc.size(), hex);
  EXPECT_EQ(std::string(hex, 32), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(ZRHash, BinToHexWritesHighNibbleFirstAndNothingMore) {
  const unsigned char bytes[] = {0x00, 0x0F, 0xF0, 0xA5, 0xFF, 0x19};
  // The '#' fill beyond twelve characters shows that six bytes write exactly twelve characters and
  // that zero length writes none.
  std::string out(14, '#');
  TZRHash::BinToHex(bytes, sizeof bytes, out.data());
  EXPECT_EQ(out, "000FF0A5FF19##");
  TZRHash::BinToHex(bytes, 0, out.data());
  EXPECT_EQ(out, "000FF0A5FF19##");
}
