// The code signature of a released executable: a detached PKCS#7 (CMS)
// signature over the file's content, appended in the layout Linux uses for
// signed kernel modules:
//
//   content | signature (DER) | info (12 bytes) | "~Module signature appended~\n"
//
// The info block: algorithm, hash and signer-name length, key-identifier
// length (one byte each, all 0), the identifier type (one byte, 2 for
// PKCS#7), three bytes of padding (0), and the signature's length as a
// 32-bit big-endian number. scripts/sign-release writes it.
//
// Verification accepts only a signature made with the key of the given
// publisher certificate: certificates carried inside the signature are
// ignored, and every signer must be that certificate's holder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "zrbase/ZRSysUtils.h"

// A file that is not signed, or whose signature does not hold. The message
// says why (English, for logs).
class ECodeSignature : public Exception {
 public:
  using Exception::Exception;
};

inline constexpr std::string_view kSignatureMarker = "~Module signature appended~\n";
inline constexpr size_t kSignatureInfoSize = 12;

// The parts of a signed file (views into it).
struct TSignedImage {
  std::string_view Content;
  std::string_view Signature;  // DER
};

// Splits a signed file. Raises ECodeSignature when the marker is missing,
// the info block is not that of a PKCS#7 signature, or the signature's
// length does not fit in the file.
TSignedImage SplitSignedImage(std::string_view file);

// Verifies File (content and appended signature) against the publisher
// certificate in the PEM file CertificatePath. Raises ECodeSignature when the
// file is unsigned, truncated, damaged, signed by anyone else or altered, or
// when the certificate cannot be read.
void VerifyCodeSignature(std::string_view file, const std::string& certificatePath);
