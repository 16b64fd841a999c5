// An installer built with a signing key (the test's public key, tests/fixtures/test-signing.pub), run
// whole in the simulated camera on packages signed by the `openssl pkeyutl` command with a manifest
// this test writes out itself. A package that is not exactly as signed is refused before anything is
// decrypted: one line naming the file, status 255, no hand-over, every byte as it was.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_settings.h"
#include "tests/support/test_support.h"

using e2e::package_key;
using e2e::setting;
using test::read_file;
using test::write_file;

namespace fs = std::filesystem;

namespace {

const std::string FIXTURES = TEST_FIXTURES_DIR;
const std::string TEAM_KEY = FIXTURES + "/test-signing.pem";
const std::string OTHER_KEY = FIXTURES + "/other-signing.pem";

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char DIGITS[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < length; ++i) hex += {DIGITS[digest[i] >> 4], DIGITS[digest[i] & 15]};
  return hex;
}

// Every regular file below `root`, by its path there, with its bytes.
std::map<std::string, std::string> files_below(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.is_regular_file() && !item.is_symlink()) {
      files[fs::relative(item.path(), root).string()] = read_file(item.path());
    }
  }
  return files;
}

class SignedPackage : public testing::Test {
 public:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the simulated camera needs root";
    installer_ = setting("SIGNED_INSTALLER");
    ASSERT_FALSE(installer_.empty()) << "SIGNED_INSTALLER is not set";
    ASSERT_FALSE(e2e::key_file().empty()) << "neither KEY_FILE nor a KEY_STAMP naming one is set";
    put("setup/check", seal("#!/bin/sh\necho check ran\n"), 0755);
    put("setup/patch", seal("#!/bin/sh\necho patch ran\n"), 0755);
    put("setup/install", "plain install\n");
    put("setup/lib/a", seal("the same helper\n"));
    put("setup/lib/b", seal("the same helper\n"));
    put("flash.bin", seal(test::pseudo_random_bytes(300000, 5)) + "TRAILER!");
  }

  std::string seal(const std::string& plaintext) {
    return test::encrypt(plaintext, package_key(), test::Encryptor::openssl_command);
  }
  std::string at(const std::string& relative) const { return package_ + "/" + relative; }
  void put(const std::string& relative, const std::string& content, int mode = 0644) {
    fs::create_directories(fs::path(at(relative)).parent_path());
    write_file(at(relative), content, mode);
  }
  std::string file_line(const std::string& relative) {
    std::string bytes = read_file(at(relative));
    return "file " + std::to_string(bytes.size()) + " " + sha256_hex(bytes) + " " + relative + "\n";
  }

  // The package's manifest, written out entry by entry in the order of the paths, and its signature
  // made by the openssl command with `key`.
  void sign(const std::string& key = TEAM_KEY) {
    std::string manifest = "signed package manifest 1\n" + file_line("flash.bin") + "folder setup\n" +
                           file_line("setup/check") + file_line("setup/install") + "folder setup/lib\n" +
                           file_line("setup/lib/a") + file_line("setup/lib/b") + file_line("setup/patch");
    write_file(at("package.manifest"), manifest);
    ASSERT_EQ(test::run_program({"openssl", "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", at("package.manifest"),
                                 "-out", at("package.manifest.sig")}),
              0);
  }

 protected:
  struct Outcome {
    int status = -1;
    std::string out, err, ramdisk;
  };
  Outcome run_camera() {
    std::string results = dir_ / "results", kept = dir_ / "ramdisk";
    std::vector<std::string> command = {setting("SIMCAM"), "--quiet", "--results", results, "--keep", kept};
    if (!setting("EMULATOR").empty()) command.insert(command.end(), {"--emulator", setting("EMULATOR")});
    command.insert(command.end(), {installer_, package_});
    test::run_program(command);
    Outcome run;
    run.status = std::stoi(read_file(results + "/status"));
    run.out = read_file(results + "/stdout");
    run.err = read_file(results + "/stderr");
    run.ramdisk = kept;
    return run;
  }

  test::TempDir dir_;
  std::string package_ = dir_ / "package";
  std::string installer_;
};

TEST_F(SignedPackage, ASignedPackageInstalls) {
  sign();
  Outcome run = run_camera();
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "check ran\npatch ran\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(run.ramdisk + "/setup/lib/a"), "the same helper\n");
}

// What is done to a signed package (or instead of signing it), and the one line the camera says.
struct Forgery {
  const char* name;
  std::function<void(SignedPackage&)> make;
  const char* line;
};
void PrintTo(const Forgery& c, std::ostream* os) { *os << c.name; }

class Forged : public SignedPackage, public testing::WithParamInterface<Forgery> {};

void flip_byte(const std::string& path, std::size_t from_end) {
  std::string bytes = read_file(path);
  bytes[bytes.size() - from_end] ^= 0x01;
  write_file(path, bytes);
}

const Forgery FORGERIES[] = {
    {"unsigned", [](SignedPackage&) {}, "Unsigned package /mnt/ramdisk/package.manifest"},
    {"signature_missing",
     [](SignedPackage& p) {
       p.sign();
       fs::remove(p.at("package.manifest.sig"));
     },
     "Unsigned package /mnt/ramdisk/package.manifest.sig"},
    {"signed_with_another_key", [](SignedPackage& p) { p.sign(OTHER_KEY); },
     "Bad signature /mnt/ramdisk/package.manifest.sig"},
    {"manifest_edited_after_signing",
     [](SignedPackage& p) {
       p.sign();
       std::string manifest = read_file(p.at("package.manifest"));
       write_file(p.at("package.manifest"), manifest + "folder setup/extra\n");
     },
     "Bad signature /mnt/ramdisk/package.manifest.sig"},
    {"signature_truncated",
     [](SignedPackage& p) {
       p.sign();
       std::string signature = read_file(p.at("package.manifest.sig"));
       write_file(p.at("package.manifest.sig"), signature.substr(0, 63));
     },
     "Bad signature /mnt/ramdisk/package.manifest.sig"},
    // A flipped bit in the middle of a setup file still decrypts, to something else.
    {"setup_file_byte_changed",
     [](SignedPackage& p) {
       p.sign();
       flip_byte(p.at("setup/check"), 20);
     },
     "Changed since signing /mnt/ramdisk/setup/check"},
    {"flash_image_byte_changed",
     [](SignedPackage& p) {
       p.sign();
       flip_byte(p.at("flash.bin"), 5000);
     },
     "Changed since signing /mnt/ramdisk/flash.bin"},
    {"flash_trailer_changed",
     [](SignedPackage& p) {
       p.sign();
       flip_byte(p.at("flash.bin"), 1);
     },
     "Changed since signing /mnt/ramdisk/flash.bin"},
    {"plain_file_changed",
     [](SignedPackage& p) {
       p.sign();
       write_file(p.at("setup/install"), "plain instal!\n");
     },
     "Changed since signing /mnt/ramdisk/setup/install"},
    {"file_added",
     [](SignedPackage& p) {
       p.sign();
       p.put("setup/lib/c", read_file(p.at("setup/lib/a")));
     },
     "Not in the signed manifest /mnt/ramdisk/setup/lib/c"},
    {"file_removed",
     [](SignedPackage& p) {
       p.sign();
       fs::remove(p.at("setup/lib/b"));
     },
     "Missing from the signed package /mnt/ramdisk/setup/lib/b"},
    {"file_renamed",
     [](SignedPackage& p) {
       p.sign();
       fs::rename(p.at("setup/lib/b"), p.at("setup/lib/d"));
     },
     "Missing from the signed package /mnt/ramdisk/setup/lib/b"},
    {"file_swapped_with_another_signed_package",
     [](SignedPackage& p) {
       p.sign();
       // The same file of another package signed with the same key: a file of the same length.
       p.put("setup/lib/a", test::encrypt("other helper!!!\n", e2e::package_key(), test::Encryptor::our_code));
     },
     "Changed since signing /mnt/ramdisk/setup/lib/a"},
    {"listed_file_replaced_by_a_link",
     [](SignedPackage& p) {
       p.sign();
       fs::remove(p.at("setup/patch"));
       fs::create_symlink("check", p.at("setup/patch"));
     },
     "Changed since signing /mnt/ramdisk/setup/patch"},
    {"two_listed_names_for_one_file",
     [](SignedPackage& p) {
       p.sign();
       fs::remove(p.at("setup/lib/b"));
       fs::create_hard_link(p.at("setup/lib/a"), p.at("setup/lib/b"));
     },
     "Second name of a signed file /mnt/ramdisk/setup/lib/b"},
    {"folder_where_a_file_is_listed",
     [](SignedPackage& p) {
       p.sign();
       fs::remove(p.at("setup/lib/b"));
       fs::create_directory(p.at("setup/lib/b"));
     },
     "Changed since signing /mnt/ramdisk/setup/lib/b"},
};

TEST_P(Forged, IsRefusedBeforeAnythingIsDecrypted) {
  GetParam().make(*this);
  auto before = files_below(package_);

  Outcome run = run_camera();

  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, std::string(GetParam().line) + "\n") << "one line, naming the file; nothing else";
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(files_below(run.ramdisk), before) << "a file was changed";
}

INSTANTIATE_TEST_SUITE_P(Cases, Forged, testing::ValuesIn(FORGERIES), test::CaseName());

}  // namespace
