/*
 * Reads a file in chunks of DECRYPT_CHUNK_SIZE. Each chunk goes whole to `take_sealed` when it is
 * set. The part of the chunk before the trailer goes either straight to `take` or through
 * StreamDecryption, which runs AES-256-CBC with padding and passes each update's output on. After
 * a cipher failure, StreamDecryption still lets reading continue, so the sealed taker sees every
 * byte, and the failure shows only at finish(). read_first_block decrypts a single block with
 * padding off, which CBC allows from the IV alone.
 */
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

#include "base/io.h"
#include "decrypt/fd.h"
#include "decrypt/format.h"
#include "decrypt/openssl_owners.h"

namespace {

// Decrypts the ciphertext handed to it piece by piece, and hands on the plaintext.
class StreamDecryption {
 public:
  // The plaintext buffer holds a chunk plus one block, because an update can write up to its input
  // plus a block held back from the call before.
  StreamDecryption(const KeyMaterial& key_material, const TakePiece& take)
      : context_(new_cipher_context()),
        plain_(std::make_unique_for_overwrite<unsigned char[]>(DECRYPT_CHUNK_SIZE + CIPHER_BLOCK_SIZE)),
        take_(take) {
    // A failed context or init leaves `sound_` false, so each add is skipped and finish reports
    // undecryptable.
    sound_ = context_ &&
             EVP_DecryptInit_ex(context_.get(), EVP_aes_256_cbc(), nullptr, key_material.key, key_material.iv) == 1;
  }
  // False when `take` said stop; a piece the cipher refuses is only noted, so that reading goes on.
  bool add(const unsigned char* data, std::size_t length) {
    int produced = 0;
    if (!sound_ || EVP_DecryptUpdate(context_.get(), plain_.get(), &produced, data, static_cast<int>(length)) != 1) {
      // Once false it stays false: later pieces are not fed to a context that already refused one.
      sound_ = false;
      return true;
    }
    return take_(plain_.get(), static_cast<std::size_t>(produced));
  }
  // The last block, its padding checked.
  PlaintextRead finish() {
    int produced = 0;
    // Final fails on bad padding, or when the ciphertext was not a whole number of blocks.
    if (!sound_ || EVP_DecryptFinal_ex(context_.get(), plain_.get(), &produced) != 1) {
      return PlaintextRead::undecryptable;
    }
    return take_(plain_.get(), static_cast<std::size_t>(produced)) ? PlaintextRead::whole : PlaintextRead::stopped;
  }

 private:
  CipherContext context_;
  std::unique_ptr<unsigned char[]> plain_;
  // Only a reference: the TakePiece given to read_plaintext must outlive this object, as it does
  // there.
  const TakePiece& take_;
  bool sound_ = false;
};

}  // namespace

PlaintextRead read_plaintext(const std::string& path, bool encrypted, const KeyMaterial& key_material,
                             std::size_t trailer_size, const TakePiece& take, const TakePiece& take_sealed) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return PlaintextRead::unreadable;
  // With trailer_size 8, a size of 100 gives a content of 92; a size of 5 gives 0, and the check
  // after the loop reports it undecryptable.
  auto size = static_cast<std::uint64_t>(status.st_size);
  // The bytes that are content: the whole file, or the ciphertext before the trailer.
  std::uint64_t content = !encrypted ? size : size >= trailer_size ? size - trailer_size : 0;
  StreamDecryption decryption(key_material, take);
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(DECRYPT_CHUNK_SIZE);
  std::uint64_t done = 0;
  for (;;) {
    ssize_t got = read_full(fd.get(), buffer.get(), DECRYPT_CHUNK_SIZE);
    if (got < 0) return PlaintextRead::unreadable;
    if (got == 0) break;
    if (take_sealed && !take_sealed(buffer.get(), static_cast<std::size_t>(got))) return PlaintextRead::stopped;
    // The part of this chunk that lies before the trailer. With content 92 and a first chunk of
    // 100 at done 0, it is 92; every later chunk gives 0 and is skipped.
    auto in_content = static_cast<std::size_t>(std::min<std::uint64_t>(got, content > done ? content - done : 0));
    done += static_cast<std::uint64_t>(got);
    if (in_content == 0) continue;
    if (!(encrypted ? decryption.add(buffer.get(), in_content) : take(buffer.get(), in_content))) {
      return PlaintextRead::stopped;
    }
  }
  if (done != size) return PlaintextRead::unreadable;  // it changed its size while it was read
  if (!encrypted) return PlaintextRead::whole;
  // A file shorter than its trailer holds no ciphertext at all.
  if (size < trailer_size) return PlaintextRead::undecryptable;
  return decryption.finish();
}

int read_first_block(const std::string& path, bool encrypted, const KeyMaterial& key_material, unsigned char* head) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  ssize_t got = read_full(fd.get(), head, CIPHER_BLOCK_SIZE);
  if (got < 0) return -1;
  if (!encrypted) return static_cast<int>(got);
  if (got != CIPHER_BLOCK_SIZE) return -1;  // ciphertext is never shorter than a block
  CipherContext context = new_cipher_context();
  // Two blocks of room, because an update may write up to its input plus one block.
  unsigned char plain[2 * CIPHER_BLOCK_SIZE];
  int produced = 0;
  // With padding off, the one block comes out of the update at once instead of being held back for
  // a final call.
  if (!context ||
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key_material.key, key_material.iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
      EVP_DecryptUpdate(context.get(), plain, &produced, head, CIPHER_BLOCK_SIZE) != 1 ||
      produced != CIPHER_BLOCK_SIZE) {
    return -1;
  }
  // `head` is overwritten only on success; on failure it still holds the bytes that were read.
  memcpy(head, plain, CIPHER_BLOCK_SIZE);
  return CIPHER_BLOCK_SIZE;
}
