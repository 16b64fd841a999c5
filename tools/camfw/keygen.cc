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

#include "base/hex.h"
#include "decrypt/format.h"
#include "tools/camfw/camfw.h"
#include "tools/camfw/json.h"
#include "tools/camfw/output_file.h"
#include "tools/camfw/signing.h"

namespace {

// Clears the secret bytes whatever way the command ends.
template <size_t N>
struct Secret {
  unsigned char bytes[N];
  ~Secret() { OPENSSL_cleanse(bytes, N); }
};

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

// The last line, or the JSON document: what was written, and the build option that takes it. Nothing
// of the key is in either.
int say_written(const KeygenOptions& options, const std::string& absolute, const std::string& build_option,
                const std::string& line) {
  if (options.output == Output::text) {
    print_line(line);
    return EXIT_CLEAN;
  }
  nlohmann::json document = {{"schema_version", JSON_SCHEMA_VERSION},
                             {"command", "keygen"},
                             {"signing", options.signing},
                             {"key_file", absolute},
                             {"mode", "0600"},
                             {"build_option", build_option},
                             {"verdict", line}};
  if (options.signing) {
    document["public_key"] = absolute + ".pub";
    // The fingerprint that signed packages name ("key ..."), read back from the public key written.
    std::vector<SigningKey> keys;
    if (load_signing_public_keys("keygen", {options.out + ".pub"}, keys) == 0 && keys.size() == 1) {
      document["fingerprint"] = signing_key_fingerprint(keys.front());
    }
  }
  printf("%s\n", json_text(document).c_str());
  return EXIT_CLEAN;
}

}  // namespace

int keygen_command(const KeygenOptions& options) {
  // The build that takes the key runs elsewhere: name the file so that it is found from anywhere.
  std::error_code no_cwd;
  std::string absolute = std::filesystem::absolute(options.out, no_cwd).lexically_normal().string();
  if (options.signing) {
    if (write_signing_key_pair(options.out) != 0) return EXIT_USAGE;
    warn_of_work_tree(options.out, "publish the private signing key");
    return say_written(
        options, absolute, "-DINSTALLER_SIGNING_KEY=" + absolute + ".pub",
        "wrote a fresh signing key pair: " + options.out + " (private, mode 0600; seal with --sign-key " + options.out +
            ", and keep it off build machines) and " + options.out +
            ".pub (public; build the camera's installer with -DINSTALLER_SIGNING_KEY=" + absolute + ".pub)");
  }
  Secret<KEY_SIZE + IV_SIZE> secret;
  if (RAND_bytes(secret.bytes, sizeof secret.bytes) != 1) {
    return fail("keygen", "the random generator failed; nothing written", EXIT_USAGE);
  }
  std::string line;
  append_hex(line, secret.bytes, KEY_SIZE);
  line += ' ';
  append_hex(line, secret.bytes + KEY_SIZE, IV_SIZE);
  line += '\n';
  // Never over an existing file, nor through a link planted at OUT; exactly mode 0600.
  bool written = write_new_file(options.out, line, 0600);
  int error = errno;
  OPENSSL_cleanse(line.data(), line.size());
  if (!written) {
    std::string folder = std::filesystem::path(options.out).parent_path().string();
    std::string why = error == EEXIST   ? std::string(strerror(error)) + "; nothing is overwritten"
                      : error == ENOENT ? "no folder " + (folder.empty() ? std::string(".") : folder)
                                        : std::string(strerror(error)) + "; nothing written";
    return fail("keygen", "cannot create " + options.out + ": " + why, EXIT_USAGE);
  }
  warn_of_work_tree(options.out, "publish the key");
  return say_written(options, absolute, "-DINSTALLER_KEY_FILE=" + absolute,
                     "wrote a fresh key file " + options.out +
                         " (mode 0600); keep it outside the repository and build the camera's installer with "
                         "-DINSTALLER_KEY_FILE=" +
                         absolute);
}
