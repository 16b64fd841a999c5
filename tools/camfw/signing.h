#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "camera/signed_package.h"
#include "tools/camfw/problems.h"

// Signed packages on the workstation: a team's Ed25519 key pairs, the manifest that seal and sign
// sign (with a private key file, or through a command that signs elsewhere, in an HSM say), and the
// same check of a package against its signature and a camera's policy that the camera makes.

// Reads the Ed25519 public keys (PEM, one or more blocks) of every file into `keys`. 0, or -1 after a
// message on standard error.
int load_signing_public_keys(const char* command, const std::vector<std::string>& paths, std::vector<SigningKey>& keys);

// Whether `path` holds an Ed25519 private key. 0, or -1 after a message.
int check_signing_private_key(const char* command, const std::string& path);

// Writes a fresh key pair: the private key at `path` (PEM, mode 0600, never over an existing file) and
// its public half at `path`.pub. 0, or -1 after a message.
int write_signing_key_pair(const std::string& path);

// How long a signing command may take by default: an HSM that asks for a touch or a PIN pad waits on
// a person; a command that never ends must not hang a release script.
inline constexpr std::uint64_t DEFAULT_SIGN_TIMEOUT = 120;

// How a package is signed: with a private key file, or by a command (run through /bin/sh, the
// manifest on its standard input, the 64 bytes of the signature on its standard output) whose
// signature is checked against a public key before anything is written.
// The command's standard output is read up to what a signature needs and a few KiB of its standard
// error are kept (the rest is read and dropped); it is ended, with its process group, after
// `timeout_seconds`.
struct Signer {
  std::string private_key;
  std::string command;
  std::string public_key;  // with `command`
  std::uint64_t timeout_seconds = DEFAULT_SIGN_TIMEOUT;
};

// The signer and claims of seal's or sign's options; `signing` false when neither --sign-key nor
// --sign-command is given. 0, or -1 after a message (options that do not go together, a key that is
// none, a product or release that cannot be signed).
int signing_from_options(const char* command, const std::string& sign_key, const std::string& sign_command,
                         const std::vector<std::string>& signing_keys, const std::vector<std::string>& products,
                         const std::string& release, bool& signing, Signer& signer, PackageClaims& claims);

// Whether files of the package folder `dir` have the setuid or setgid bit: each is named, and -1.
int refuse_setuid(const char* command, const std::string& dir);

// Lists, hashes and signs the sealed package in `dir` with its claims: writes its manifest and
// signature into `dir`. 0, or -1 after a message (nothing written).
int sign_package(const char* command, const std::string& dir, const Signer& signer, PackageClaims& claims);

// A camera's policy from the command line: the public keys of the files, the product and the release
// floor (empty: none). 0, or -1 after a message.
int policy_from_options(const char* command, const std::vector<std::string>& signing_keys, const std::string& product,
                        const std::string& release_floor, SigningPolicy& policy);

// Each way the package `dir` differs from what its signature covers, or is not taken by the policy;
// none when it is as signed and taken. `claims`: what its manifest says, as far as it was read.
std::vector<Problem> signature_problems(const std::string& dir, const SigningPolicy& policy, PackageClaims& claims);

// The keys' names for messages: "K" or "K1 and K2".
std::string shown_keys(const std::vector<std::string>& paths);

// What a signed package claims, for a verdict: "for products A, B; release N; key FINGERPRINT".
std::string claims_text(const PackageClaims& claims);

// The same for --json: {"products": [...], "release": N, "key": "FINGERPRINT"}.
nlohmann::json claims_json(const PackageClaims& claims);

// A release number given as the option `option`: digits only, at most 2^64 - 1. Empty when it is one
// (then in `release`), else the message that says why not.
std::string parse_release(const char* option, const std::string& text, std::uint64_t& release);
