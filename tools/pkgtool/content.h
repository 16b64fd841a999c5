#pragma once

#include <openssl/evp.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/pkgtool/problems.h"

// What a package's files hold once decrypted, found without writing anything: for the manifest and
// for the hand-over programs. Decrypts with the key loaded by load_package_key.

// SHA-256 of a streamed file, as 64 lower-case hex digits.
class Digest {
 public:
  Digest();
  void add(const unsigned char* data, size_t length);
  std::string hex();

 private:
  struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, ContextFree> context_;
};

// The SHA-256 of a file's plain content: the file itself, or, when `encrypted`, its decryption
// (less the 8-byte trailer when `trailer`). False when it cannot be read or does not decrypt.
bool plain_digest(const std::string& path, bool encrypted, bool trailer, std::string& hex);

// Whether the decrypted start of an encrypted file makes a program the camera can run: a script
// (#!) or an ELF executable. `plain` takes the file as it is.
bool is_camera_program(const std::string& path, bool encrypted);

// A manifest: the SHA-256 of each file's plain content, by its path in the package ("setup/check",
// "flash.bin"), in sha256sum's form.
using Manifest = std::map<std::string, std::string>;
bool write_manifest(const std::string& path, const Manifest& manifest, std::string& error);
bool read_manifest(const std::string& path, Manifest& manifest, std::string& error);

// The problems of package DIR against a manifest: each file whose content differs, that is missing,
// or that the manifest does not know. `encrypted`: DIR is sealed (decrypted for the comparison).
// Files are named below `shown` (DIR when empty).
std::vector<Problem> compare_with_manifest(const std::string& dir, const Manifest& manifest, bool encrypted,
                                           bool trailer, const std::string& shown = "");
