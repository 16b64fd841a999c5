// bare_decrypt in-place|hash-then-in-place|hash-twice-then-in-place|cipher-only FILE: the yardsticks for the
// installer's decryption, with the installer's key material. Ends 0 when the padding was sound.
//
//   in-place     exactly the work an in-place decryption needs, and nothing else: the file mapped
//                shared and writable, decrypted 1 MiB at a time into one buffer, each chunk copied
//                back into the mapping once, the file cut to the plaintext's length. This is the loop
//                the installer is compared with. It overwrites FILE.
//   hash-then-in-place
//                what a signing installer must do at the least: the file read 1 MiB at a time into
//                one buffer and hashed with SHA-256, then the in-place work above.
//   hash-twice-then-in-place
//                what the signing installer does at the least: it checks the package before it
//                quiets the camera and again once the camera is quiet, so the file is hashed twice.
//   cipher-only  the cipher alone: the whole file read into memory, decrypted 1 MiB per update into
//                one buffer, no mapping, no copy back, nothing written. It shows what the copy costs.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "decrypt/fd.h"
#include "decrypt/key_material.h"
#include "decrypt/memory_map.h"
#include "decrypt/openssl_owners.h"

namespace {

constexpr size_t CHUNK = 1024 * 1024;
unsigned char out[CHUNK + 64];

// Decrypts `length` bytes at `in` chunk by chunk into `out`; with `back` set, copies each chunk's
// plaintext to `back` + the bytes produced so far. The plaintext's length, or -1 on a cipher failure.
long decrypt(const unsigned char* in, size_t length, unsigned char* back) {
  unsigned char* key = nullptr;
  unsigned char* iv = nullptr;
  if (build_key_material(&key, &iv) != 0) return -1;
  CipherContext context = new_cipher_context();
  if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1) return -1;
  size_t produced = 0;
  int got = 0;
  for (size_t done = 0; done < length;) {
    int chunk = static_cast<int>(std::min(length - done, CHUNK));
    if (EVP_DecryptUpdate(context.get(), out, &got, in + done, chunk) != 1) return -1;
    if (back != nullptr) memcpy(back + produced, out, static_cast<size_t>(got));
    produced += static_cast<size_t>(got);
    done += static_cast<size_t>(chunk);
  }
  if (EVP_DecryptFinal_ex(context.get(), out, &got) != 1) return -1;
  if (back != nullptr) memcpy(back + produced, out, static_cast<size_t>(got));
  return static_cast<long>(produced + static_cast<size_t>(got));
}

int in_place(const char* path) {
  Fd fd(open(path, O_RDWR));
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0 || status.st_size == 0) return perror(path), 2;
  auto length = static_cast<size_t>(status.st_size);
  void* address = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (address == MAP_FAILED) return perror(path), 2;
  MemoryMap map(address, length);
  long plaintext = decrypt(map.data(), length, map.data());
  if (plaintext < 0) return 1;
  if (map.unmap() != 0 || ftruncate(fd.get(), plaintext) != 0) return perror(path), 2;
  return 0;
}

int hash(const char* path) {
  Fd fd(open(path, O_RDONLY));
  if (!fd) return perror(path), 2;
  DigestContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return 2;
  for (;;) {
    ssize_t got = read(fd.get(), out, CHUNK);
    if (got < 0) return perror(path), 2;
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), out, static_cast<size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  return EVP_DigestFinal_ex(context.get(), digest, &length) == 1 ? 0 : 2;
}

int hash_then_in_place(const char* path, int hashes) {
  for (int i = 0; i < hashes; ++i) {
    if (int failed = hash(path); failed != 0) return failed;
  }
  return in_place(path);
}

int cipher_only(const char* path) {
  // Straight from the kernel into one buffer: no copy of our own that the count would include.
  Fd fd(open(path, O_RDONLY));
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0) return perror(path), 2;
  auto length = static_cast<size_t>(status.st_size);
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(length + 1);  // not cleared: no extra pass
  for (size_t got = 0; got < length;) {
    ssize_t piece = read(fd.get(), buffer.get() + got, length - got);
    if (piece <= 0) return perror(path), 2;
    got += static_cast<size_t>(piece);
  }
  return decrypt(buffer.get(), length, nullptr) < 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "in-place") == 0) return in_place(argv[2]);
  if (argc == 3 && strcmp(argv[1], "hash-then-in-place") == 0) return hash_then_in_place(argv[2], 1);
  if (argc == 3 && strcmp(argv[1], "hash-twice-then-in-place") == 0) return hash_then_in_place(argv[2], 2);
  if (argc == 3 && strcmp(argv[1], "cipher-only") == 0) return cipher_only(argv[2]);
  fprintf(stderr, "usage: bare_decrypt in-place|hash-then-in-place|hash-twice-then-in-place|cipher-only FILE\n");
  return 2;
}
