/*
 * Gathers the tests' shared tools: keys loaded once per file and varied by one byte, encryption by
 * the openssl command or OpenSSL's EVP calls, file reading and writing, temporary folders, and
 * child processes whose output can be captured. Command encryption, openssl_decrypts and
 * run_capturing exchange data through files in a TempDir and run their programs through run_to's
 * fork and execvp. The forking helpers flush standard output and error first, so buffered text is
 * not written twice by parent and child.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

namespace test {

const PackageKey& key_from_file(const std::string& path) {
  // Cached by path for the whole run, so the returned reference stays valid; a failed read throws
  // and caches nothing.
  static std::map<std::string, PackageKey> keys;
  auto known = keys.find(path);
  if (known != keys.end()) return known->second;
  PackageKey loaded;
  std::string error;
  if (!read_key_file(path, loaded, error)) throw std::runtime_error(error);
  return keys.emplace(path, loaded).first->second;
}

const PackageKey& build_key() { return key_from_file(TEST_KEY_FILE); }

PackageKey other_key(const PackageKey& base, unsigned char flip) {
  PackageKey key = base;
  // Only the first byte changes, so only its two hex digits are rewritten: 0x3c with flip 0x01
  // becomes 0x3d, written "3d".
  key.key[0] ^= flip;
  static const char* HEX = "0123456789abcdef";
  key.key_hex[0] = HEX[key.key[0] >> 4];
  key.key_hex[1] = HEX[key.key[0] & 15];
  return key;
}

const char* name_of(Encryptor encryptor) {
  return encryptor == Encryptor::openssl_command ? "openssl_enc" : "our_code";
}

namespace {

std::string encrypt_with_command(const std::string& plaintext, const PackageKey& key, bool padding = true) {
  TempDir dir;
  write_file(dir / "plain", plaintext);
  std::vector<std::string> command = {"openssl", "enc", "-aes-256-cbc", "-K", key.key_hex, "-iv", key.iv_hex,
                                      "-in", dir / "plain", "-out", dir / "sealed"};
  // With -nopad the command adds no padding, so a plaintext that is not a multiple of 16 bytes
  // makes it fail, which throws below.
  if (!padding) command.push_back("-nopad");
  int status = run_program(command);
  if (status != 0) throw std::runtime_error("openssl enc failed with status " + std::to_string(status));
  return read_file(dir / "sealed");
}

std::string encrypt_with_evp(const std::string& plaintext, const PackageKey& key) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                         EVP_CIPHER_CTX_free);
  // Room for one extra block, since CBC padding adds 1 to 16 bytes: 20 bytes of plaintext become
  // 32.
  std::string out(plaintext.size() + 16, '\0');
  int written = 0, last = 0;
  auto* data = reinterpret_cast<unsigned char*>(out.data());
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.key.data(), key.iv.data()) != 1 ||
      EVP_EncryptUpdate(context.get(), data, &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), data + written, &last) != 1) {
    throw std::runtime_error("EVP encryption failed");
  }
  // Trimmed to what the update and final steps wrote together.
  out.resize(written + last);
  return out;
}

}  // namespace

std::string encrypt(const std::string& plaintext, const PackageKey& key, Encryptor encryptor) {
  return encryptor == Encryptor::openssl_command ? encrypt_with_command(plaintext, key)
                                                 : encrypt_with_evp(plaintext, key);
}

bool openssl_decrypts(const std::string& ciphertext, const PackageKey& key) {
  TempDir dir;
  write_file(dir / "sealed", ciphertext);
  return run_program({"openssl", "enc", "-d", "-aes-256-cbc", "-K", key.key_hex, "-iv", key.iv_hex, "-in",
                      dir / "sealed", "-out", dir / "plain"}) == 0;
}

std::string encrypt_under_another_key(const std::string& plaintext, Encryptor encryptor, const PackageKey& base) {
  // A wrong key can still give valid padding by chance, so each of up to 64 variations is checked
  // against the base key and the first that fails to decrypt is kept.
  for (unsigned flip = 0x5a; flip < 0x5a + 64; ++flip) {
    std::string ciphertext = encrypt(plaintext, other_key(base, static_cast<unsigned char>(flip)), encryptor);
    if (!openssl_decrypts(ciphertext, base)) return ciphertext;
  }
  throw std::runtime_error("every other key tried decrypts under the base key");
}

std::string encrypt_without_padding(const std::string& plaintext, const PackageKey& key) {
  return encrypt_with_command(plaintext, key, false);
}

std::string pseudo_random_bytes(size_t length, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(length, '\0');
  // Each byte keeps only the low eight bits of a 32-bit draw; the same seed always gives the same
  // bytes.
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

void write_file(const std::string& path, const std::string& content, int mode) {
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("cannot write " + path);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  // The mode is set after the stream closes, so a read-only mode cannot block the write itself; a
  // chmod failure is ignored.
  chmod(path.c_str(), mode);
}

bool exists(const std::string& path) {
  struct stat status;
  // lstat, so a dangling symlink still counts as existing.
  return lstat(path.c_str(), &status) == 0;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "installer-test.XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why the pattern's own buffer is passed.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code error;
  std::filesystem::remove_all(path_, error);
  // A tree deeper than a path may be long is more than remove_all can take; rm takes it step by step.
  if (error) run_program({"rm", "-rf", "--", path_});
}

Output capture_output(const std::function<void()>& body) {
  // Flushed before capture so earlier output is not caught, and after the body so its buffered
  // output is.
  fflush(stdout);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  body();
  fflush(stdout);
  fflush(stderr);
  Output output;
  output.err = testing::internal::GetCapturedStderr();
  output.out = testing::internal::GetCapturedStdout();
  return output;
}

namespace {

// Runs argv with standard output and error sent to the given files (when not empty).
int run_to(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int null = open("/dev/null", O_RDONLY);
    // Standard input comes from /dev/null, so the child never waits on the terminal.
    if (null >= 0) dup2(null, 0);
    for (auto [path, fd] : {std::pair{out, 1}, std::pair{err, 2}}) {
      if (path.empty()) continue;
      int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (file >= 0) dup2(file, fd);
    }
    execvp(args[0], args.data());
    // Reached only if execvp fails; 127 follows the shell's status for a command that could not be
    // run.
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) < 0) return -1;
  // A child killed by a signal reports 128 plus the signal number, so SIGKILL gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int run_program(const std::vector<std::string>& argv) { return run_to(argv, "", ""); }

Ran run_capturing(const std::vector<std::string>& argv) {
  TempDir dir;
  Ran ran;
  ran.status = run_to(argv, dir / "out", dir / "err");
  ran.out = read_file(dir / "out");
  ran.err = read_file(dir / "err");
  return ran;
}

bool passes_in_child(const std::function<void()>& body) {
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    // The child must end here whatever happens, or it would go on to run the rest of the tests.
    try {
      body();
    } catch (const std::exception& error) {
      ADD_FAILURE() << "exception: " << error.what();
    } catch (...) {
      ADD_FAILURE() << "unknown exception";
    }
    fflush(stdout);
    // _exit skips the exit handlers and static destructors the child shares with the test runner,
    // and the status carries whether the body added any failure.
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  // Passes only on a normal exit with status 0; a crash, a signal or a failed fork counts as
  // failing.
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace test
