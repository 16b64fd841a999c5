#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// A signed package carries, beside setup/ and flash.bin, a manifest of every entry of it as sealed
// (each file's size and SHA-256, each folder, each link and its target) and an Ed25519 signature over
// the manifest. A camera built with a signing key checks both before it decrypts anything.

inline constexpr const char* SIGNED_MANIFEST_NAME = "package.manifest";
inline constexpr const char* SIGNATURE_NAME = "package.manifest.sig";
inline constexpr int SIGNATURE_SIZE = 64;    // Ed25519
inline constexpr int SIGNING_KEY_SIZE = 32;  // an Ed25519 public key, raw
// The manifest's first line; the format's version is its last word.
inline constexpr const char* MANIFEST_HEADER = "signed package manifest 1";

// One entry of a package, links not followed.
struct ListedEntry {
  enum class Kind { file, folder, link, other };
  Kind kind = Kind::other;
  std::string path;  // in the package: "setup", "setup/lib/a", "flash.bin"
  std::uint64_t size = 0;
  mode_t mode = 0;     // its permission bits
  std::string sha256;  // a file's, once hashed: 64 lower-case hex digits of its sealed bytes
  std::string target;  // a link's
  dev_t device = 0;
  ino_t inode = 0;
};

// Every entry of the package folder `dir` that the installer reads: setup/ and all below it, and
// flash.bin, links not followed, sorted by path. False, with `unreadable` set to the path in the
// package, when a folder cannot be read (the entries then hold what was read).
bool list_package(const std::string& dir, std::vector<ListedEntry>& entries, std::string& unreadable);

// Hashes a listed file of the package folder `dir` into its sha256; false when it cannot be read or
// is no longer the file that was listed.
bool hash_entry(const std::string& dir, ListedEntry& entry);

// The manifest of listed (and hashed) entries, and back. Names are escaped, so that no name can pass
// for a line or a field.
std::string manifest_text(const std::vector<ListedEntry>& entries);
bool parse_manifest(const std::string& text, std::vector<ListedEntry>& entries);

// What keeps a package from counting as signed, and the path in the package it is about.
enum class SignatureFault {
  unsigned_package,  // no manifest or no signature: the path of the one missing
  bad_signature,     // the signature does not verify under the key
  bad_manifest,      // signed, but not a manifest this installer reads
  unreadable,        // an entry that cannot be read
  not_in_manifest,   // an entry the manifest does not list
  missing,           // a listed entry that is not there
  changed,           // there, but not as listed: another kind, size, target or content
  second_name,       // another name (a hard link) of a file listed under one name
};
struct SignatureDifference {
  SignatureFault fault;
  std::string path;
};

// Checks the package folder `dir` against its signed manifest and the raw public key. Empty when the
// package is exactly as signed. `first_only`: stops at the first difference.
std::vector<SignatureDifference> check_signed_package(const std::string& dir,
                                                      const unsigned char (&public_key)[SIGNING_KEY_SIZE],
                                                      bool first_only);

// The raw key from the base64 text of an Ed25519 public key's PEM body; false when it is none. And the
// text from the raw key.
bool signing_key_from_base64(const char* text, unsigned char (&public_key)[SIGNING_KEY_SIZE]);
std::string signing_key_to_base64(const unsigned char (&public_key)[SIGNING_KEY_SIZE]);
