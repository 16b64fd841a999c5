// A small fixture for camfw's tests by command: a plain package, seal, and camfw run as its users run it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace camfw_test {

inline const std::string CAMFW = CAMFW_PATH;
inline const std::string FIXTURES = TEST_FIXTURES_DIR;
inline const std::string TRAILER_HEX = "0011223344556677";

inline bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// A copy of a fixture's key that only its owner can read, as a team keeps its keys (camfw warns of
// keys that others can read, and a clone's fixtures are readable by all).
inline std::string private_copy(const std::string& key_file, const std::string& name) {
  static test::TempDir keys;
  test::write_file(keys / name, test::read_file(key_file), 0600);
  return keys / name;
}

class CamfwCommand : public testing::Test {
 protected:
  std::string at(const std::string& relative) const { return dir_ / relative; }

  void put(const std::string& path, const std::string& content, int mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    test::write_file(path, content, mode);
  }

  // A plain package: two programs, a folder, a link and a flash image.
  std::string make_plain(const std::string& name = "plain") {
    std::string root = at(name);
    put(root + "/setup/check", "#!/bin/sh\necho check ran\n", 0755);
    put(root + "/setup/patch", "#!/bin/sh\necho patch ran\n", 0755);
    put(root + "/setup/lib/functions.sh", "helpers\n");
    put(root + "/setup/release-list", "plain release list\n");
    std::filesystem::create_symlink("lib/functions.sh", root + "/setup/tool");
    put(root + "/flash.bin", test::pseudo_random_bytes(100000, 3));
    return root;
  }

  test::Ran camfw(std::vector<std::string> args) {
    args.insert(args.begin(), CAMFW);
    return test::run_capturing(args);
  }

  // camfw with standard input and standard error taken from the shell line `redirections`.
  test::Ran camfw_shell(const std::string& redirections, std::vector<std::string> args) {
    args.insert(args.begin(), {"sh", "-c", "exec \"$@\" " + redirections, "sh", CAMFW});
    return test::run_capturing(args);
  }

  test::TempDir dir_;
};

}  // namespace camfw_test
