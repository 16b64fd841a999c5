// pkgtool keygen: a fresh key file from OpenSSL's random generator.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "decrypt/fd.h"
#include "tools/pkgtool/pkgtool.h"

namespace {

constexpr int KEY_BYTES = 32;
constexpr int IV_BYTES = 16;

// Clears the secret bytes whatever way the command ends.
template <size_t N>
struct Secret {
  unsigned char bytes[N];
  ~Secret() { OPENSSL_cleanse(bytes, N); }
};

void append_hex(std::string& text, const unsigned char* bytes, size_t count) {
  static const char DIGITS[] = "0123456789abcdef";
  for (size_t i = 0; i < count; ++i) text += {DIGITS[bytes[i] >> 4], DIGITS[bytes[i] & 15]};
}

}  // namespace

int keygen_command(const KeygenOptions& options) {
  Secret<KEY_BYTES + IV_BYTES> secret;
  if (RAND_bytes(secret.bytes, sizeof secret.bytes) != 1) {
    return complain("keygen", "the random generator failed; nothing written"), EXIT_USAGE;
  }
  // O_EXCL: an existing file, or a link planted at OUT, is never written through.
  Fd fd(open(options.out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return complain("keygen", "cannot create " + options.out + ": " + strerror(errno) + "; nothing is overwritten"),
           EXIT_USAGE;
  }
  std::string line;
  append_hex(line, secret.bytes, KEY_BYTES);
  line += ' ';
  append_hex(line, secret.bytes + KEY_BYTES, IV_BYTES);
  line += '\n';
  // The mode given to open is narrowed by the umask only: make it exactly 0600.
  bool written = fchmod(fd.get(), 0600) == 0 &&
                 write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd.get()) == 0;
  int error = errno;
  OPENSSL_cleanse(line.data(), line.size());
  if (!written) {
    unlink(options.out.c_str());
    return complain("keygen", "cannot write " + options.out + ": " + strerror(error) + "; nothing written"), EXIT_USAGE;
  }
  printf(
      "wrote a fresh key file %s (mode 0600); keep it outside the repository and build the camera's installer "
      "with -DINSTALLER_KEY_FILE=%s\n",
      options.out.c_str(), options.out.c_str());
  return EXIT_CLEAN;
}
