// The installer built for tests with the test signing keys (tests/fixtures/test-signing-keys.pub: an
// old and a new key), the product test-camera and its release floor in /mnt/outside/release-floor, run
// whole in the simulated camera on packages signed by the `openssl pkeyutl` command with a manifest
// this test writes out itself (the signature over the line that names the manifest's SHA-256). A package that is not
// exactly as signed, or not one this camera takes, is refused before the camera is quieted: one line naming the reason,
// status 255, every service running, every program alive, the package file in place, the RAM disk as mounted, every
// byte as it was.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>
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

using e2e::setting;
using test::read_file;
using test::write_file;

namespace fs = std::filesystem;

namespace {

const std::string FIXTURES = TEST_FIXTURES_DIR;
const std::string OLD_KEY = FIXTURES + "/test-signing.pem";
const std::string NEW_KEY = FIXTURES + "/new-signing.pem";
const std::string UNKNOWN_KEY = FIXTURES + "/other-signing.pem";
constexpr long REMOUNTED_KIB = 2 * 1024 * 1024;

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

// The key the signing installer carries: the test key, named by the stamp its build wrote.
const PackageKey& signed_installer_key() {
  std::string stamp = read_file(setting("SIGNED_KEY_STAMP"));
  return test::key_from_file(stamp.substr(0, stamp.find('\n')));
}

class SignedPackage : public testing::Test {
 public:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the simulated camera needs root";
    installer_ = setting("SIGNED_INSTALLER");
    ASSERT_FALSE(installer_.empty()) << "SIGNED_INSTALLER is not set";
    ASSERT_FALSE(setting("SIGNED_KEY_STAMP").empty()) << "SIGNED_KEY_STAMP is not set";
    put("setup/check", seal("#!/bin/sh\necho check ran\n"), 0755);
    put("setup/patch", seal("#!/bin/sh\necho patch ran\n"), 0755);
    put("setup/install", "plain install\n");
    put("setup/lib/a", seal("the same helper\n"));
    put("setup/lib/b", seal("the same helper\n"));
    put("flash.bin", seal(test::pseudo_random_bytes(300000, 5)) + "TRAILER!");
    fs::permissions(at("setup"), fs::perms(0755));
    fs::permissions(at("setup/lib"), fs::perms(0755));
    // What the camera's upgrade machinery leaves beside the unpacked package.
    put("flash.pkg", "the package as the camera received it");
    fs::create_directories(outside_);
  }

  std::string seal(const std::string& plaintext) {
    return test::encrypt(plaintext, signed_installer_key(), test::Encryptor::openssl_command);
  }
  std::string at(const std::string& relative) const { return package_ + "/" + relative; }
  void put(const std::string& relative, const std::string& content, int mode = 0644) {
    fs::create_directories(fs::path(at(relative)).parent_path());
    write_file(at(relative), content, mode);
  }
  std::string file_line(const std::string& relative, const char* mode = "0644") {
    std::string bytes = read_file(at(relative));
    return std::string("file ") + mode + " " + std::to_string(bytes.size()) + " " + sha256_hex(bytes) + " " + relative +
           "\n";
  }

  // The package's manifest, written out entry by entry in the order of the paths, with what it claims,
  // and its signature made by the openssl command with `key`.
  void sign(const std::string& key = OLD_KEY, const std::string& claims = "product test-camera\nrelease 5\n") {
    std::string manifest = "signed package manifest 2\n" + claims + file_line("flash.bin") + "folder 0755 setup\n" +
                           file_line("setup/check", "0755") + file_line("setup/install") + "folder 0755 setup/lib\n" +
                           file_line("setup/lib/a") + file_line("setup/lib/b") + file_line("setup/patch", "0755");
    write_file(at("package.manifest"), manifest);
    sign_manifest(key);
  }
  // The signature, over the line that names the manifest's digest, made by the openssl command.
  void sign_manifest(const std::string& key) {
    std::string statement = dir_ / "statement";
    write_file(statement, "signed package manifest sha256 " + sha256_hex(read_file(at("package.manifest"))) + "\n");
    ASSERT_EQ(test::run_program({"openssl", "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", statement, "-out",
                                 at("package.manifest.sig")}),
              0);
  }
  // The camera's release floor file.
  void floor_file(const std::string& content) { write_file(outside_ + "/release-floor", content); }

 protected:
  struct Outcome {
    int status = -1;
    std::string out, err, ramdisk, services_stopped, processes, package_file, refusal, release_floor;
    long ramdisk_kib = 0;
  };
  Outcome run_camera() {
    std::string results = dir_ / "results", kept = dir_ / "ramdisk";
    fs::remove_all(results);  // from a run before, in a test of more than one
    fs::remove_all(kept);
    std::vector<std::string> command = {setting("SIMCAM"), "--quiet", "--results", results,
                                        "--keep",          kept,      "--outside", outside_};
    for (const std::string& option : e2e::camera_options()) command.push_back(option);
    command.insert(command.end(), options_.begin(), options_.end());
    command.insert(command.end(), {installer_, package_});
    e2e::run_cameras(command);
    Outcome run;
    run.status = std::stoi(read_file(results + "/status"));
    run.out = read_file(results + "/stdout");
    run.err = read_file(results + "/stderr");
    run.services_stopped = read_file(results + "/services_stopped");
    run.processes = read_file(results + "/processes");
    run.package_file = read_file(results + "/package_file");
    run.refusal = read_file(results + "/refusal");
    run.release_floor = read_file(results + "/release_floor");
    run.ramdisk_kib = std::stol(read_file(results + "/ramdisk_kib"));
    run.ramdisk = kept;
    return run;
  }
  // The camera as the installer found it: nothing stopped, killed, deleted or remounted.
  static void expect_camera_as_it_was(const Outcome& run) {
    EXPECT_EQ(run.services_stopped, "") << "a service was stopped";
    EXPECT_EQ(run.processes, "qvevtd\tsurvived\nloadgate.cgi\tsurvived\nquorvane\tsurvived\n");
    EXPECT_EQ(run.package_file, "kept\n");
    EXPECT_NE(run.ramdisk_kib, REMOUNTED_KIB) << "the RAM disk was remounted";
  }

  test::TempDir dir_;
  std::string package_ = dir_ / "package";
  std::string outside_ = dir_ / "outside";
  std::string installer_;
  std::vector<std::string> options_;  // simcam's, beyond those every run has
};

TEST_F(SignedPackage, ASignedPackageInstalls) {
  sign();
  Outcome run = run_camera();
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "check ran\npatch ran\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(run.ramdisk + "/setup/lib/a"), "the same helper\n");
  // The camera was quieted as always, once the package was found sound.
  EXPECT_EQ(run.services_stopped, "qvstreamd\nqvrtspd\nqvrecorder\nqvptzd\nqvalarmd\nqvhttpd\n");
  EXPECT_EQ(run.package_file, "deleted\n");
  EXPECT_EQ(run.ramdisk_kib, REMOUNTED_KIB);
}

// The camera's release floor laid before the run (--camera-release-floor, in the release file its
// build noted), and the floor before and after the run: a patch that raises it is seen raising it; a
// floor above the package's release refuses it, and stays.
TEST_F(SignedPackage, TheReleaseFloorIsLaidAndReportedBeforeAndAfter) {
  put("setup/patch",
      seal("#!/bin/sh\necho 5 > /mnt/outside/release-floor.new && "
           "mv /mnt/outside/release-floor.new /mnt/outside/release-floor\n"),
      0755);
  sign();
  options_ = {"--camera-release-floor", "4"};
  Outcome run = run_camera();
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.release_floor, "4\n5\n");

  options_ = {"--camera-release-floor", "6"};
  run = run_camera();
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "Older release 5 than 6\n");
  EXPECT_EQ(run.refusal, "older_release\n");
  EXPECT_EQ(run.release_floor, "6\n6\n");

  options_ = {};
  floor_file("five\n");
  run = run_camera();
  EXPECT_EQ(run.refusal, "bad_release_file\n");
  EXPECT_EQ(run.release_floor,
            "bad (not one non-negative decimal number)\nbad (not one non-negative decimal number)\n");
}

// The workstation installer that camfw try runs takes the camera's whole policy from the tool that
// starts it, as the camera's build carries it: the signing key, the product and the release floor.
TEST_F(SignedPackage, TheToolsInstallerTakesTheWholePolicyItIsHanded) {
  if (setting("TRY_INSTALLER").empty()) GTEST_SKIP() << "no workstation installer for tools in this suite";
  installer_ = setting("TRY_INSTALLER");
  sign();  // product test-camera, release 5
  int descriptor = memfd_create("key", 0);
  std::string line = signed_installer_key().key_hex + " " + signed_installer_key().iv_hex + "\n";
  ASSERT_EQ(write(descriptor, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  setenv("INSTALLER_KEY_FD", std::to_string(descriptor).c_str(), 1);
  setenv("INSTALLER_SIGNING_KEY", "MCowBQYDK2VwAyEAcvlZQ2m+86ompaMUZfUOjHxEcH2uQNv1XRrvuu0C9io=", 1);
  struct Case {
    const char* product;
    const char* floor;
    int status;
    const char* out;
    const char* refusal;
  };
  for (const Case& policy :
       {Case{"test-camera", "5", 0, "check ran\npatch ran\n", ""},
        Case{"test-camera", "6", 255, "Older release 5 than 6\n", "older_release\n"},
        Case{"other-camera", "0", 255, "Not for this product other-camera\n", "not_for_product\n"}}) {
    setenv("INSTALLER_PRODUCT", policy.product, 1);
    setenv("INSTALLER_RELEASE_FLOOR", policy.floor, 1);
    Outcome run = run_camera();
    EXPECT_EQ(run.status, policy.status) << policy.product << " " << policy.floor << ": " << run.out << run.err;
    EXPECT_EQ(run.out, policy.out) << policy.product << " " << policy.floor;
    EXPECT_EQ(run.refusal, policy.refusal) << policy.product << " " << policy.floor;
  }
  for (const char* variable :
       {"INSTALLER_KEY_FD", "INSTALLER_SIGNING_KEY", "INSTALLER_PRODUCT", "INSTALLER_RELEASE_FLOOR"}) {
    unsetenv(variable);
  }
  close(descriptor);
}

// What is done to a signed package (or instead of signing it), and the one line the camera says.
struct Forgery {
  const char* name;
  std::function<void(SignedPackage&)> make;
  const char* line;
  const char* refusal;  // as the fate table names it
};
void PrintTo(const Forgery& c, std::ostream* os) { *os << c.name; }

class Forged : public SignedPackage, public testing::WithParamInterface<Forgery> {};

void flip_byte(const std::string& path, std::size_t from_end) {
  struct stat status;
  stat(path.c_str(), &status);
  std::string bytes = read_file(path);
  bytes[bytes.size() - from_end] ^= 0x01;
  write_file(path, bytes, static_cast<int>(status.st_mode & 07777));
}

const Forgery FORGERIES[] = {
    {"unsigned", [](SignedPackage&) {}, "Unsigned package /mnt/ramdisk/package.manifest", "not_signed"},
    {"signature_missing",
     [](SignedPackage& p) {
       p.sign();
       fs::remove(p.at("package.manifest.sig"));
     },
     "Unsigned package /mnt/ramdisk/package.manifest.sig", "not_signed"},
    {"signed_with_an_unknown_key", [](SignedPackage& p) { p.sign(UNKNOWN_KEY); },
     "Bad signature /mnt/ramdisk/package.manifest.sig", "bad_signature"},
    {"manifest_edited_after_signing",
     [](SignedPackage& p) {
       p.sign();
       std::string manifest = read_file(p.at("package.manifest"));
       write_file(p.at("package.manifest"), manifest + "folder 0755 setup/extra\n");
     },
     "Bad signature /mnt/ramdisk/package.manifest.sig", "bad_signature"},
    {"signature_truncated",
     [](SignedPackage& p) {
       p.sign();
       std::string signature = read_file(p.at("package.manifest.sig"));
       write_file(p.at("package.manifest.sig"), signature.substr(0, 63));
     },
     "Bad signature /mnt/ramdisk/package.manifest.sig", "bad_signature"},
    // Over 10 MiB: refused before it is read, let alone checked.
    {"manifest_too_large",
     [](SignedPackage& p) {
       p.sign();
       write_file(p.at("package.manifest"), std::string(11 * 1024 * 1024, '#'));
     },
     "Bad manifest /mnt/ramdisk/package.manifest", "bad_manifest"},
    // Signed, but in the format this installer no longer reads.
    {"manifest_of_the_first_version",
     [](SignedPackage& p) {
       write_file(p.at("package.manifest"), "signed package manifest 1\nfolder setup\n");
       p.sign_manifest(OLD_KEY);
     },
     "Bad manifest /mnt/ramdisk/package.manifest", "bad_manifest"},
    // A flipped bit in the middle of a setup file still decrypts, to something else.
    {"setup_file_byte_changed",
     [](SignedPackage& p) {
       p.sign();
       flip_byte(p.at("setup/check"), 20);
     },
     "Changed since signing /mnt/ramdisk/setup/check", "changed_since_signing"},
    // The last file of the manifest, the program the hand-over runs as root.
    {"last_listed_file_changed",
     [](SignedPackage& p) {
       p.sign();
       flip_byte(p.at("setup/patch"), 20);
     },
     "Changed since signing /mnt/ramdisk/setup/patch", "changed_since_signing"},
    // Signed as it stands, but listing a digest for setup/patch one hex digit off its last: a digest
    // is compared whole.
    {"listed_digest_off_in_its_last_digit",
     [](SignedPackage& p) {
       p.sign();
       std::string manifest = read_file(p.at("package.manifest"));
       std::size_t digit = manifest.find(" setup/patch\n") - 1;
       manifest[digit] = manifest[digit] == '0' ? '1' : '0';
       write_file(p.at("package.manifest"), manifest);
       p.sign_manifest(OLD_KEY);
     },
     "Changed since signing /mnt/ramdisk/setup/patch", "changed_since_signing"},
    {"flash_image_byte_changed",
     [](SignedPackage& p) {
       p.sign();
       flip_byte(p.at("flash.bin"), 5000);
     },
     "Changed since signing /mnt/ramdisk/flash.bin", "changed_since_signing"},
    {"flash_trailer_changed",
     [](SignedPackage& p) {
       p.sign();
       flip_byte(p.at("flash.bin"), 1);
     },
     "Changed since signing /mnt/ramdisk/flash.bin", "changed_since_signing"},
    {"plain_file_changed",
     [](SignedPackage& p) {
       p.sign();
       write_file(p.at("setup/install"), "plain instal!\n");
     },
     "Changed since signing /mnt/ramdisk/setup/install", "changed_since_signing"},
    {"file_added",
     [](SignedPackage& p) {
       p.sign();
       p.put("setup/lib/c", read_file(p.at("setup/lib/a")));
     },
     "Not in the signed manifest /mnt/ramdisk/setup/lib/c", "not_in_signed_manifest"},
    {"file_removed",
     [](SignedPackage& p) {
       p.sign();
       fs::remove(p.at("setup/lib/b"));
     },
     "Missing from the signed package /mnt/ramdisk/setup/lib/b", "missing_from_signed_package"},
    {"file_renamed",
     [](SignedPackage& p) {
       p.sign();
       fs::rename(p.at("setup/lib/b"), p.at("setup/lib/d"));
     },
     "Missing from the signed package /mnt/ramdisk/setup/lib/b", "missing_from_signed_package"},
    {"file_swapped_with_another_signed_package",
     [](SignedPackage& p) {
       p.sign();
       // The same file of another package signed with the same key: a file of the same length.
       p.put("setup/lib/a", test::encrypt("other helper!!!\n", signed_installer_key(), test::Encryptor::our_code));
     },
     "Changed since signing /mnt/ramdisk/setup/lib/a", "changed_since_signing"},
    {"listed_file_replaced_by_a_link",
     [](SignedPackage& p) {
       p.sign();
       fs::remove(p.at("setup/patch"));
       fs::create_symlink("check", p.at("setup/patch"));
     },
     "Changed since signing /mnt/ramdisk/setup/patch", "changed_since_signing"},
    {"two_listed_names_for_one_file",
     [](SignedPackage& p) {
       p.sign();
       fs::remove(p.at("setup/lib/b"));
       fs::create_hard_link(p.at("setup/lib/a"), p.at("setup/lib/b"));
     },
     "Second name of a signed file /mnt/ramdisk/setup/lib/b", "second_name_of_a_signed_file"},
    {"folder_where_a_file_is_listed",
     [](SignedPackage& p) {
       p.sign();
       fs::remove(p.at("setup/lib/b"));
       fs::create_directory(p.at("setup/lib/b"));
     },
     "Changed since signing /mnt/ramdisk/setup/lib/b", "changed_since_signing"},
    // Beside the package: a link a signed patch's scratch space would follow out of the RAM disk, and
    // an image a patch that installs every image would take.
    {"link_beside_the_package",
     [](SignedPackage& p) {
       p.sign();
       fs::create_symlink("/mnt/outside/etc", p.at("work"));
     },
     "Not in the signed manifest /mnt/ramdisk/work", "not_in_signed_manifest"},
    {"image_beside_the_package",
     [](SignedPackage& p) {
       p.sign();
       p.put("evil.img", "an image");
     },
     "Not in the signed manifest /mnt/ramdisk/evil.img", "not_in_signed_manifest"},
    {"package_file_a_folder",
     [](SignedPackage& p) {
       p.sign();
       fs::remove(p.at("flash.pkg"));
       fs::create_directories(p.at("flash.pkg/inside"));
     },
     "Not in the signed manifest /mnt/ramdisk/flash.pkg", "not_in_signed_manifest"},
    // Permission bits set after signing.
    {"setuid_added",
     [](SignedPackage& p) {
       p.sign();
       fs::permissions(p.at("setup/lib/a"), fs::perms(04755));
     },
     "Changed since signing /mnt/ramdisk/setup/lib/a", "changed_since_signing"},
    {"world_writable_folder",
     [](SignedPackage& p) {
       p.sign();
       fs::permissions(p.at("setup/lib"), fs::perms(0777));
     },
     "Changed since signing /mnt/ramdisk/setup/lib", "changed_since_signing"},
    {"check_no_longer_executable",
     [](SignedPackage& p) {
       p.sign();
       fs::permissions(p.at("setup/check"), fs::perms(0644));
     },
     "Changed since signing /mnt/ramdisk/setup/check", "changed_since_signing"},
};

TEST_P(Forged, IsRefusedBeforeTheCameraIsQuieted) {
  GetParam().make(*this);
  auto before = files_below(package_);

  Outcome run = run_camera();

  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, std::string(GetParam().line) + "\n") << "one line, naming the file; nothing else";
  EXPECT_EQ(run.refusal, std::string(GetParam().refusal) + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(files_below(run.ramdisk), before) << "a file was changed";
  expect_camera_as_it_was(run);
}

INSTANTIATE_TEST_SUITE_P(Cases, Forged, testing::ValuesIn(FORGERIES), test::CaseName());

// The camera's policy: its keys (an old one and a new one, so a team rotates without a flag day), its
// product, and the release floor in its file. "" for a package it takes.
struct PolicyCase {
  const char* name;
  const std::string* key;
  const char* claims;
  const char* floor;  // the floor file's content; nullptr: no file, "FOLDER": a folder in its place
  const char* line;
  const char* refusal;  // as the fate table names it
};
void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

const PolicyCase POLICY_CASES[] = {
    {"old_key", &OLD_KEY, "product test-camera\nrelease 5\n", nullptr, "", ""},
    {"new_key", &NEW_KEY, "product test-camera\nrelease 5\n", nullptr, "", ""},
    {"unknown_key", &UNKNOWN_KEY, "product test-camera\nrelease 5\n", nullptr,
     "Bad signature /mnt/ramdisk/package.manifest.sig", "bad_signature"},
    {"for_several_products", &OLD_KEY, "product other-camera\nproduct test-camera\nrelease 5\n", nullptr, "", ""},
    {"other_product", &OLD_KEY, "product other-camera\nrelease 5\n", nullptr, "Not for this product test-camera",
     "not_for_product"},
    {"no_product", &OLD_KEY, "release 5\n", nullptr, "Not for this product test-camera", "not_for_product"},
    {"older_release", &OLD_KEY, "product test-camera\nrelease 5\n", "6\n", "Older release 5 than 6", "older_release"},
    {"equal_release", &OLD_KEY, "product test-camera\nrelease 5\n", "5\n", "", ""},
    {"newer_release", &OLD_KEY, "product test-camera\nrelease 5\n", "4\n", "", ""},
    {"floor_file_missing", &OLD_KEY, "product test-camera\nrelease 0\n", nullptr, "", ""},
    {"floor_file_garbage", &OLD_KEY, "product test-camera\nrelease 5\n", "five\n",
     "Bad release file /mnt/outside/release-floor (not one non-negative decimal number)", "bad_release_file"},
    {"floor_negative", &OLD_KEY, "product test-camera\nrelease 5\n", "-1\n",
     "Bad release file /mnt/outside/release-floor (not one non-negative decimal number)", "bad_release_file"},
    {"floor_file_unreadable", &OLD_KEY, "product test-camera\nrelease 5\n", "FOLDER",
     "Unreadable release file /mnt/outside/release-floor (21:Is a directory)", "unreadable_release_file"},
};

class Policy : public SignedPackage, public testing::WithParamInterface<PolicyCase> {};

TEST_P(Policy, TakesOnlyWhatTheCameraTakes) {
  const PolicyCase& c = GetParam();
  sign(*c.key, c.claims);
  if (c.floor != nullptr && std::string(c.floor) == "FOLDER") {
    fs::create_directories(outside_ + "/release-floor");
  } else if (c.floor != nullptr) {
    floor_file(c.floor);
  }
  auto before = files_below(package_);

  Outcome run = run_camera();

  if (std::string(c.line).empty()) {
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "check ran\npatch ran\n");
    return;
  }
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, std::string(c.line) + "\n");
  EXPECT_EQ(run.refusal, std::string(c.refusal) + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(files_below(run.ramdisk), before) << "a file was changed";
  expect_camera_as_it_was(run);
}

INSTANTIATE_TEST_SUITE_P(Cases, Policy, testing::ValuesIn(POLICY_CASES), test::CaseName());

}  // namespace
