// The helpers of camfw's tests by command that are more than a line.
#include "tests/camfw/camfw_test_support.h"

namespace camfw_tests {

std::string recorded_camera(const std::string& record) {
  return " on cameras without /usr/bin/sealcheck (trailer 0011223344556677), as " + record + " records";
}

// Everything below a folder: each entry's type, mode and content (or link target).
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> entries;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    std::string relative = item.path().lexically_relative(root).string();
    struct stat status;
    lstat(item.path().c_str(), &status);
    std::string what = std::to_string(status.st_mode) + ":";
    if (S_ISLNK(status.st_mode)) {
      what += fs::read_symlink(item.path()).string();
    } else if (S_ISREG(status.st_mode) && status.st_size < 16 * 1024 * 1024) {
      what += read_file(item.path());
    } else if (S_ISREG(status.st_mode)) {
      what += std::to_string(status.st_size) + " bytes";  // sparse giants: their size says enough
    }
    entries[relative] = what;
  }
  return entries;
}

std::string openssl_decrypt(const std::string& ciphertext, const PackageKey& key) {
  test::TempDir dir;
  write_file(dir / "sealed", ciphertext);
  int status = test::run_program({"openssl", "enc", "-d", "-aes-256-cbc", "-K", key.key_hex, "-iv", key.iv_hex, "-in",
                                  dir / "sealed", "-out", dir / "plain"});
  return status == 0 ? read_file(dir / "plain") : "(openssl enc -d failed)";
}

// A key file, not the build's, under which none of `files` of the sealed package decrypts, as openssl
// judges (a flash image less its trailer of `trailer_bytes`): under a wrong key a file decrypts by
// chance, with valid padding, about one time in 256, and which one depends on the build's key.
std::string key_file_none_decrypts(const std::string& sealed, const std::vector<std::string>& files,
                                   std::size_t trailer_bytes) {
  PackageKey key = test::key_from_file(OTHER_KEY_FILE);
  static test::TempDir keys;
  for (char digit : std::string("0123456789abcdef")) {
    key.key_hex.back() = digit;
    if (key.key_hex == test::build_key().key_hex) continue;
    bool any = false;
    for (const std::string& file : files) {
      std::string ciphertext = read_file(sealed + "/" + file);
      if (file == "flash.bin") ciphertext.resize(ciphertext.size() - trailer_bytes);
      any = any || test::openssl_decrypts(ciphertext, key);
    }
    if (any) continue;
    std::string path = keys / ("none-decrypts-" + std::string(1, digit) + ".key");
    write_file(path, key.key_hex + " " + key.iv_hex + "\n", 0600);
    return path;
  }
  ADD_FAILURE() << "every key tried decrypts a file of " << sealed;
  return OTHER_KEY_FILE;
}

}  // namespace camfw_tests
