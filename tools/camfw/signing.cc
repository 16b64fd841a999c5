#include "tools/camfw/signing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "decrypt/fd.h"
#include "decrypt/openssl_owners.h"
#include "tools/camfw/input.h"
#include "tools/camfw/messages.h"
#include "tools/camfw/camfw.h"
#include "tools/camfw/output_file.h"

namespace {

using Key = Pkey;

const char* kind_of(SignatureFault fault) {
  switch (fault) {
    case SignatureFault::unsigned_package:
      return KIND_UNSIGNED;
    case SignatureFault::bad_signature:
      return KIND_BAD_SIGNATURE;
    case SignatureFault::bad_manifest:
      return KIND_BAD_SIGNED_MANIFEST;
    case SignatureFault::unreadable:
      return KIND_UNREADABLE;
    case SignatureFault::not_in_manifest:
      return KIND_NOT_SIGNED;
    case SignatureFault::missing:
      return KIND_SIGNED_MISSING;
    case SignatureFault::changed:
      return KIND_CHANGED_SINCE_SIGNING;
    case SignatureFault::second_name:
      return KIND_SECOND_NAME;
  }
  return KIND_OTHER;
}

// camfw's reason for a difference, after "PATH: " (the camera names it in a line of its own form).
const char* reason_of(SignatureFault fault) {
  switch (fault) {
    case SignatureFault::unsigned_package:
      return "missing: the package is not signed";
    case SignatureFault::bad_signature:
      return "bad signature: not signed with the private half of this key";
    case SignatureFault::bad_manifest:
      return "not a signed manifest the camera reads";
    case SignatureFault::unreadable:
      return "cannot be read";
    case SignatureFault::not_in_manifest:
      return "not in the signed manifest";
    case SignatureFault::missing:
      return "missing from the signed package";
    case SignatureFault::changed:
      return "changed since signing";
    case SignatureFault::second_name:
      return "second name of a signed file";
  }
  return "differs from what was signed";
}

// OpenSSL asks this for the passphrase of an encrypted key: camfw never prompts (it runs in scripts,
// where no one answers, and OpenSSL would read the terminal); it notes that a passphrase was asked.
int no_passphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

Key read_key(const std::string& path, bool private_half, std::string& why) {
  std::string text;
  if (!read_input(path, text, why)) {
    why = "cannot be read (" + why.substr(why.rfind(": ") + 2) + ")";
    return nullptr;
  }
  Bio pem(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  bool asked = false;
  Key key(!pem           ? nullptr
          : private_half ? PEM_read_bio_PrivateKey(pem.get(), nullptr, no_passphrase, &asked)
                         : PEM_read_bio_PUBKEY(pem.get(), nullptr, no_passphrase, &asked));
  OPENSSL_cleanse(text.data(), text.size());
  if (asked) {
    why = MSG_ENCRYPTED_PRIVATE_KEY;
    return nullptr;
  }
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    why = private_half ? "not an Ed25519 private key in PEM (camfw keygen --signing writes one)"
                       : "not an Ed25519 public key in PEM (the .pub file camfw keygen --signing writes)";
    return nullptr;
  }
  return key;
}

}  // namespace

int load_signing_public_key(const char* command, const std::string& path, unsigned char (&raw)[SIGNING_KEY_SIZE]) {
  std::string why;
  Key key = read_key(path, false, why);
  size_t length = SIGNING_KEY_SIZE;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), raw, &length) != 1 || length != SIGNING_KEY_SIZE) {
    complain(command, shown_name(path) + ": " + (why.empty() ? "not an Ed25519 public key" : why));
    return -1;
  }
  return 0;
}

int check_signing_private_key(const char* command, const std::string& path) {
  std::string why;
  if (!read_key(path, true, why)) return fail(command, shown_name(path) + ": " + why, -1);
  // Whoever can read it can sign packages that the cameras take: warned of as ssh and gpg warn.
  struct stat status;
  if (path != "-" && stat(path.c_str(), &status) == 0 && (status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[16];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    note(command, "warning: group or others can read the private signing key " + path + " (mode " + mode +
                      "); keep it to its owner: chmod 600 " + path);
  }
  return 0;
}

int write_signing_key_pair(const std::string& path) {
  PkeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* made = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &made) != 1) {
    complain("keygen", "cannot make an Ed25519 key; nothing written");
    return -1;
  }
  Key key(made);
  std::string public_path = path + ".pub";
  for (const std::string& taken : {path, public_path}) {
    struct stat status;
    if (lstat(taken.c_str(), &status) == 0) {
      complain("keygen", "cannot create " + taken + ": it exists already; nothing is overwritten");
      return -1;
    }
  }
  Bio secret(BIO_new(BIO_s_secmem())), shown(BIO_new(BIO_s_mem()));
  if (!secret || !shown ||
      PEM_write_bio_PrivateKey(secret.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(shown.get(), key.get()) != 1) {
    complain("keygen", "cannot write the key pair; nothing written");
    return -1;
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(secret.get(), &data);
  std::string private_text(data, static_cast<size_t>(length));
  length = BIO_get_mem_data(shown.get(), &data);
  std::string public_text(data, static_cast<size_t>(length));
  bool written = write_new_file(path, private_text, 0600);
  int error = errno;
  OPENSSL_cleanse(private_text.data(), private_text.size());
  if (!written || !write_new_file(public_path, public_text, 0644)) {
    if (written) error = errno;
    unlink(path.c_str());
    complain("keygen", "cannot write " + path + ": " + strerror(error) + "; nothing written");
    return -1;
  }
  return 0;
}

int sign_package(const std::string& dir, const std::string& private_key) {
  std::string why;
  Key key = read_key(private_key, true, why);
  if (!key) {
    complain("seal", private_key + ": " + why);
    return -1;
  }
  std::vector<ListedEntry> entries;
  std::string unreadable;
  if (!list_package(dir, entries, unreadable)) {
    complain("seal", "cannot read " + dir + "/" + unreadable + " to sign it");
    return -1;
  }
  for (ListedEntry& entry : entries) {
    if (entry.kind == ListedEntry::Kind::file && !hash_entry(dir, entry)) {
      complain("seal", "cannot read " + dir + "/" + entry.path + " to sign it");
      return -1;
    }
  }
  std::string manifest = manifest_text(entries);
  unsigned char signature[SIGNATURE_SIZE];
  size_t length = sizeof signature;
  DigestContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(manifest.data()),
                     manifest.size()) != 1 ||
      length != sizeof signature) {
    complain("seal", "cannot sign with " + private_key);
    return -1;
  }
  if (!write_new_file(dir + "/" + SIGNED_MANIFEST_NAME, manifest, 0644) ||
      !write_new_file(dir + "/" + SIGNATURE_NAME, std::string(reinterpret_cast<char*>(signature), length), 0644)) {
    complain("seal", "cannot write the signature into " + dir + ": " + strerror(errno));
    return -1;
  }
  return 0;
}

std::vector<Problem> signature_problems(const std::string& dir, const unsigned char (&raw)[SIGNING_KEY_SIZE]) {
  std::vector<Problem> problems;
  for (const SignatureDifference& difference : check_signed_package(dir, raw, false)) {
    problems.push_back(problem_at(dir, difference.path, kind_of(difference.fault), reason_of(difference.fault)));
  }
  return problems;
}
