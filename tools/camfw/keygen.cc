// camfw keygen: a fresh key file from OpenSSL's random generator.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "decrypt/format.h"
#include "tools/camfw/signing.h"
#include "decrypt/fd.h"
#include "tools/camfw/camfw.h"

namespace {


// Clears the secret bytes whatever way the command ends.
template <size_t N>
struct Secret {
  unsigned char bytes[N];
  ~Secret() { OPENSSL_cleanse(bytes, N); }
};

// Appends in place, so that no copy of the secret is left in a temporary (hex_text makes one).
void append_hex(std::string& text, const unsigned char* bytes, size_t count) {
  static const char DIGITS[] = "0123456789abcdef";
  for (size_t i = 0; i < count; ++i) text += {DIGITS[bytes[i] >> 4], DIGITS[bytes[i] & 15]};
}

// The top of the git work tree that holds `path`'s folder; empty when there is none.
std::string git_work_tree_of(const std::string& path) {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::absolute(path, error).parent_path();
  for (; !folder.empty(); folder = folder.parent_path()) {
    if (std::filesystem::exists(folder / ".git", error)) return folder.string();
    if (folder == folder.root_path()) break;
  }
  return {};
}

// A key written into a clone is one `git add` from being published: a note says so.
void warn_of_work_tree(const std::string& path, const char* publish) {
  if (std::string work_tree = git_work_tree_of(path); !work_tree.empty()) {
    note("keygen", "note: " + path + " lies in the git work tree " + work_tree +
                       "; keep it out of version control (git add would " + publish + ")");
  }
}

}  // namespace

int keygen_command(const KeygenOptions& options) {
  // The build that takes the key runs elsewhere: name the file so that it is found from anywhere.
  std::error_code no_cwd;
  std::string absolute = std::filesystem::absolute(options.out, no_cwd).lexically_normal().string();
  if (options.signing) {
    if (write_signing_key_pair(options.out) != 0) return EXIT_USAGE;
    warn_of_work_tree(options.out, "publish the private signing key");
    printf(
        "wrote a fresh signing key pair: %s (private, mode 0600; seal with --sign-key %s, and keep it off build "
        "machines) and %s.pub (public; build the camera's installer with -DINSTALLER_SIGNING_KEY=%s.pub)\n",
        options.out.c_str(), options.out.c_str(), options.out.c_str(), absolute.c_str());
    return EXIT_CLEAN;
  }
  Secret<KEY_SIZE + IV_SIZE> secret;
  if (RAND_bytes(secret.bytes, sizeof secret.bytes) != 1) {
    return fail("keygen", "the random generator failed; nothing written", EXIT_USAGE);
  }
  // O_EXCL: an existing file, or a link planted at OUT, is never written through.
  Fd fd(open(options.out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    int error = errno;
    std::string folder = std::filesystem::path(options.out).parent_path().string();
    std::string why = error == EEXIST ? std::string(strerror(error)) + "; nothing is overwritten"
                      : error == ENOENT ? "no folder " + (folder.empty() ? std::string(".") : folder)
                                        : std::string(strerror(error));
    return fail("keygen", "cannot create " + options.out + ": " + why, EXIT_USAGE);
  }
  std::string line;
  append_hex(line, secret.bytes, KEY_SIZE);
  line += ' ';
  append_hex(line, secret.bytes + KEY_SIZE, IV_SIZE);
  line += '\n';
  // The mode given to open is narrowed by the umask only: make it exactly 0600.
  bool written = fchmod(fd.get(), 0600) == 0 &&
                 write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd.get()) == 0;
  int error = errno;
  OPENSSL_cleanse(line.data(), line.size());
  if (!written) {
    unlink(options.out.c_str());
    return fail("keygen", "cannot write " + options.out + ": " + strerror(error) + "; nothing written", EXIT_USAGE);
  }
  warn_of_work_tree(options.out, "publish the key");
  printf(
      "wrote a fresh key file %s (mode 0600); keep it outside the repository and build the camera's installer "
      "with -DINSTALLER_KEY_FILE=%s\n",
      options.out.c_str(), absolute.c_str());
  return EXIT_CLEAN;
}
