/*
 * Makes and checks PBKDF2-HMAC-SHA-256 password verifiers. MakePasswordVerifier bounds the
 * password length and iteration count, draws a fresh random salt and stores the derived digest.
 * VerifyPassword derives again with the stored salt and count and compares the two digests in
 * constant time. Both paths go through Derive, which initialises the crypto library before use.
 */
#include "platform/PasswordVerifier.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/CryptoInit.h"

namespace {

std::string Derive(std::string_view password, const std::string& salt, uint32_t iterations) {
  InitCrypto();
  std::string digest(TPasswordVerifier::kDigestSize, '\0');
  // OpenSSL takes int lengths and counts; the callers' limits on password size, salt size and
  // iterations keep these casts in range.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(digest.size()),
                        reinterpret_cast<unsigned char*>(digest.data())) != 1)
    throw Exception("PBKDF2 failed");
  return digest;
}

// Far above any password; keeps OpenSSL's int lengths in range.
constexpr size_t kMaxPasswordSize = 1 << 16;

}  // namespace

bool TPasswordVerifier::WellFormed() const {
  return Iterations >= kMinIterations && Iterations <= kMaxIterations && Salt.size() == kSaltSize &&
         Digest.size() == kDigestSize;
}

TPasswordVerifier MakePasswordVerifier(std::string_view password, uint32_t iterations) {
  InitCrypto();
  if (password.size() > kMaxPasswordSize) throw Exception("password too long");
  if (iterations < TPasswordVerifier::kMinIterations || iterations > TPasswordVerifier::kMaxIterations)
    throw Exception("PBKDF2 iteration count out of range");
  TPasswordVerifier v;
  v.Iterations = iterations;
  v.Salt.assign(TPasswordVerifier::kSaltSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(v.Salt.data()), static_cast<int>(v.Salt.size())) != 1)
    throw Exception("no random bytes for the salt");
  v.Digest = Derive(password, v.Salt, iterations);
  return v;
}

bool VerifyPassword(const TPasswordVerifier& verifier, std::string_view password) {
  // A malformed verifier or an oversized password answers false before any costly derivation, and
  // WellFormed also ensures the stored digest has the 32 bytes the comparison reads.
  if (!verifier.WellFormed() || password.size() > kMaxPasswordSize) return false;
  const std::string digest = Derive(password, verifier.Salt, verifier.Iterations);
  return CRYPTO_memcmp(digest.data(), verifier.Digest.data(), digest.size()) == 0;
}
