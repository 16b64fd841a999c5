#include "installer/crypto_library.h"

#include <openssl/conf.h>
#include <openssl/crypto.h>

void crypto_library_init() {
  // OpenSSL 3 loads its error strings and algorithms by itself; asking costs nothing and keeps the
  // error lines readable. The configuration is loaded as OPENSSL_config(NULL) would.
  OPENSSL_INIT_SETTINGS* settings = OPENSSL_INIT_new();
  if (settings != nullptr) {
    OPENSSL_INIT_set_config_file_flags(
        settings, CONF_MFLAGS_DEFAULT_SECTION | CONF_MFLAGS_IGNORE_MISSING_FILE | CONF_MFLAGS_IGNORE_RETURN_CODES);
  }
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                          OPENSSL_INIT_LOAD_CONFIG,
                      settings);
  OPENSSL_INIT_free(settings);
}

void crypto_library_cleanup() {}
