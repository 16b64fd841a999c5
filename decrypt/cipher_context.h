/*
 * Wraps an OpenSSL cipher context so that it is freed when its owner goes.
 */
#pragma once

#include <openssl/evp.h>

#include <memory>

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// Owns an OpenSSL cipher context.
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Null when allocation fails.
inline CipherContext new_cipher_context() { return CipherContext(EVP_CIPHER_CTX_new()); }
