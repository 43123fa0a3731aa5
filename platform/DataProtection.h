// Data protection of small secrets kept in files (the stored password).
//
// A value is sealed with AES-256-GCM under a per-user key: 32 random bytes in
// the file "data.key" of the key folder (by default UserConfigDir()), which is
// created with mode 0700 and the key file with mode 0600 on first use. The
// sealed form is text so that it fits a settings record:
//
//   kMarker + base64(nonce[12] + ciphertext + tag[16])
//
// with kMarker as additional authenticated data. Unprotect tells the two
// kinds apart by the marker: a value without it is a plain value from before
// protection and is returned as it is.
//
// Thread-safe: the key is loaded once under a lock and kept in memory.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zrbase/ZRSysUtils.h"

// A sealed value that cannot be opened (damaged, another user's key, a
// missing key file), or a key that cannot be created or read.
class EDataProtection : public Exception {
 public:
  using Exception::Exception;
};

class TDataProtection {
 public:
  static constexpr std::string_view kMarker = "ZRDP1:";
  static constexpr std::string_view kKeyFileName = "data.key";

  // KeyDir empty: UserConfigDir().
  explicit TDataProtection(std::string keyDir = {});
  TDataProtection(const TDataProtection&) = delete;
  TDataProtection& operator=(const TDataProtection&) = delete;

  // The sealed form of Plain; empty Plain gives an empty text without
  // touching the key. Raises EDataProtection when the key cannot be created
  // or read.
  std::string Protect(std::string_view plain) const;
  // The plain value of Stored: a sealed value is opened, anything else is
  // returned as it is. Raises EDataProtection for a sealed value that does
  // not open (nothing of it is returned).
  std::string Unprotect(std::string_view stored) const;
  static bool IsProtected(std::string_view stored) { return stored.starts_with(kMarker); }

  const std::string& KeyDir() const { return keyDir_; }
  std::string KeyFile() const;

 private:
  using TKey = std::array<uint8_t, 32>;
  // Reads the key file, creating it when it does not exist (Create) .
  const TKey& Key(bool create) const;

  std::string keyDir_;
  mutable std::mutex mutex_;
  mutable std::optional<TKey> key_;  // guarded by mutex_
};
