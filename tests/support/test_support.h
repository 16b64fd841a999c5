#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyfile/key_file.h"

namespace test {

// Names a parameterized case after its parameter's `name`.
struct CaseName {
  template <class Param>
  std::string operator()(const testing::TestParamInfo<Param>& info) const {
    return info.param.name;
  }
};

// The key and IV the build was made with, read from its key file at run time (never compiled in).
const PackageKey& build_key();
// A key file's key and IV, read once per path.
const PackageKey& key_from_file(const std::string& path);
// Another valid key, for wrong-key cases: the base's with its first byte's bits `flip` turned.
PackageKey other_key(const PackageKey& base = build_key(), unsigned char flip = 0x5a);

// Ciphertext of `plaintext` under `key`, made by the `openssl enc` command or by our own EVP calls.
enum class Encryptor { openssl_command, our_code };
const char* name_of(Encryptor encryptor);
inline void PrintTo(Encryptor encryptor, std::ostream* os) { *os << name_of(encryptor); }
std::string encrypt(const std::string& plaintext, const PackageKey& key, Encryptor encryptor);
// Whether `openssl enc -d` takes `ciphertext` under `key` (its padding valid).
bool openssl_decrypts(const std::string& ciphertext, const PackageKey& key);
// Ciphertext of `plaintext` under a key other than `base`, one that `openssl enc -d` under `base` refuses:
// under a wrong key a ciphertext decrypts by chance, with valid padding, about one time in 256, and
// whether it does depends on the build's key, so the other key is chosen until it does not.
std::string encrypt_under_another_key(const std::string& plaintext, Encryptor encryptor,
                                      const PackageKey& base = build_key());
// Raw CBC of whole blocks, no padding added (by `openssl enc -nopad`).
std::string encrypt_without_padding(const std::string& plaintext, const PackageKey& key);

// Bytes that differ from run to run but are the same for the same seed.
std::string pseudo_random_bytes(size_t length, unsigned seed);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content, int mode = 0644);
bool exists(const std::string& path);

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// What a piece of code printed on standard output and standard error (stdio flushed).
struct Output {
  std::string out;
  std::string err;
};
Output capture_output(const std::function<void()>& body);

// Runs a program (no shell), standard input on /dev/null, and waits; its exit status, or 128 + signal.
int run_program(const std::vector<std::string>& argv);

// The same, keeping what the program printed.
struct Ran {
  int status;
  std::string out;
  std::string err;
};
Ran run_capturing(const std::vector<std::string>& argv);

// Runs `body` in a child process and returns whether it passed: the child ends with the test
// failures it met. For code that changes process-wide state (namespaces, user, dumpable flag).
bool passes_in_child(const std::function<void()>& body);

}  // namespace test
