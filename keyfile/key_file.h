#pragma once

#include <array>
#include <string>

// A package key and IV read from a key file of either form the build takes: one line
// "<64 hex digits> <32 hex digits>", or the key=/iv = lines of `openssl enc -P`.
struct PackageKey {
  std::array<unsigned char, 32> key{};
  std::array<unsigned char, 16> iv{};
  std::string key_hex;  // lower case
  std::string iv_hex;
  unsigned file_mode = 0;  // the permission bits of the file it was read from, as opened
};

// Reads a key file's text, given by other means than a file (a stream), into `out`; `shown` names
// where it came from in the message on a fault.
bool read_key_text(const std::string& text, const std::string& shown, PackageKey& out, std::string& error);

// Reads `path` into `out`. On a fault returns false and sets `error` to a message naming the file
// and the fault, never its content.
bool read_key_file(const std::string& path, PackageKey& out, std::string& error);

// A warning for a key file that its group or others can read, naming the file and its mode and how to
// keep it private, as ssh and gpg warn; "" when only its owner can read it. The key is used either way.
std::string key_file_exposure(const std::string& path, const PackageKey& key);
