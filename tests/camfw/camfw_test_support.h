// What camfw's tests by command share: camfw run as its users run it, on packages in temporary folders.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/hostile_layouts.h"
#include "tests/support/test_support.h"
#include "tests/support/unlistable_folder.h"
#include "tests/camfw/camfw_fixture.h"

namespace fs = std::filesystem;
using test::Encryptor;
using test::read_file;
using test::write_file;

namespace camfw_tests {

using camfw_test::CAMFW;
using camfw_test::contains;
using camfw_test::private_copy;
using camfw_test::TRAILER_HEX;

// The build's own workstation installer, which carries the build's key (not the one try runs by default).
inline const std::string BUILD_INSTALLER = (fs::path(CAMFW_PATH).parent_path() / "installer").string();

inline const std::string KEY_FILE = private_copy(TEST_KEY_FILE, "build.key");
// A key file of the fixtures that is not the build's, wherever the build's key file lives.
inline const std::string OTHER_KEY_FILE = [] {
  std::string fixtures = TEST_FIXTURES_DIR;
  const PackageKey& build = test::build_key();
  const PackageKey& candidate = test::key_from_file(fixtures + "/test-openssl-p.key");
  return private_copy(candidate.key == build.key ? fixtures + "/test.key" : fixtures + "/test-openssl-p.key",
                      "other.key");
}();
// How verify's verdict ends for a package sealed with TRAILER_HEX, judged as the record in `record` says.
std::string recorded_camera(const std::string& record);
inline const std::string TRAILER("\x00\x11\x22\x33\x44\x55\x66\x77", 8);

// Everything below a folder: each entry's type, mode and content (or link target).
std::map<std::string, std::string> snapshot(const std::string& root);

std::string openssl_decrypt(const std::string& ciphertext, const PackageKey& key);

// A key file, not the build's, under which none of `files` of the sealed package decrypts, as openssl
// judges (a flash image less its trailer of `trailer_bytes`): under a wrong key a file decrypts by
// chance, with valid padding, about one time in 256, and which one depends on the build's key.
std::string key_file_none_decrypts(const std::string& sealed, const std::vector<std::string>& files,
                                   std::size_t trailer_bytes);

inline const std::map<std::string, std::string> SEALED_CONTENT = {
    {"setup/check", "#!/bin/sh\necho check ran\n"},
    {"setup/patch", "#!/bin/sh\necho patch ran\n"},
    {"setup/lib/functions.sh", "helpers\n"},
    {"setup/lib/deep/data", std::string(70000, 'd')},
    {"setup/sub/manifest.mf", "a manifest below the top\n"},
    {"setup/empty", ""},
};
inline const std::map<std::string, std::string> PLAIN_CONTENT = {
    {"setup/install", "plain install\n"},
    {"setup/release-list", "plain release list\n"},
    {"setup/sign.sf", "plain signature\n"},
    {"setup/manifest.mf", "plain manifest\n"},
};
inline const std::string FLASH = test::pseudo_random_bytes(1536 * 1024 + 5, 9);

class Camfw : public testing::Test {
 protected:
  std::string at(const std::string& relative) const { return dir_ / relative; }

  void put(const std::string& path, const std::string& content, int mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    write_file(path, content, mode);
  }

  // A plain package: what a firmware team hands to seal.
  std::string make_plain(const std::string& name = "plain") {
    std::string root = at(name);
    for (const auto& [relative, content] : SEALED_CONTENT) {
      put(root + "/" + relative, content, relative == "setup/check" || relative == "setup/patch" ? 0750 : 0644);
    }
    for (const auto& [relative, content] : PLAIN_CONTENT) put(root + "/" + relative, content);
    fs::permissions(root + "/setup/lib/deep", fs::perms(0750));
    fs::create_symlink("lib/functions.sh", root + "/setup/tool");
    fs::create_symlink("lib", root + "/setup/libraries");
    put(root + "/flash.bin", FLASH);
    return root;
  }

  // A sealed package made by the `openssl enc` command, not by camfw.
  std::string make_sealed_by_openssl(const std::string& name, bool trailer = true) {
    std::string root = at(name);
    for (const auto& [relative, content] : SEALED_CONTENT) {
      put(root + "/" + relative, test::encrypt(content, test::build_key(), Encryptor::openssl_command), 0755);
    }
    for (const auto& [relative, content] : PLAIN_CONTENT) put(root + "/" + relative, content);
    put(root + "/flash.bin",
        test::encrypt(FLASH, test::build_key(), Encryptor::openssl_command) + (trailer ? TRAILER : ""));
    return root;
  }

  test::Ran camfw(std::vector<std::string> args) {
    args.insert(args.begin(), CAMFW);
    return test::run_capturing(args);
  }

  // camfw with the file `input` on its standard input.
  test::Ran camfw_reading(const std::string& input, std::vector<std::string> args) {
    args.insert(args.begin(), {"sh", "-c", "exec \"$@\" < \"$0\"", input, CAMFW});
    return test::run_capturing(args);
  }

  // camfw run from the folder `cwd`, for relative paths.
  test::Ran camfw_in(const std::string& cwd, std::vector<std::string> args) {
    args.insert(args.begin(), {"sh", "-c", "cd \"$0\" && exec \"$@\"", cwd, CAMFW});
    return test::run_capturing(args);
  }

  std::string seal(const std::string& plain, const std::string& out, bool trailer = true) {
    std::vector<std::string> args = {"seal", "--key-file", KEY_FILE};
    if (trailer) args.insert(args.end(), {"--trailer", TRAILER_HEX});
    if (!trailer) args.push_back("--sealcheck");
    args.insert(args.end(), {plain, out});
    test::Ran ran = camfw(args);
    EXPECT_EQ(ran.status, 0) << ran.err;
    return out;
  }

  test::TempDir dir_;
};
}  // namespace camfw_tests
