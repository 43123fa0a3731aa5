// Verifies downloaded files from a hostile server against a publisher
// certificate: the appended signature's trailer and its DER signature are
// read from outside input. Nothing may crash or hang, and nothing the
// publisher did not sign may pass. The certificate is made once in memory
// (a fresh key whose private half is thrown away), so no input can carry a
// valid signature.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/CodeSignature.h"

namespace {

std::string MakeCertificate() {
  EVP_PKEY* key = EVP_EC_gen("prime256v1");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  char path[] = "/tmp/wmqpt-fuzz-cert-XXXXXX";
  const int fd = mkstemp(path);
  FILE* f = fdopen(fd, "w");
  PEM_write_X509(f, cert);
  fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
  return path;
}

// The certificate's file, removed at exit.
struct TCertificateFile {
  std::string path = MakeCertificate();
  ~TCertificateFile() { unlink(path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const TCertificateFile certFile;
  const std::string& cert = certFile.path;
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  try {
    SplitSignedImage(file);
  } catch (const ECodeSignature&) {
  }
  try {
    VerifyCodeSignature(file, cert);
  } catch (const ECodeSignature&) {
    return 0;
  }
  __builtin_trap();  // nobody holds the key
}
