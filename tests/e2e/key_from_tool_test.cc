// The workstation installer that camfw try runs takes the package key (and the signing key it
// checks) from the tool that starts it: a descriptor holding a key file's text, INSTALLER_KEY_FD, and
// INSTALLER_SIGNING_KEY. Every other installer, the camera's above all, ignores both.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e_settings.h"
#include "tests/support/test_support.h"

using e2e::setting;
using test::read_file;
using test::write_file;

namespace fs = std::filesystem;

namespace {

const std::string FIXTURES = TEST_FIXTURES_DIR;
// The test signing key's PEM body, as the tool hands it over.
const std::string TEST_SIGNING_KEY = "MCowBQYDK2VwAyEAcvlZQ2m+86ompaMUZfUOjHxEcH2uQNv1XRrvuu0C9io=";

class KeyFromTool : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the simulated camera needs root";
    ASSERT_FALSE(e2e::key_file().empty()) << "neither KEY_FILE nor a KEY_STAMP naming one is set";
  }

  // A package sealed with `key`: check and patch that say they ran, a file and the flash image.
  void make_package(const PackageKey& key) {
    auto put = [&](const std::string& relative, const std::string& content, int mode = 0644) {
      fs::create_directories(fs::path(package_ + "/" + relative).parent_path());
      write_file(package_ + "/" + relative, content, mode);
    };
    put("setup/check", test::encrypt("#!/bin/sh\necho check ran\n", key, test::Encryptor::openssl_command), 0755);
    put("setup/patch", test::encrypt("#!/bin/sh\necho patch ran\n", key, test::Encryptor::openssl_command), 0755);
    put("setup/lib/data", test::encrypt("data\n", key, test::Encryptor::our_code));
    put("flash.bin", test::encrypt(std::string(5000, 'f'), key, test::Encryptor::our_code) + "TRAILER!");
  }

  // Runs `installer` in the camera with the tool's key input: the key file's text in a descriptor,
  // and a signing key, both as camfw try gives them.
  test::Ran run(const std::string& installer, const PackageKey* handed, bool signing) {
    std::string results = dir_ / "results";
    fs::remove_all(results);
    int descriptor = -1;
    if (handed != nullptr) {
      descriptor = memfd_create("key", 0);
      std::string line = handed->key_hex + " " + handed->iv_hex + "\n";
      EXPECT_EQ(write(descriptor, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      setenv("INSTALLER_KEY_FD", std::to_string(descriptor).c_str(), 1);
    }
    if (signing) setenv("INSTALLER_SIGNING_KEY", TEST_SIGNING_KEY.c_str(), 1);
    std::vector<std::string> command = {setting("SIMCAM"), "--quiet", "--results", results};
    for (const std::string& option : e2e::camera_options()) command.push_back(option);
    command.insert(command.end(), {installer, package_});
    e2e::run_cameras(command);
    unsetenv("INSTALLER_KEY_FD");
    unsetenv("INSTALLER_SIGNING_KEY");
    if (descriptor >= 0) close(descriptor);
    return {std::stoi(read_file(results + "/status")), read_file(results + "/stdout"), read_file(results + "/stderr")};
  }

  test::TempDir dir_;
  std::string package_ = dir_ / "package";
};

// The installer under test (the camera's, in the device suites) takes its key from its own tables:
// another key and a signing key handed to it change nothing.
TEST_F(KeyFromTool, AnInstallerWithAKeyOfItsOwnIgnoresTheToolsKey) {
  make_package(e2e::package_key());
  PackageKey other = test::other_key(e2e::package_key());
  test::Ran ran = run(setting("INSTALLER"), &other, true);
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(ran.out, "check ran\npatch ran\n");
}

// The workstation installer that the tool runs decrypts with the key it is handed, and with none
// handed it decrypts nothing.
TEST_F(KeyFromTool, TheToolsInstallerTakesTheKeyItIsHanded) {
  if (setting("TRY_INSTALLER").empty()) GTEST_SKIP() << "no workstation installer for tools in this suite";
  PackageKey team = test::other_key(e2e::package_key());
  make_package(team);
  test::Ran ran = run(setting("TRY_INSTALLER"), &team, false);
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(ran.out, "check ran\npatch ran\n");

  // The camera works on a copy: the package is as it was.
  ran = run(setting("TRY_INSTALLER"), nullptr, false);
  EXPECT_EQ(ran.status, 255) << "no key: the key material cannot be built";
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(read_file(package_ + "/setup/lib/data") == test::encrypt("data\n", team, test::Encryptor::our_code));

  // Nothing the hand-over runs can read the key: no process of the camera holds its descriptor then.
  std::string probe =
      "#!/bin/sh\nfor fd in /proc/[0-9]*/fd/*; do readlink \"$fd\"; done 2>/dev/null | grep -c 'memfd:key' || true\n";
  write_file(package_ + "/setup/check", test::encrypt(probe, team, test::Encryptor::openssl_command), 0755);
  ran = run(setting("TRY_INSTALLER"), &team, false);
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(ran.out, "0\npatch ran\n") << "a process of the camera held the key's descriptor at the hand-over";

  // Handed a signing key, it checks signatures: this package is not signed.
  ran = run(setting("TRY_INSTALLER"), &team, true);
  EXPECT_EQ(ran.status, 255);
  EXPECT_EQ(ran.out, "Unsigned package /mnt/ramdisk/package.manifest\n");
}

}  // namespace
