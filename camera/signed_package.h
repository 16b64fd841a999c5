#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// A signed package carries, beside setup/ and flash.bin, a manifest of every entry of it as sealed
// (each file's mode, size and SHA-256, each folder's mode, each link and its target), what the package
// claims (the products it is for, its release, the key that signed it), and an Ed25519 signature over
// one line that names the manifest's SHA-256 (HSMs sign no long messages with Ed25519: pkcs11-tool
// signs at most 1 KiB so). A camera built with signing keys checks all of it before it quiets the
// camera, and so before it decrypts anything.

inline constexpr const char* SIGNED_MANIFEST_NAME = "package.manifest";
inline constexpr const char* SIGNATURE_NAME = "package.manifest.sig";
inline constexpr int SIGNATURE_SIZE = 64;    // Ed25519
inline constexpr int SIGNING_KEY_SIZE = 32;  // an Ed25519 public key, raw
// The manifest's first line; the format's version is its last word. Another version is refused.
inline constexpr const char* MANIFEST_HEADER = "signed package manifest 2";
// A forged manifest must not cost the camera memory: nothing larger is read. Some 100,000 entries.
inline constexpr std::size_t MAX_MANIFEST_SIZE = 10 * 1024 * 1024;
// A product name: 1 to 64 of letters, digits and . _ + - (shown in messages as it is).
inline constexpr std::size_t MAX_PRODUCT_LENGTH = 64;

using SigningKey = std::array<unsigned char, SIGNING_KEY_SIZE>;

// One entry of a package, links not followed.
struct ListedEntry {
  enum class Kind { file, folder, link, other };
  Kind kind = Kind::other;
  std::string path;  // in the package: "setup", "setup/lib/a", "flash.bin"
  std::uint64_t size = 0;
  mode_t mode = 0;     // its permission bits, setuid, setgid and sticky included
  std::string sha256;  // a file's, once hashed: 64 lower-case hex digits of its sealed bytes
  std::string target;  // a link's
  dev_t device = 0;
  ino_t inode = 0;
  std::size_t line = 0;  // read from a manifest: the line that lists it
};

// Which entries of a package folder a listing takes: setup/ and all below it, and flash.bin (the
// package as the tools make it); or every entry at the top as well (but the signature files and the
// package file), as the camera's run and hand-over meet the RAM disk.
enum class ListingScope { package, whole_folder };

// The entries of the package folder `dir`, links not followed, sorted by path. False, with
// `unreadable` set to the path in the package of the first that cannot be read, when a folder or an
// entry cannot be read: the listing goes on past it, so the entries then hold everything else.
bool list_package(const std::string& dir, std::vector<ListedEntry>& entries, std::string& unreadable,
                  ListingScope listing = ListingScope::package);

// A mode's permission bits (setuid, setgid and sticky included) as four octal digits, as the manifest
// and every message write them.
std::string mode_text(mode_t mode);

// Whether a listed path may be part of a package: setup, below it, or flash.bin.
bool is_package_path(const std::string& path);

// Hashes a listed file of the package folder `dir` into its sha256; false when it cannot be read or
// is no longer the file that was listed.
[[nodiscard]] bool hash_entry(const std::string& dir, ListedEntry& entry);

// What a signed package says of itself, beside its entries.
struct PackageClaims {
  std::vector<std::string> products;  // none: for no product
  std::uint64_t release = 0;
  std::string signer;  // the fingerprint of the public key it was signed for; empty if not named
};

// What is signed: "signed package manifest sha256 <64 hex digits of the manifest's SHA-256>\n".
std::string signed_statement(const std::string& manifest);

// Why a manifest is refused: the line (the header is line 1) and what is wrong with it, for a tool
// to show (the camera's line names the manifest only).
struct ManifestFault {
  std::size_t line = 0;
  std::string what;
};

// The manifest of claims and listed (and hashed) entries, and back. Names are escaped, so that no name
// can pass for a line or a field. Reading refuses anything this installer does not read: another
// version, a line it does not know, a path outside setup/ and flash.bin, and a name given twice (the
// rule of both manifests), with the first line at fault in `fault`.
std::string manifest_text(const PackageClaims& claims, const std::vector<ListedEntry>& entries);
[[nodiscard]] bool parse_manifest(const std::string& text, PackageClaims& claims, std::vector<ListedEntry>& entries,
                                  ManifestFault* fault = nullptr);

// Whether `name` may name a product.
bool is_product_name(const std::string& name);

// A release number (or a size) as every part of this system reads one: decimal digits only, at most
// 20 of them, no sign, no spaces, and no more than 2^64 - 1. False, with `value` unchanged, otherwise.
bool parse_decimal(const std::string& text, std::uint64_t& value);

// The lowest release a camera takes, as a file on the camera holds it: one non-negative decimal
// number (a newline after it allowed). 0 when the file is missing; else the errno of a file that
// cannot be read, or -1 for one that does not hold exactly such a number.
[[nodiscard]] int read_release_floor(const std::string& path, std::uint64_t& floor);
// The floor a release file's text holds: one non-negative decimal number, a newline after it allowed.
[[nodiscard]] bool release_floor_of_text(std::string text, std::uint64_t& floor);

// What a camera holds a package to: signed with one of its keys, for its product (if it has one), of a
// release no lower than its floor (read from a file, or given outright).
struct SigningPolicy {
  std::vector<SigningKey> keys;
  std::string product;  // empty: packages for any product, or none
  enum class Floor { none, file, value } floor = Floor::none;
  std::string release_file;         // Floor::file
  std::uint64_t release_floor = 0;  // Floor::value
};

// What keeps a package from counting as signed, and the path in the package it is about.
enum class SignatureFault {
  unsigned_package,         // no manifest or no signature: the path of the one missing
  bad_signature,            // the signature does not verify under any of the keys
  bad_manifest,             // signed, but not a manifest this installer reads (or too large to read)
  unreadable,               // an entry that cannot be read
  not_in_manifest,          // an entry the manifest does not list
  missing,                  // a listed entry that is not there
  changed,                  // there, but not as listed: another kind, mode, size, target or content
  second_name,              // another name (a hard link) of a file listed under one name
  not_for_product,          // the manifest does not name the camera's product
  older_release,            // its release is below the camera's floor
  unreadable_release_file,  // the floor's file cannot be read: `error`, path the file's own
  bad_release_file,         // the floor's file holds no release number: path the file's own
};
struct SignatureDifference {
  SignatureFault fault;
  std::string path;
  std::uint64_t release = 0, floor = 0;  // older_release
  int error = 0;                         // unreadable_release_file
  ManifestFault manifest_fault = {};     // bad_manifest, when a line of it is at fault
};

// Checks the package folder `dir` against its signed manifest and the policy. Empty when the package
// is exactly as signed and the policy takes it; `claims` then holds what its manifest says (and, as
// far as it was read, otherwise). `first_only`: stops at the first difference. Memory stays small for
// a forged manifest of any size: it is read only up to MAX_MANIFEST_SIZE, and the package is listed
// only once the signature verifies.
[[nodiscard]] std::vector<SignatureDifference> check_signed_package(const std::string& dir, const SigningPolicy& policy,
                                                                    bool first_only, PackageClaims* claims = nullptr);

// What the manifest of the package folder `dir` claims, read as the check reads it but not checked
// against any key: for showing, never for deciding. False when there is no manifest it reads.
[[nodiscard]] bool read_claims(const std::string& dir, PackageClaims& claims);

// The raw key from the base64 text of an Ed25519 public key's PEM body; false when it is none, or not
// exactly the text base64 writes for it. And the text from the raw key.
[[nodiscard]] bool signing_key_from_base64(const std::string& text, SigningKey& key);
std::string signing_key_to_base64(const SigningKey& key);

// A key's short fingerprint: the first 16 hex digits of the SHA-256 of its PEM body's base64 text
// (`sed -n 2p KEY.pub | tr -d '\n' | sha256sum`, for a key as openssl writes it). The build's
// configure step names keys by it too.
std::string signing_key_fingerprint(const SigningKey& key);
