/*
 * Seals small secrets with AES-256-GCM under a 32-byte per-user key and writes the result as
 * marker-prefixed Base64 text. Key loads the key file once, or creates it atomically, and caches
 * it under mutex_. Protect calls Key with creation allowed, Unprotect without. The Base64 pair
 * lives here so that decoding can reject any text that is not the one canonical encoding of its
 * bytes.
 */
#include "platform/DataProtection.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/AppPaths.h"
#include "platform/CryptoInit.h"

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Far above any password; keeps the cipher's int lengths in range.
constexpr size_t kMaxPlainSize = 1 << 20;

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Each started group of three bytes becomes four characters: 5 bytes give (5+2)/3*4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One leftover byte gives two characters and "==", two leftover bytes give three characters and
  // "=".
  if (size_t rest = in.size() - i) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict decoding: whole groups of four, padding only at the end, unused
// bits zero.
bool Base64Decode(std::string_view in, std::string& out) {
  if (in.size() % 4 != 0) return false;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int pad = 0;
    // Padding is recognised only in the last group. An '=' anywhere else maps to -1 and fails the
    // decode.
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      // Padded positions add zero bits. With pad 2 the group still yields 24 bits, of which only
      // the top 8 carry data.
      int d = k >= 4 - static_cast<size_t>(pad) ? 0 : value(in[i + k]);
      if (d < 0) return false;
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // Bits beyond the data must be zero: one text per value.
    if ((pad == 2 && (v & 0xFFFF) != 0) || (pad == 1 && (v & 0xFF) != 0)) return false;
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return true;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

[[noreturn]] void Fail(const std::string& what) { throw EDataProtection(what); }

std::string SysError(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

// Reads exactly Size bytes from Fd; false when the file holds another amount.
bool ReadExactly(int fd, uint8_t* out, size_t size) {
  size_t done = 0;
  // The loop runs one step past Size. Once the key is full it asks for one extra byte, and only
  // end-of-file at that point proves the length. A 33-byte file reads 32 bytes, then 1 extra, so
  // done becomes 33 and the loop ends with false.
  while (done <= size) {
    uint8_t extra[1];
    uint8_t* dst = done < size ? out + done : extra;
    size_t want = done < size ? size - done : 1;
    ssize_t n = ::read(fd, dst, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return done == size;
    done += static_cast<size_t>(n);
  }
  return false;  // longer than the key
}

}  // namespace

TDataProtection::TDataProtection(std::string keyDir)
    : keyDir_(keyDir.empty() ? UserConfigDir() : std::move(keyDir)) {
  InitCrypto();
}

std::string TDataProtection::KeyFile() const {
  return (std::filesystem::path(keyDir_) / std::string(kKeyFileName)).string();
}

const TDataProtection::TKey& TDataProtection::Key(bool create) const {
  std::lock_guard lock(mutex_);
  // After the first success the cached key is returned without touching the file.
  if (key_) return *key_;
  if (keyDir_.empty()) Fail("no folder for the data-protection key");
  std::string path = KeyFile();
  TKey key{};
  // O_NOFOLLOW makes a symbolic link at the key's path fail to open, so it is not followed. The
  // error is not ENOENT, so it ends in "cannot open".
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT && create) {
    // Create the folder (private) and the key beside it under a temporary
    // name, then link it into place: a concurrent start either wins the link
    // or reads the winner's complete key.
    std::error_code ec;
    std::filesystem::create_directories(keyDir_, ec);
    ::chmod(keyDir_.c_str(), 0700);
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) Fail("no random bytes for the key");
    std::string temp = path + ".tmp." + std::to_string(::getpid());
    int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) Fail(SysError("cannot create", temp, errno));
    ::fchmod(out, 0600);  // whatever the umask says
    bool ok = ::write(out, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(out) == 0;
    // Close runs even after a failed write, and its own result counts too.
    ok = (::close(out) == 0) && ok;
    if (!ok) {
      int err = errno;
      ::unlink(temp.c_str());
      Fail(SysError("cannot write", temp, err));
    }
    // link fails with EEXIST when another process placed its key first, where rename would replace
    // that key. The losing process reads the winner's file below.
    int linked = ::link(temp.c_str(), path.c_str());
    int err = errno;
    ::unlink(temp.c_str());
    if (linked == 0) {
      key_ = key;
      return *key_;
    }
    if (err != EEXIST) Fail(SysError("cannot create", path, err));
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) Fail(SysError("cannot open", path, errno));
  bool ok = ReadExactly(fd, key.data(), key.size());
  ::close(fd);
  if (!ok) Fail("the key file " + path + " is damaged");
  key_ = key;
  return *key_;
}

std::string TDataProtection::Protect(std::string_view plain) const {
  if (plain.empty()) return {};
  if (plain.size() > kMaxPlainSize) Fail("a value too large to seal");
  const TKey& key = Key(true);
  uint8_t nonce[kNonceSize];
  if (RAND_bytes(nonce, sizeof nonce) != 1) Fail("no random bytes for the nonce");

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // GCM adds no padding, so a 10-byte password seals to 12+10+16 = 38 bytes, which is 52 Base64
  // characters after the marker.
  std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<uint8_t*>(sealed.data());
  std::memcpy(out, nonce, kNonceSize);
  int n = 0;
  // The update with a null output adds kMarker as authenticated data, so the tag covers the
  // marker. Final writes after the n bytes that the plaintext update produced.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(kMarker.data()),
                              static_cast<int>(kMarker.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &n, reinterpret_cast<const uint8_t*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + kNonceSize + plain.size()) == 1;
  if (!ok) Fail("sealing failed");
  return std::string(kMarker) + Base64Encode(sealed);
}

std::string TDataProtection::Unprotect(std::string_view stored) const {
  if (!IsProtected(stored)) return std::string(stored);
  std::string sealed;
  std::string_view text = stored.substr(kMarker.size());
  // The length cap is checked before decoding, so an oversized text is refused without decoding
  // it. The cap is the Base64 size of the largest sealed value plus one group of slack.
  if (text.size() > (kMaxPlainSize + kNonceSize + kTagSize) / 3 * 4 + 4 || !Base64Decode(text, sealed) ||
      sealed.size() < kNonceSize + kTagSize)
    Fail("a sealed value is damaged");
  // Key(false) raises when the key file is missing instead of creating one, because a fresh key
  // could never open an existing value.
  const TKey& key = Key(false);
  size_t textSize = sealed.size() - kNonceSize - kTagSize;
  auto* in = reinterpret_cast<uint8_t*>(sealed.data());
  std::string plain(textSize, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The tag is set before DecryptFinal, which is where GCM compares it. Any mismatch makes ok
  // false.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), in) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(kMarker.data()),
                              static_cast<int>(kMarker.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()), &n, in + kNonceSize,
                              static_cast<int>(textSize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, in + kNonceSize + textSize) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()) + n, &n) == 1;
  if (!ok) {
    // The partly decrypted bytes are wiped before the exception leaves, so unauthenticated
    // plaintext does not stay in freed memory.
    OPENSSL_cleanse(plain.data(), plain.size());
    Fail("a sealed value does not open");
  }
  return plain;
}
