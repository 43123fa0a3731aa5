// A verifier of a password that the program may check later without the
// server and without keeping the password: PBKDF2 with HMAC-SHA-256 over a
// random salt (OpenSSL). What is kept is the salt, the iteration count and
// the 32-byte digest; the password cannot be read back from them, and a
// guess costs the iterations.
//
// Thread-safe (no state of its own).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zrbase/ZRSysUtils.h"

struct TPasswordVerifier {
  static constexpr uint32_t kDefaultIterations = 100000;
  // A verifier read from a file with a count outside these bounds is
  // refused: too few make guessing cheap, too many would hold the check.
  static constexpr uint32_t kMinIterations = 1;
  static constexpr uint32_t kMaxIterations = 2000000;
  static constexpr size_t kSaltSize = 16;
  static constexpr size_t kDigestSize = 32;

  uint32_t Iterations = 0;
  std::string Salt;    // kSaltSize random bytes
  std::string Digest;  // kDigestSize bytes
  // No verifier (nothing can be checked).
  bool Empty() const { return Digest.empty(); }
  // The three parts have the sizes and bounds above.
  bool WellFormed() const;
  friend bool operator==(const TPasswordVerifier&, const TPasswordVerifier&) = default;
};

// A verifier of Password over a fresh random salt. Raises Exception when
// the system gives no random bytes or the digest fails.
TPasswordVerifier MakePasswordVerifier(std::string_view password,
                                       uint32_t iterations = TPasswordVerifier::kDefaultIterations);
// Whether Password is the one Verifier was made of (a constant-time
// comparison). A verifier that is empty or not well formed verifies nothing.
bool VerifyPassword(const TPasswordVerifier& verifier, std::string_view password);
