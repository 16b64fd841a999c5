#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <string>

#include "base/hex.h"
#include "decrypt/openssl_owners.h"

// The SHA-256 of bytes handed on piece by piece.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    sound_ = context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
  }
  void add(const unsigned char* data, std::size_t length) {
    sound_ = sound_ && EVP_DigestUpdate(context_.get(), data, length) == 1;
  }
  // 64 lower-case hex digits; empty when the library failed on the way.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (!sound_ || EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) return "";
    return hex_text(digest, length);
  }

 private:
  DigestContext context_;
  bool sound_;
};
