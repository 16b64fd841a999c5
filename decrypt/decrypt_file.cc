#include "decrypt/decrypt_file.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "decrypt/cipher_context.h"
#include "decrypt/fd.h"
#include "decrypt/key_material.h"
#include "decrypt/memory_map.h"
#include "decrypt/messages.h"
#include "decrypt/real_path.h"
#include "decrypt/run_record.h"

unsigned char decrypt_buf[DECRYPT_CHUNK_SIZE + 64];
void (*decrypt_progress)(int ciphertext_bytes) = nullptr;

namespace {

bool start_decryption(EVP_CIPHER_CTX* context, const unsigned char* iv) {
  EVP_CIPHER_CTX_set_padding(context, 1);
  return EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, aes_key, iv) == 1;
}

bool trailer_applies(const char* path, Trailer trailer) {
  switch (trailer) {
    case Trailer::absent:
      return false;
    case Trailer::present:
      return true;
    case Trailer::device_rule:
      return strcmp(path, FLASH_IMAGE) == 0 && access(SEALCHECK, F_OK) == -1;
  }
  return false;
}

// Reports a failure of the cipher: the library's error lines, or our own line when it queued none.
void report_cipher_failure(const char* path, int length, Action action = Action::decrypt) {
  unsigned long error = ERR_peek_error();
  if (error == 0) {
    printf(MSG_BAD_LENGTH, path, length);
  } else if (action == Action::check) {
    const char* reason = ERR_reason_error_string(error);
    printf(MSG_WILL_NOT_DECRYPT, path, reason != nullptr ? reason : "cipher error");
    ERR_clear_error();
  } else {
    ERR_print_errors_fp(stderr);
  }
}

// Whether `length` bytes of ciphertext will decrypt, found without writing anything: the length must
// be a positive multiple of the block and the last block must carry valid padding. A failure is
// reported as the full decryption would have reported it.
bool will_decrypt(const char* path, const unsigned char* ciphertext, int length, Action action) {
  if (length <= 0) {
    printf(MSG_BAD_LENGTH, path, length);
    return false;
  }
  int tail = length % CIPHER_BLOCK_SIZE;
  int last_length = tail != 0 ? tail : CIPHER_BLOCK_SIZE;
  const unsigned char* last = ciphertext + length - last_length;
  const unsigned char* chain = (tail == 0 && length > CIPHER_BLOCK_SIZE) ? last - CIPHER_BLOCK_SIZE : aes_iv;

  unsigned char plaintext[2 * CIPHER_BLOCK_SIZE];
  int produced = 0;
  int finished = 0;
  CipherContext context = new_cipher_context();
  bool sound = context && start_decryption(context.get(), chain) &&
               EVP_DecryptUpdate(context.get(), plaintext, &produced, last, last_length) == 1 &&
               EVP_DecryptFinal_ex(context.get(), plaintext + produced, &finished) == 1;
  OPENSSL_cleanse(plaintext, sizeof plaintext);
  if (!sound) report_cipher_failure(path, length, action);
  return sound;
}

// Decrypts `length` bytes at `data` through decrypt_buf, writing each piece of plaintext back over
// ciphertext that the cipher has already consumed. The plaintext length, or -1 with the library's
// errors printed.
int decrypt_in_place(const char* path, unsigned char* data, int length) {
  CipherContext context = new_cipher_context();
  if (!context || !start_decryption(context.get(), aes_iv)) {
    report_cipher_failure(path, length);
    return -1;
  }
  int consumed = 0;
  int produced = 0;
  do {
    int chunk = length - consumed;
    if (chunk > DECRYPT_CHUNK_SIZE) chunk = DECRYPT_CHUNK_SIZE;
    int out = 0;
    if (EVP_DecryptUpdate(context.get(), decrypt_buf, &out, data + consumed, chunk) != 1) {
      report_cipher_failure(path, length);
      return -1;
    }
    consumed += chunk;
    memcpy(data + produced, decrypt_buf, out);
    produced += out;
    if (decrypt_progress != nullptr) decrypt_progress(chunk);
  } while (consumed < length);

  int out = 0;
  if (EVP_DecryptFinal_ex(context.get(), decrypt_buf, &out) != 1) {
    report_cipher_failure(path, length);
    return -1;
  }
  memcpy(data + produced, decrypt_buf, out);
  return produced + out;
}

// open_and_map, read-write for decryption or read-only for a check.
int map_file(const char* path, Action action, int* fd_out, void** map_out, struct stat* status_out) {
  if (path == nullptr || fd_out == nullptr || map_out == nullptr || status_out == nullptr) {
    puts(MSG_INVALID_INPUT);
    return -1;
  }
  bool writable = action == Action::decrypt;
  Fd fd(open(path, writable ? O_RDWR : O_RDONLY));
  if (!fd) {
    printf(MSG_OPEN_FAIL, path, errno, strerror(errno));
    return -1;
  }
  if (fstat(fd.get(), status_out) != 0) {
    printf(MSG_UNABLE_TO_STAT, path);
    return -1;
  }
  if (!S_ISREG(status_out->st_mode)) {
    printf(MSG_NOT_REGULAR, path);
    return -1;
  }
  if (status_out->st_size >= MAX_FILE_SIZE) {
    printf(MSG_FILE_TOO_LARGE, path);
    return -1;
  }
  if (!writable && status_out->st_size == 0) {
    printf(MSG_EMPTY_FILE, path);  // where the camera says its mapping failed
    return -1;
  }
  void* map = mmap(nullptr, static_cast<size_t>(status_out->st_size), writable ? PROT_READ | PROT_WRITE : PROT_READ,
                   MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) {
    printf(MSG_MMAP_FAIL, path, errno, strerror(errno));
    return -1;
  }
  *fd_out = fd.release();
  *map_out = map;
  return 0;
}

}  // namespace

int open_and_map(const char* path, int* fd_out, void** map_out, struct stat* status_out) {
  return map_file(path, Action::decrypt, fd_out, map_out, status_out);
}

int decrypt_file_with(const char* path, Trailer trailer, Action action) {
  // Look before opening: opening a device node or a FIFO can have effects of its own.
  struct stat status;
  if (path != nullptr && stat(path, &status) == 0) {
    if (!S_ISREG(status.st_mode)) {
      printf(MSG_NOT_REGULAR, path);
      return -1;
    }
    if (already_decrypted(status)) {
      if (action == Action::decrypt) printf(MSG_ALREADY_DECRYPTED, path);
      return 0;
    }
  }

  int raw_fd = -1;
  void* raw_map = nullptr;
  if (map_file(path, action, &raw_fd, &raw_map, &status) != 0) return -1;
  Fd fd(raw_fd);
  int mapped_length = static_cast<int>(status.st_size);
  MemoryMap map(raw_map, static_cast<size_t>(mapped_length));

  int length = mapped_length;
  if (trailer_applies(path, trailer)) length -= FLASH_TRAILER_SIZE;
  if (!will_decrypt(path, map.data(), length, action)) return -1;
  if (action == Action::check) {
    record_decrypted(status);
    return 0;
  }

  int plaintext_length = decrypt_in_place(path, map.data(), length);
  if (plaintext_length < 0) return -1;
  if (map.unmap() != 0) {
    printf(MSG_MUNMAP_FAIL, errno, strerror(errno));
    return -1;
  }
  if (ftruncate(fd.get(), plaintext_length) != 0) {
    printf(MSG_TRUNCATE_FAIL, errno, strerror(errno));
    return -1;
  }
  record_decrypted(status);
  return 0;
}

int decrypt_file(const char* path) { return decrypt_file_with(path, Trailer::device_rule); }

int decrypt_file_inside(const char* path, const char* root, Trailer trailer, Action action) {
  // A path that does not resolve (a missing file) is left to decrypt_file_with to report.
  std::string resolved = real_path(path);
  if (!resolved.empty() && !is_inside(resolved, real_path(root))) {
    printf(MSG_OUTSIDE_PACKAGE, path);
    return -1;
  }
  return decrypt_file_with(path, trailer, action);
}
