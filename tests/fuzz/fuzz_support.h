#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "decrypt/openssl_owners.h"
#include "decrypt/key_material.h"
#include "installer/crypto_library.h"

// The build's key material and the crypto library, set up once, as the installer sets them up.
inline void set_up_decryption() {
  if (aes_key == nullptr && build_key_material(&aes_key, &aes_iv) != 0) abort();
  crypto_library_init();
}

// AES-256-CBC under the build's key, with padding; `decrypt` false encrypts. Empty on failure.
inline bool cipher(const std::string& in, bool decrypt, std::string& out) {
  CipherContext context = new_cipher_context();
  out.assign(in.size() + 32, '\0');
  int first = 0, last = 0;
  auto* data = reinterpret_cast<unsigned char*>(out.data());
  bool ok = context &&
            EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, aes_key, aes_iv, decrypt ? 0 : 1) == 1 &&
            EVP_CipherUpdate(context.get(), data, &first, reinterpret_cast<const unsigned char*>(in.data()),
                             static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(context.get(), data + first, &last) == 1;
  out.resize(ok ? static_cast<size_t>(first + last) : 0);
  return ok;
}

// A private folder for one process's fuzzing, under TMPDIR.
inline std::string fuzz_folder(const char* name) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/" + name + ".XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) abort();
  return pattern;
}

inline std::string read_back(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}
