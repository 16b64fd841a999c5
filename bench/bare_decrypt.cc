// bare_decrypt FILE: the yardstick for the installer's decryption. Reads the whole file into memory
// and decrypts it with a bare EVP loop, 1 MiB per update, into one output buffer: no mapping, no copy
// back, no file written. Ends 0 when the padding was sound.
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "decrypt/key_material.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: bare_decrypt FILE\n");
    return 2;
  }
  std::string ciphertext;
  {
    std::ifstream file(argv[1], std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    ciphertext = content.str();
  }
  unsigned char* key = nullptr;
  unsigned char* iv = nullptr;
  if (build_key_material(&key, &iv) != 0) return 2;
  static unsigned char out[1024 * 1024 + 64];
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr || EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key, iv) != 1) return 2;
  const auto* in = reinterpret_cast<const unsigned char*>(ciphertext.data());
  size_t length = ciphertext.size();
  int produced = 0;
  for (size_t done = 0; done < length;) {
    int chunk = static_cast<int>(std::min<size_t>(length - done, 1024 * 1024));
    if (EVP_DecryptUpdate(context, out, &produced, in + done, chunk) != 1) return 1;
    done += static_cast<size_t>(chunk);
  }
  int ok = EVP_DecryptFinal_ex(context, out, &produced);
  EVP_CIPHER_CTX_free(context);
  return ok == 1 ? 0 : 1;
}
