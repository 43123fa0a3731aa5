// Signed releases: the layout scripts/sign-release writes, and verification
// against the publisher certificate refusing everything else.
#include "platform/CodeSignature.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/LoopbackPeers.h"
#include "tests/support/SigningKeys.h"
#include "tests/support/TempDir.h"

namespace {

using testsupport::ReadFileBytes;
using testsupport::SigningKeys;
using testsupport::WriteFileBytes;

// Keeps the generated bytes apart from the whole signed file, so cases can cut, alter or recombine
// the content and the appended signature separately.
struct Signed {
  std::string content;
  std::string file;  // content + signature
};

// Writes size pattern bytes to a file named after the seed (f1, f2, …), signs it in place through
// keys.Sign and reads it back. A failing script is reported with its error output, but the file's
// bytes are still returned.
Signed MakeSigned(const SigningKeys& keys, const testsupport::TempDir& dir, size_t size, unsigned seed) {
  Signed s;
  s.content = testsupport::PatternBytes(size, seed);
  const std::string path = dir.File("f" + std::to_string(seed));
  WriteFileBytes(path, s.content);
  const testsupport::ProgramResult r = keys.Sign(path);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  s.file = ReadFileBytes(path);
  return s;
}

// The layout is read from the end: the 28-byte marker "~Module signature appended~\n", before it a
// 12-byte info block, before that the signature, and the untouched content first.
TEST(CodeSignature, TheScriptAppendsTheKernelModuleLayout) {
  SigningKeys keys;
  testsupport::TempDir dir;
  const Signed s = MakeSigned(keys, dir, 5000, 1);
  ASSERT_GT(s.file.size(), s.content.size() + 40);
  EXPECT_EQ(s.file.substr(0, s.content.size()), s.content);
  EXPECT_TRUE(s.file.ends_with("~Module signature appended~\n"));
  const TSignedImage image = SplitSignedImage(s.file);
  EXPECT_EQ(image.Content, s.content);
  // Info: zeros, id type 2 at byte 2, the length big-endian at the end.
  const std::string info = s.file.substr(s.file.size() - 28 - 12, 12);
  EXPECT_EQ(info.substr(0, 8), std::string("\0\0\2\0\0\0\0\0", 8));
  // Bytes 8 to 11 are joined most significant first: 00 00 01 F4 gives 500, which must equal the
  // size of the signature SplitSignedImage separated out.
  const uint32_t len =
      (uint8_t(info[8]) << 24) | (uint8_t(info[9]) << 16) | (uint8_t(info[10]) << 8) | uint8_t(info[11]);
  EXPECT_EQ(image.Signature.size(), len);
  EXPECT_EQ(uint8_t(image.Signature[0]), 0x30);  // a DER sequence
  EXPECT_NO_THROW(VerifyCodeSignature(s.file, keys.Certificate()));
  // The script refuses to sign twice.
  EXPECT_NE(keys.Sign(dir.File("f1")).exitCode, 0);
}

// Every case below must throw ECodeSignature against keys' certificate. One of them holds a valid
// signature made by another key, with that key's certificate carried inside. That case passes only
// if verification goes by the certificate handed in, not by one found in the file.
TEST(CodeSignature, RefusesEveryFileThePublisherDidNotSign) {
  SigningKeys keys;
  SigningKeys other("Someone else");
  testsupport::TempDir dir;
  const Signed s = MakeSigned(keys, dir, 70000, 2);
  const Signed foreign = MakeSigned(other, dir, 70000, 3);

  // Signed by another key, with its certificate carried inside the signature.
  const std::string embedded = dir.File("embedded");
  WriteFileBytes(embedded, s.content);
  {
    // openssl cms -sign with -binary signs the bytes as they are and -noattr leaves out signed
    // attributes. The signer's certificate is carried in the DER output.
    testsupport::ProgramResult r = testsupport::RunProgram(
        "/usr/bin/openssl",
        {"cms", "-sign", "-binary", "-noattr", "-md", "sha256", "-signer", other.Certificate(), "-inkey",
         other.Key(), "-in", embedded, "-outform", "DER", "-out", embedded + ".sig"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  const std::string sig = ReadFileBytes(embedded + ".sig");
  // The info block is built by hand in the script's layout: byte 2 is set to 2, and bytes 8 to 11
  // hold the length with shifts of 24, 16, 8 and 0. A 1500-byte signature gives 00 00 05 DC.
  std::string info(12, '\0');
  info[2] = 2;
  for (int i = 0; i < 4; ++i) info[8 + i] = static_cast<char>(sig.size() >> (24 - 8 * i));
  const std::string withForeignCert = s.content + sig + info + "~Module signature appended~\n";

  std::string tampered = s.file;
  // Flips the lowest bit of a byte well inside the 70000-byte content.
  tampered[1234] ^= 0x01;
  std::string badSignature = s.file;
  // Alters a byte 20 bytes into the signature, past its start.
  badSignature[s.content.size() + 20] ^= 0x40;
  const size_t sigStart = s.content.size();
  std::string wrongType = s.file;
  // Size − 40 is where the info block starts, so + 2 is its id-type byte, changed here from 2 to
  // 1.
  wrongType[wrongType.size() - 28 - 12 + 2] = 1;
  std::string tooLong = s.file;
  // Size − 32 is the most significant length byte; 0x7F there declares more than 2 GB, far beyond
  // the file.
  tooLong[tooLong.size() - 28 - 4] = 0x7F;

  struct Case {
    const char* what;
    std::string file;
  } cases[] = {
      {"unsigned", s.content},
      {"empty", ""},
      {"only the marker", "~Module signature appended~\n"},
      {"truncated by one byte", s.file.substr(0, s.file.size() - 1)},
      {"truncated inside the content", s.file.substr(100)},
      {"signed by another publisher", foreign.file},
      {"another publisher's signature over this content, its certificate inside", withForeignCert},
      {"one content byte altered", tampered},
      {"one signature byte altered", badSignature},
      {"signature of another file", s.content + foreign.file.substr(foreign.content.size())},
      {"not a PKCS#7 info block", wrongType},
      {"a length beyond the file", tooLong},
      {"the signature alone", s.file.substr(sigStart)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // SCOPED_TRACE puts the case's description on any failure inside the loop.
    EXPECT_THROW(VerifyCodeSignature(c.file, keys.Certificate()), ECodeSignature);
  }
  // The other publisher's file holds against its own certificate only.
  EXPECT_NO_THROW(VerifyCodeSignature(foreign.file, other.Certificate()));
  // A certificate that cannot be read refuses everything.
  EXPECT_THROW(VerifyCodeSignature(s.file, dir.File("missing.pem")), ECodeSignature);
  WriteFileBytes(dir.File("garbage.pem"), "not a certificate");
  EXPECT_THROW(VerifyCodeSignature(s.file, dir.File("garbage.pem")), ECodeSignature);
}

}  // namespace
