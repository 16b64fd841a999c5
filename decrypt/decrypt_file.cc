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

#include "decrypt/cipher_context.h"
#include "decrypt/key_material.h"
#include "decrypt/memory_map.h"
#include "decrypt/messages.h"

namespace {

// The one output buffer of every cipher update, shared by all calls: calls must not overlap.
unsigned char decrypt_buf[DECRYPT_CHUNK_SIZE + 64];

bool start_decryption(EVP_CIPHER_CTX* context, const unsigned char* iv) {
  EVP_CIPHER_CTX_set_padding(context, 1);
  return EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, aes_key, iv) == 1;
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
    // The library's lines name no file: ours comes first, flushed so that it stays first where both
    // streams go to one log.
    printf(MSG_UNABLE_TO_DECRYPT, path);
    fflush(stdout);
    ERR_print_errors_fp(stderr);
  }
}

// Whether `length` bytes of ciphertext at the start of the file open at `fd` will decrypt, found
// without writing anything: the length must be a positive multiple of the block and the last block
// must carry valid padding. A failure is reported as the full decryption would have reported it. The
// two blocks are read, never touched through a mapping: on tmpfs a mapped hole takes a page when it is
// read, and on a full RAM disk the kernel answers that with SIGBUS.
bool will_decrypt(const char* path, int fd, int length, Action action) {
  if (length <= 0) {
    printf(MSG_BAD_LENGTH, path, length);
    return false;
  }
  int tail = length % CIPHER_BLOCK_SIZE;
  int last_length = tail != 0 ? tail : CIPHER_BLOCK_SIZE;
  bool chained = tail == 0 && length > CIPHER_BLOCK_SIZE;
  int read_length = chained ? 2 * CIPHER_BLOCK_SIZE : last_length;
  unsigned char blocks[2 * CIPHER_BLOCK_SIZE];
  ssize_t got = pread(fd, blocks, static_cast<size_t>(read_length), length - read_length);
  if (got != read_length) {
    int error = got < 0 ? errno : EIO;  // short: the file shrank since it was measured
    printf(MSG_READ_FAIL, path, error, strerror(error));
    return false;
  }
  const unsigned char* last = blocks + read_length - last_length;
  const unsigned char* chain = chained ? blocks : aes_iv;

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
int decrypt_in_place(const DecryptRun& run, const char* path, unsigned char* data, int length) {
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
    if (run.progress) run.progress(chunk);
  } while (consumed < length);

  int out = 0;
  if (EVP_DecryptFinal_ex(context.get(), decrypt_buf, &out) != 1) {
    report_cipher_failure(path, length);
    return -1;
  }
  memcpy(data + produced, decrypt_buf, out);
  return produced + out;
}

// A file opened and mapped whole: read-write and shared to decrypt it, read-only to check it.
struct MappedFile {
  Fd fd;
  MemoryMap map;
};

std::optional<MappedFile> map_whole(const char* path, Fd fd, long long size, bool writable) {
  void* address = mmap(nullptr, static_cast<size_t>(size), writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                       fd.get(), 0);
  if (address == MAP_FAILED) {
    printf(MSG_MMAP_FAIL, path, errno, strerror(errno));
    return std::nullopt;
  }
  return MappedFile{std::move(fd), MemoryMap(address, static_cast<size_t>(size))};
}

// Reports why a file is not decrypted.
int refuse(DecryptRun& run, const char* format, const char* path) {
  printf(format, path);
  ++run.problems;
  return -1;
}

}  // namespace

int open_and_map(const char* path, int* fd_out, void** map_out, struct stat* status_out) {
  if (path == nullptr || fd_out == nullptr || map_out == nullptr || status_out == nullptr) {
    puts(MSG_INVALID_INPUT);
    return -1;
  }
  Fd fd(open(path, O_RDWR));
  if (!fd) {
    printf(MSG_OPEN_FAIL, path, errno, strerror(errno));
    return -1;
  }
  if (fstat(fd.get(), status_out) != 0) {
    printf(MSG_UNABLE_TO_STAT, path);
    return -1;
  }
  std::optional<MappedFile> file = map_whole(path, std::move(fd), status_out->st_size, true);
  if (!file) return -1;
  *fd_out = file->fd.release();
  *map_out = file->map.release();
  return 0;
}

int decrypt_opened(DecryptRun& run, const char* path, const Fd& handle, const struct stat& status, Trailer trailer) {
  if (!S_ISREG(status.st_mode)) return refuse(run, MSG_NOT_REGULAR, path);
  if (run.plain.has(status)) return refuse(run, MSG_PLAIN_FILE, path);
  if (run.decrypted.has(status)) {
    if (run.action == Action::decrypt) printf(MSG_ALREADY_DECRYPTED, path);
    return 0;
  }
  if (status.st_size >= MAX_FILE_SIZE) return refuse(run, MSG_FILE_TOO_LARGE, path);
  bool writable = run.action == Action::decrypt;
  if (!writable && status.st_size == 0) return refuse(run, MSG_EMPTY_FILE, path);  // where the camera's mapping fails

  Fd fd = reopen(handle.get(), writable ? O_RDWR : O_RDONLY);
  if (!fd) {
    printf(MSG_OPEN_FAIL, path, errno, strerror(errno));
    ++run.problems;
    return -1;
  }
  std::optional<MappedFile> file = map_whole(path, std::move(fd), status.st_size, writable);
  if (!file) {
    ++run.problems;
    return -1;
  }
  int mapped_length = static_cast<int>(status.st_size);
  int length = trailer == Trailer::present ? mapped_length - FLASH_TRAILER_SIZE : mapped_length;
  if (!will_decrypt(path, file->fd.get(), length, run.action)) {
    ++run.problems;
    return -1;
  }
  if (run.action == Action::check) {
    run.decrypted.add(status);
    return 0;
  }
  // Every page the plaintext is written to must exist before the first byte is written: a sparse file
  // on a full RAM disk would otherwise fault half-way through, in the middle of the mapping.
  if (int error = posix_fallocate(file->fd.get(), 0, mapped_length); error != 0) {
    printf(MSG_NO_SPACE, path, error, strerror(error));
    ++run.problems;
    return -1;
  }

  int plaintext_length = decrypt_in_place(run, path, file->map.data(), length);
  if (plaintext_length < 0) {
    ++run.problems;
    return -1;
  }
  if (file->map.unmap() != 0) {
    printf(MSG_MUNMAP_FAIL, errno, strerror(errno));
    ++run.problems;
    return -1;
  }
  if (ftruncate(file->fd.get(), plaintext_length) != 0) {
    printf(MSG_TRUNCATE_FAIL, errno, strerror(errno));
    ++run.problems;
    return -1;
  }
  run.decrypted.add(status);
  return 0;
}

int decrypt_file_within(DecryptRun& run, const Boundary& boundary, const char* path, Trailer trailer) {
  Fd handle = open_handle(path);
  if (!handle) {
    printf(MSG_OPEN_FAIL, path, errno, strerror(errno));
    ++run.problems;
    return -1;
  }
  struct stat status;
  if (fstat(handle.get(), &status) != 0) return refuse(run, MSG_UNABLE_TO_STAT, path);
  if (!S_ISREG(status.st_mode)) return refuse(run, MSG_NOT_REGULAR, path);
  if (!lies_within(boundary, descriptor_path(handle.get()), status)) return refuse(run, MSG_OUTSIDE_PACKAGE, path);
  return decrypt_opened(run, path, handle, status, trailer);
}
