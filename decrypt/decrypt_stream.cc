#include "decrypt/decrypt_stream.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/read_full.h"
#include "decrypt/fd.h"
#include "decrypt/format.h"
#include "decrypt/openssl_owners.h"

namespace {

// Reads `path` in chunks and hands each to `take`, all but the last `keep_back` bytes of the file.
bool read_chunks(const std::string& path, std::size_t keep_back, const TakePiece& take) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  if (static_cast<std::uint64_t>(status.st_size) < keep_back) return false;
  std::uint64_t left = static_cast<std::uint64_t>(status.st_size) - keep_back;
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(DECRYPT_CHUNK_SIZE);
  while (left > 0) {
    ssize_t got = read_full(fd.get(), buffer.get(), std::min<std::uint64_t>(DECRYPT_CHUNK_SIZE, left));
    if (got <= 0) return false;  // shorter than it was: it shrank while it was read
    left -= static_cast<std::uint64_t>(got);
    if (!take(buffer.get(), static_cast<std::size_t>(got))) return false;
  }
  return true;
}

}  // namespace

bool read_plaintext(const std::string& path, bool encrypted, const KeyMaterial& key_material, Trailer trailer,
                    const TakePiece& take) {
  if (!encrypted) return read_chunks(path, 0, take);
  CipherContext context = new_cipher_context();
  if (!context ||
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key_material.key, key_material.iv) != 1) {
    return false;
  }
  auto plain = std::make_unique_for_overwrite<unsigned char[]>(DECRYPT_CHUNK_SIZE + CIPHER_BLOCK_SIZE);
  int produced = 0;
  std::size_t keep_back = trailer == Trailer::present ? FLASH_TRAILER_SIZE : 0;
  bool read = read_chunks(path, keep_back, [&](const unsigned char* data, std::size_t length) {
    return EVP_DecryptUpdate(context.get(), plain.get(), &produced, data, static_cast<int>(length)) == 1 &&
           take(plain.get(), static_cast<std::size_t>(produced));
  });
  return read && EVP_DecryptFinal_ex(context.get(), plain.get(), &produced) == 1 &&
         take(plain.get(), static_cast<std::size_t>(produced));
}

int read_first_block(const std::string& path, bool encrypted, const KeyMaterial& key_material, unsigned char* head) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  ssize_t got = read_full(fd.get(), head, CIPHER_BLOCK_SIZE);
  if (got < 0) return -1;
  if (!encrypted) return static_cast<int>(got);
  if (got != CIPHER_BLOCK_SIZE) return -1;  // ciphertext is never shorter than a block
  CipherContext context = new_cipher_context();
  unsigned char plain[2 * CIPHER_BLOCK_SIZE];
  int produced = 0;
  if (!context ||
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key_material.key, key_material.iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
      EVP_DecryptUpdate(context.get(), plain, &produced, head, CIPHER_BLOCK_SIZE) != 1 ||
      produced != CIPHER_BLOCK_SIZE) {
    return -1;
  }
  memcpy(head, plain, CIPHER_BLOCK_SIZE);
  return CIPHER_BLOCK_SIZE;
}
