#include "platform/CryptoInit.h"

#include <openssl/crypto.h>

void InitCrypto() {
  // Thread-safe and done once inside the library; later calls return at once.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}
