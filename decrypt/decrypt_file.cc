#include "decrypt/decrypt_file.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "base/io.h"
#include "decrypt/memory_map.h"
#include "decrypt/openssl_owners.h"

namespace {

// The one output buffer of every cipher update, shared by all calls: calls must not overlap.
unsigned char decrypt_buf[DECRYPT_CHUNK_SIZE + 64];

bool start_decryption(EVP_CIPHER_CTX* context, const KeyMaterial& key_material, const unsigned char* iv) {
  EVP_CIPHER_CTX_set_padding(context, 1);
  return EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key_material.key, iv) == 1;
}

int keep_line(const char* line, size_t length, void* lines) {
  static_cast<std::string*>(lines)->append(line, length);
  return 1;
}

// Records a failure of the cipher: the library's reason and its error lines (which empties its queue),
// or a bad length where it queued none.
int record_cipher_failure(DecryptRun& run, const char* path, int length) {
  unsigned long error = ERR_peek_error();
  if (error == 0) return run.record(Finding::bad_length, path, length);
  const char* reason = ERR_reason_error_string(error);
  std::string lines;
  ERR_print_errors_cb(keep_line, &lines);
  return run.record(Finding::cipher_failed, path, 0, reason != nullptr ? reason : "cipher error", std::move(lines));
}

// Whether `length` bytes of ciphertext at the start of the file open at `fd` will decrypt, found
// without writing anything: the length must be a positive multiple of the block and the last block
// must carry valid padding. A failure is recorded as the full decryption would have met it. The two
// blocks are read, never touched through a mapping: on tmpfs a mapped hole takes a page when it is
// read, and on a full RAM disk the kernel answers that with SIGBUS.
bool will_decrypt(DecryptRun& run, const char* path, int fd, int length) {
  if (length <= 0) {
    run.record(Finding::bad_length, path, length);
    return false;
  }
  const KeyMaterial& key_material = run.key_material;
  int tail = length % CIPHER_BLOCK_SIZE;
  int last_length = tail != 0 ? tail : CIPHER_BLOCK_SIZE;
  bool chained = tail == 0 && length > CIPHER_BLOCK_SIZE;
  int read_length = chained ? 2 * CIPHER_BLOCK_SIZE : last_length;
  unsigned char blocks[2 * CIPHER_BLOCK_SIZE];
  ssize_t got = read_full(fd, blocks, static_cast<size_t>(read_length), length - read_length);
  if (got != read_length) {
    run.record(Finding::read_failed, path, got < 0 ? errno : EIO);  // short: the file shrank since it was measured
    return false;
  }
  const unsigned char* last = blocks + read_length - last_length;
  const unsigned char* chain = chained ? blocks : key_material.iv;

  unsigned char plaintext[2 * CIPHER_BLOCK_SIZE];
  int produced = 0;
  int finished = 0;
  CipherContext context = new_cipher_context();
  bool sound = context && start_decryption(context.get(), key_material, chain) &&
               EVP_DecryptUpdate(context.get(), plaintext, &produced, last, last_length) == 1 &&
               EVP_DecryptFinal_ex(context.get(), plaintext + produced, &finished) == 1;
  OPENSSL_cleanse(plaintext, sizeof plaintext);
  if (!sound) record_cipher_failure(run, path, length);
  return sound;
}

// Decrypts `length` bytes at `data` through decrypt_buf, writing each piece of plaintext back over
// ciphertext that the cipher has already consumed. The plaintext length, or -1 with the failure
// recorded.
int decrypt_in_place(DecryptRun& run, const char* path, unsigned char* data, int length) {
  CipherContext context = new_cipher_context();
  if (!context || !start_decryption(context.get(), run.key_material, run.key_material.iv)) {
    return record_cipher_failure(run, path, length);
  }
  int consumed = 0;
  int produced = 0;
  do {
    int chunk = length - consumed;
    if (chunk > DECRYPT_CHUNK_SIZE) chunk = DECRYPT_CHUNK_SIZE;
    int out = 0;
    if (EVP_DecryptUpdate(context.get(), decrypt_buf, &out, data + consumed, chunk) != 1) {
      return record_cipher_failure(run, path, length);
    }
    consumed += chunk;
    memcpy(data + produced, decrypt_buf, out);
    produced += out;
    if (run.progress) run.progress(chunk);
  } while (consumed < length);

  int out = 0;
  if (EVP_DecryptFinal_ex(context.get(), decrypt_buf, &out) != 1) return record_cipher_failure(run, path, length);
  memcpy(data + produced, decrypt_buf, out);
  return produced + out;
}

// A file opened and mapped whole, read-write and shared, to decrypt it.
struct MappedFile {
  Fd fd;
  MemoryMap map;
};

std::optional<MappedFile> map_whole(DecryptRun& run, const char* path, Fd fd, long long size) {
  void* address = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (address == MAP_FAILED) {
    run.record(Finding::map_failed, path, errno);
    return std::nullopt;
  }
  return MappedFile{std::move(fd), MemoryMap(address, static_cast<size_t>(size))};
}

}  // namespace

int decrypt_opened(DecryptRun& run, const char* path, const Fd& handle, const struct stat& status,
                   std::size_t trailer_size) {
  if (!S_ISREG(status.st_mode)) return run.record(Finding::not_regular, path);
  if (run.plain.has(status)) return run.record(Finding::plain_file, path);
  if (run.decrypted.has(status)) {
    run.record(Finding::already_decrypted, path);
    return 0;
  }
  if (status.st_size >= MAX_FILE_SIZE) return run.record(Finding::too_large, path);
  bool writable = run.action == Action::decrypt;
  // Where the camera's mapping would fail; checking, the file is named for what it is.
  if (!writable && status.st_size == 0) return run.record(Finding::empty_file, path);

  Fd fd = reopen(handle.get(), writable ? O_RDWR : O_RDONLY);
  if (!fd) return run.record(Finding::open_failed, path, errno);
  int mapped_length = static_cast<int>(status.st_size);
  int length = mapped_length - static_cast<int>(trailer_size);
  if (!writable) {
    // The check reads the last blocks and maps nothing: a mapping here would say nothing of the
    // camera's own, on its RAM disk. Nothing was written through the read-only descriptor: its close,
    // unchecked, can lose nothing.
    if (!will_decrypt(run, path, fd.get(), length)) return -1;
    run.decrypted.add(status);
    run.decrypted_files.push_back({path, status.st_dev, status.st_ino});
    return 0;
  }
  std::optional<MappedFile> file = map_whole(run, path, std::move(fd), status.st_size);
  if (!file) return -1;
  if (!will_decrypt(run, path, file->fd.get(), length)) return -1;
  // Every page the plaintext is written to must exist before the first byte is written: a sparse file
  // on a full RAM disk would otherwise fault half-way through, in the middle of the mapping.
  if (int error = posix_fallocate(file->fd.get(), 0, mapped_length); error != 0) {
    return run.record(Finding::no_space, path, error);
  }

  int plaintext_length = decrypt_in_place(run, path, file->map.data(), length);
  if (plaintext_length < 0) return -1;
  if (file->map.unmap() != 0) return run.record(Finding::unmap_failed, path, errno);
  if (ftruncate(file->fd.get(), plaintext_length) != 0) return run.record(Finding::truncate_failed, path, errno);
  if (file->fd.close() != 0) return run.record(Finding::close_failed, path, errno);
  run.decrypted.add(status);
  run.decrypted_files.push_back({path, status.st_dev, status.st_ino});
  return 0;
}

int decrypt_file_within(DecryptRun& run, const Boundary& boundary, const char* path, std::size_t trailer_size) {
  Fd handle = open_handle(path);
  if (!handle) return run.record(Finding::open_failed, path, errno);
  struct stat status;
  if (fstat(handle.get(), &status) != 0) return run.record(Finding::unable_to_stat, path);
  if (!S_ISREG(status.st_mode)) return run.record(Finding::not_regular, path);
  if (!lies_within(boundary, descriptor_path(handle.get(), status), status))
    return run.record(Finding::outside_package, path);
  return decrypt_opened(run, path, handle, status, trailer_size);
}
