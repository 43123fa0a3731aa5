/*
 * Splits a file with an appended signature into its content and its DER signature, then verifies
 * the signature with OpenSSL's CMS verifier against a single PEM certificate. The small deleters
 * give each OpenSSL object to a unique_ptr, so every throw frees it. VerifyCodeSignature works in
 * a fixed order: split, load the certificate into a one-element stack, parse and vet the CMS
 * structure, wrap the content in a memory BIO, verify.
 */
#include "platform/CodeSignature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>

#include "platform/CryptoInit.h"

namespace {

struct TBioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct TCmsFree {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct TX509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct TX509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

// The identifier type of a PKCS#7 signature in the info block.
constexpr uint8_t kIdPkcs7 = 2;

// Takes the oldest queued OpenSSL error and empties the rest of the queue, so a later message
// cannot report a stale error.
std::string OpenSslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no detail";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

TSignedImage SplitSignedImage(std::string_view file) {
  if (file.size() < kSignatureMarker.size() + kSignatureInfoSize || !file.ends_with(kSignatureMarker))
    throw ECodeSignature("the file carries no signature");
  // The info block sits just before the 28-byte marker, and the signature ends where the info
  // block begins. For a 1000-byte file, infoAt is 1000-28-12 = 960. A length of 300 then gives a
  // signature at bytes 660..959 and content at 0..659.
  const size_t infoAt = file.size() - kSignatureMarker.size() - kSignatureInfoSize;
  const auto* info = reinterpret_cast<const uint8_t*>(file.data() + infoAt);
  // algorithm, hash, id type, signer length, key-id length, 3 bytes padding, length.
  if (info[0] != 0 || info[1] != 0 || info[2] != kIdPkcs7 || info[3] != 0 || info[4] != 0 || info[5] != 0 ||
      info[6] != 0 || info[7] != 0)
    throw ECodeSignature("the signature is not a PKCS#7 signature");
  const uint32_t length =
      (uint32_t{info[8]} << 24) | (uint32_t{info[9]} << 16) | (uint32_t{info[10]} << 8) | info[11];
  // Zero would leave nothing to parse, and a length above infoAt would start the signature before
  // the file does.
  if (length == 0 || length > infoAt) throw ECodeSignature("the signature's length does not fit the file");
  TSignedImage image;
  image.Content = file.substr(0, infoAt - length);
  image.Signature = file.substr(infoAt - length, length);
  return image;
}

void VerifyCodeSignature(std::string_view file, const std::string& certificatePath) {
  InitCrypto();
  ERR_clear_error();
  const TSignedImage image = SplitSignedImage(file);

  std::unique_ptr<BIO, TBioFree> certFile(BIO_new_file(certificatePath.c_str(), "r"));
  if (!certFile) throw ECodeSignature("cannot read the publisher certificate " + certificatePath);
  std::unique_ptr<X509, TX509Free> cert(PEM_read_bio_X509(certFile.get(), nullptr, nullptr, nullptr));
  if (!cert) throw ECodeSignature("no certificate in " + certificatePath + ": " + OpenSslError());
  std::unique_ptr<STACK_OF(X509), TX509StackFree> certs(sk_X509_new_null());
  if (!certs || !sk_X509_push(certs.get(), cert.get())) throw ECodeSignature("out of memory");
  // The stack's pop_free drops one reference and cert's deleter drops another, so pushing the
  // certificate needs this extra reference.
  X509_up_ref(cert.get());

  const auto* der = reinterpret_cast<const unsigned char*>(image.Signature.data());
  std::unique_ptr<CMS_ContentInfo, TCmsFree> cms(
      d2i_CMS_ContentInfo(nullptr, &der, static_cast<long>(image.Signature.size())));
  if (!cms) throw ECodeSignature("the signature cannot be read: " + OpenSslError());
  // d2i moves der past what it parsed. Any bytes left in the signature region mean it holds more
  // than one DER object.
  if (der != reinterpret_cast<const unsigned char*>(image.Signature.data() + image.Signature.size()))
    throw ECodeSignature("the signature has trailing bytes");
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
    throw ECodeSignature("not a signed-data signature");
  if (!CMS_is_detached(cms.get())) throw ECodeSignature("the signature carries content of its own");

  std::unique_ptr<BIO, TBioFree> content(BIO_new_mem_buf(
      image.Content.data(), static_cast<int>(std::min<size_t>(image.Content.size(), INT_MAX))));
  // The length is clamped so the int cast cannot overflow. A file beyond INT_MAX is then refused,
  // so no prefix of it is ever verified.
  if (!content || image.Content.size() > INT_MAX) throw ECodeSignature("the file is too large");
  // The signer must be the publisher: only the given certificate is looked
  // at (NOINTERN), and it is the trust anchor itself (no chain to check).
  const unsigned flags = CMS_BINARY | CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY;
  if (CMS_verify(cms.get(), certs.get(), nullptr, content.get(), nullptr, flags) != 1)
    throw ECodeSignature("the signature does not hold: " + OpenSslError());
}
