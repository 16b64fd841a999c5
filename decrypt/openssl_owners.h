#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <memory>

// Owners of OpenSSL's objects: each is freed when its owner goes, on every path.
template <auto Free>
struct OpenSslFree {
  template <class Object>
  void operator()(Object* object) const {
    Free(object);
  }
};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree<EVP_CIPHER_CTX_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, OpenSslFree<EVP_MD_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, OpenSslFree<EVP_PKEY_CTX_free>>;
using Bio = std::unique_ptr<BIO, OpenSslFree<BIO_free>>;

inline CipherContext new_cipher_context() { return CipherContext(EVP_CIPHER_CTX_new()); }
