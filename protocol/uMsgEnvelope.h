// The message envelope: turns one text field into a self-describing
// scrambled (long texts: compressed) byte string and back. It is applied to
// single fields, never to whole messages.
//
// Layout: the marker 0xEC, the version byte, for version 2 a mode byte, then
// the body.
//   1        byte key K1, then length words           same length as the text
//   2 / 0x0C text < 256 bytes: byte shift, halves,     same length
//            chained words
//   2 / 0x1C text >= 256 bytes: zlib stream (fastest level) of the length as
//            UInt16 followed by the text
//   17 S   18 R   19 S,R   20 X   21 S,X   22 R,X   23 S,R,X
// (S substitution through MsgConst::PermTable, R pair rotation by 3 bits,
// X overlapping 4-byte window XOR with MsgConst::XorTable.) Versions 17 to
// 23 envelope and open a text in its own buffer, without a copy.
//
// The operations themselves are the class-level TMsgEncoder::Encrypt and
// TMsgDecoder::Decrypt (uMsgBase.h). Both are stateless apart from a
// per-thread reusable zlib stream and may be called from any thread. Both
// check version and mode before they change anything: a refused text is left
// as it was.
//
// Errors: an unknown version raises Exception "不支持的加密版本"; a version-2
// envelope without a valid mode byte raises "无效的加密头部"; a damaged zlib
// body raises EZDecompressionError, a body that ends early EReadError.
// Versions 1 and 2 carry lengths in 16 bits: Encrypt refuses texts of 65536
// bytes or more for version 2 (the compressed form could not carry them)
// with EEnvelopeTooLong; version 1 works on any length.
#pragma once

#include <cstdint>
#include <string_view>

#include "zrbase/ZRSysUtils.h"

// The zlib decompressor refused the body of a compressed envelope.
class EZDecompressionError : public Exception {
 public:
  using Exception::Exception;
};

// A text too long for the envelope version asked for.
class EEnvelopeTooLong : public Exception {
 public:
  using Exception::Exception;
};

namespace MsgEnvelope {

// True when Encrypt and Decrypt know the version.
bool IsSupportedVersion(int version);

// True when Data starts with the envelope marker and is long enough to be
// opened by Decrypt (it may still be refused).
bool IsEnveloped(std::string_view data);

// Versions 17 to 23 run on a portable path everywhere; where the processor
// has byte permutes over 512-bit registers (x86-64 with AVX-512 VBMI) a
// vector path is taken instead, chosen once at run time. Both give the same
// bytes. UseVectorPath(false) keeps to the portable path (for tests and
// benchmarks; any thread, takes effect for the next text).
bool HasVectorPath();
void UseVectorPath(bool use);

// The version a board message's telephone text is kept with: 18 + length mod 6.
inline int TelVersion(size_t length) { return 18 + static_cast<int>(length % 6); }

}  // namespace MsgEnvelope
