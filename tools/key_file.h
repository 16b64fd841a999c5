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
};

// Reads `path` into `out`. On a fault returns false and sets `error` to a message naming the file
// and the fault, never its content.
bool read_key_file(const std::string& path, PackageKey& out, std::string& error);
