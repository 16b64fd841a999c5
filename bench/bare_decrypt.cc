// bare_decrypt FILE: the yardstick for the installer's decryption. Reads the whole file into memory
// and decrypts it with a bare EVP loop, 1 MiB per update, into one output buffer: no mapping, no copy
// back, no file written. Ends 0 when the padding was sound.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "decrypt/cipher_context.h"
#include "decrypt/fd.h"
#include "decrypt/key_material.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: bare_decrypt FILE\n");
    return 2;
  }
  // Straight from the kernel into one buffer: no copy of our own that the count would include.
  Fd fd(open(argv[1], O_RDONLY));
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0) return perror(argv[1]), 2;
  auto length = static_cast<size_t>(status.st_size);
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(length + 1);  // not cleared: no extra pass
  unsigned char* in = buffer.get();
  for (size_t got = 0; got < length;) {
    ssize_t piece = read(fd.get(), in + got, length - got);
    if (piece <= 0) return perror(argv[1]), 2;
    got += static_cast<size_t>(piece);
  }
  unsigned char* key = nullptr;
  unsigned char* iv = nullptr;
  if (build_key_material(&key, &iv) != 0) return 2;
  static unsigned char out[1024 * 1024 + 64];
  CipherContext context = new_cipher_context();
  if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1) return 2;
  int produced = 0;
  for (size_t done = 0; done < length;) {
    int chunk = static_cast<int>(std::min<size_t>(length - done, 1024 * 1024));
    if (EVP_DecryptUpdate(context.get(), out, &produced, in + done, chunk) != 1) return 1;
    done += static_cast<size_t>(chunk);
  }
  return EVP_DecryptFinal_ex(context.get(), out, &produced) == 1 ? 0 : 1;
}
