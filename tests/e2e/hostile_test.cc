// Packages made by someone who controls the package but not the camera, run whole by the built
// installer in the simulated camera. Files laid beside the RAM disk (simcam --outside) stand for the
// rest of the camera: they hold ciphertext under the package key, so that a run that wrongly reached
// them would change them, and every one of their bytes is compared before and after. So are the plain
// files'. No run may end by a signal. (A link chain longer than a path may be cannot be copied onto the
// simulated RAM disk; the decryption's own tests lay it out in place.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_settings.h"
#include "tests/support/test_support.h"

using e2e::package_key;
using e2e::setting;
using test::read_file;
using test::write_file;

namespace {

std::multiset<std::string> lines_of(const std::string& text) {
  std::multiset<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.insert(line);
  return lines;
}

void put(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  write_file(path, content);
}

void link_at(const std::string& target, const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

const std::vector<std::string> PLAIN_FILES = {"setup/install", "setup/release-list", "setup/sign.sf",
                                              "setup/manifest.mf"};
const std::string NO_FLASH_IMAGE = "Open file fail /mnt/ramdisk/flash.bin (2:No such file or directory)";

class HostileEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the simulated camera needs root";
    ASSERT_FALSE(setting("INSTALLER").empty()) << "INSTALLER is not set";
    ASSERT_FALSE(setting("SIMCAM").empty()) << "SIMCAM is not set";
    ASSERT_FALSE(e2e::key_file().empty()) << "neither KEY_FILE nor a KEY_STAMP naming one is set";
    sealed_ = test::encrypt("would decrypt", package_key(), test::Encryptor::openssl_command);
    sealed_image_ = test::encrypt("would decrypt as an image", package_key(), test::Encryptor::our_code) + "TRAILER!";
    // The rest of the camera, beside the RAM disk at /mnt/outside.
    put(outside_ + "/setup/check", sealed_);
    put(outside_ + "/setup/file", sealed_);
    put(outside_ + "/flash.bin", sealed_image_);
    // A package whose plain files hold bytes that would decrypt, and a sound script.
    for (const std::string& plain : PLAIN_FILES) put(at(plain), sealed_);
    put(at("setup/manifest.mf"), sealed_image_);
    put(at("setup/check"), test::encrypt("#!/bin/sh\nexit 0\n", package_key(), test::Encryptor::our_code));
  }

  std::string at(const std::string& relative) const { return package_ + "/" + relative; }

  struct Outcome {
    int status = -1;
    std::string out, err;
    std::map<std::string, std::string> outside;  // what became of each file beside the RAM disk
    std::string ramdisk;
  };

  // Runs the installer on the package, with -d unless `hand_over`, `wrap` starting it (e.g. a
  // resource limit).
  Outcome run_camera(const std::string& wrap = "", bool hand_over = false) {
    std::vector<std::string> command = {setting("SIMCAM"), "--quiet",   "--results", results_, "--keep",
                                        kept_,             "--outside", outside_};
    if (!wrap.empty()) command.insert(command.end(), {"--wrap", wrap});
    if (!setting("EMULATOR").empty()) command.insert(command.end(), {"--emulator", setting("EMULATOR")});
    command.insert(command.end(), {setting("INSTALLER"), package_, "--"});
    if (!hand_over) command.push_back("-d");
    test::run_program(command);

    Outcome run;
    run.status = std::stoi(read_file(results_ + "/status"));
    run.out = read_file(results_ + "/stdout");
    run.err = read_file(results_ + "/stderr");
    std::istringstream lines(read_file(results_ + "/outside"));
    for (std::string line; std::getline(lines, line);) {
      run.outside[line.substr(0, line.find('\t'))] = line.substr(line.find('\t') + 1);
    }
    run.ramdisk = kept_;
    return run;
  }

  // Nothing beside the RAM disk changed, no plain file changed, and the run ended by itself.
  void expect_nothing_written_where_it_must_not(const Outcome& run, int status = 0) {
    EXPECT_EQ(run.status, status) << "the run did not end as it should\n" << run.out << run.err;
    EXPECT_EQ(run.outside, (std::map<std::string, std::string>{{"flash.bin", "unchanged"},
                                                               {"setup/check", "unchanged"},
                                                               {"setup/file", "unchanged"}}));
    for (const std::string& plain : PLAIN_FILES) {
      if (!std::filesystem::is_regular_file(at(plain))) continue;
      EXPECT_TRUE(read_file(run.ramdisk + "/" + plain) == read_file(at(plain))) << plain << " changed";
    }
  }

  test::TempDir dir_;
  std::string package_ = dir_ / "package";
  std::string outside_ = dir_ / "outside";
  std::string results_ = dir_ / "results";
  std::string kept_ = dir_ / "ramdisk";
  std::string sealed_, sealed_image_;
};

struct Hostile {
  const char* name;
  void (*lay_out)(const std::string& package);
  std::vector<std::string> out;  // the installer's standard output, line by line in any order
  bool setup_walked = true;      // the package's own setup tree is still there to decrypt
};
void PrintTo(const Hostile& c, std::ostream* os) { *os << c.name; }

class HostilePackage : public HostileEndToEnd, public testing::WithParamInterface<Hostile> {};

const Hostile HOSTILE[] = {
    {"setup_linked_out_absolute",
     [](const std::string& package) {
       std::filesystem::rename(package + "/setup", package + "/unused");
       link_at("/mnt/outside/setup", package + "/setup");
     },
     {"Outside the package /mnt/ramdisk/setup", NO_FLASH_IMAGE},
     false},
    {"setup_linked_out_relative",
     [](const std::string& package) {
       std::filesystem::rename(package + "/setup", package + "/unused");
       link_at("../outside/setup", package + "/setup");
     },
     {"Outside the package /mnt/ramdisk/setup", NO_FLASH_IMAGE},
     false},
    {"flash_linked_out_absolute",
     [](const std::string& package) {
       link_at("/mnt/outside/flash.bin", package + "/flash.bin");
     },
     {"Outside the package /mnt/ramdisk/flash.bin"}},
    {"flash_linked_out_relative",
     [](const std::string& package) {
       link_at("../outside/flash.bin", package + "/flash.bin");
     },
     {"Outside the package /mnt/ramdisk/flash.bin"}},
    {"tree_link_climbing_out",
     [](const std::string& package) {
       link_at("../../../outside/setup/file", package + "/setup/sub/up");
       link_at("../../..", package + "/setup/sub/top");
     },
     {"Outside the package /mnt/ramdisk/setup/sub/up", "Outside the package /mnt/ramdisk/setup/sub/top",
      NO_FLASH_IMAGE}},
    {"plain_files_by_other_names",
     [](const std::string& package) {
       link_at("../install", package + "/setup/bin/install");
       std::filesystem::create_directories(package + "/setup/sub");
       ASSERT_EQ(link((package + "/setup/sign.sf").c_str(), (package + "/setup/sub/signature").c_str()), 0);
       link_at("setup/manifest.mf", package + "/flash.bin");
     },
     {"Plain file /mnt/ramdisk/setup/bin/install", "Plain file /mnt/ramdisk/setup/sub/signature",
      "Plain file /mnt/ramdisk/flash.bin"}},
    {"folder_at_a_plain_path",
     [](const std::string& package) {
       std::filesystem::remove(package + "/setup/release-list");
       put(package + "/setup/release-list/inside", read_file(package + "/setup/install"));
     },
     {"Not a regular file /mnt/ramdisk/setup/release-list", NO_FLASH_IMAGE}},
};

TEST_P(HostilePackage, WritesNothingOutsideThePackageNorAnyPlainFile) {
  const Hostile& c = GetParam();
  c.lay_out(package_);
  if (HasFatalFailure()) return;

  Outcome run = run_camera();

  EXPECT_EQ(lines_of(run.out), std::multiset<std::string>(c.out.begin(), c.out.end())) << run.out;
  EXPECT_EQ(run.err, "");
  expect_nothing_written_where_it_must_not(run);
  if (c.setup_walked) {
    EXPECT_EQ(read_file(run.ramdisk + "/setup/check"), "#!/bin/sh\nexit 0\n") << "the package was not decrypted";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostilePackage, testing::ValuesIn(HOSTILE), test::CaseName());

// A sparse file of nearly 2 GiB whose last block carries valid padding passes every check of its
// bytes, but cannot get its pages on the 2 GiB RAM disk: it is left as it was, and the run goes on.
TEST_F(HostileEndToEnd, ASparseFileThatCannotGetItsSpaceIsLeftAndTheRunGoesOn) {
  const long long length = 0x80000000LL - 32;
  std::string tail = test::encrypt(std::string(40, 't'), package_key(), test::Encryptor::our_code);
  std::string sparse = at("setup/sparse");
  write_file(sparse, "");
  ASSERT_EQ(truncate(sparse.c_str(), length), 0);
  int fd = open(sparse.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, tail.data() + tail.size() - 32, 32, length - 32), 32);
  close(fd);
  put(at("flash.bin"), sealed_image_);

  Outcome run = run_camera();

  EXPECT_EQ(run.out, "No space for /mnt/ramdisk/setup/sparse (28:No space left on device)\n");
  EXPECT_EQ(run.err, "");
  expect_nothing_written_where_it_must_not(run);
  EXPECT_EQ(read_file(run.ramdisk + "/setup/check"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(read_file(run.ramdisk + "/flash.bin"), "would decrypt as an image") << "the run stopped at the sparse file";
  struct stat status;
  ASSERT_EQ(stat((run.ramdisk + "/setup/sparse").c_str(), &status), 0);
  EXPECT_EQ(status.st_size, length);
  std::string last(32, '\0');
  fd = open((run.ramdisk + "/setup/sparse").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pread(fd, last.data(), 32, length - 32), 32);
  close(fd);
  EXPECT_TRUE(last == tail.substr(tail.size() - 32)) << "the sparse file changed";
}

// With few descriptors to spare, a deep tree is still decrypted, or each file it could not open is
// named and left whole; the guard's watcher never takes a busy moment for a tracer.
TEST_F(HostileEndToEnd, WithFewDescriptorsADeepTreeEndsWithoutASignal) {
  std::string relative = "setup";
  for (int depth = 0; depth < 300; ++depth) relative += "/d";
  put(at(relative + "/deepest"), sealed_);
  put(at("flash.bin"), sealed_image_);

  // The emulator, and the sanitizers' run-time in a sanitizer build, need descriptors of their own.
  const char* limit = !setting("SANITIZED").empty()  ? "prlimit --nofile=32"
                      : !setting("EMULATOR").empty() ? "prlimit --nofile=12"
                                                     : "prlimit --nofile=6";
  Outcome run = run_camera(limit);

  expect_nothing_written_where_it_must_not(run);
  std::string deepest = read_file(run.ramdisk + "/" + relative + "/deepest");
  EXPECT_TRUE(deepest == "would decrypt" || deepest == sealed_) << "the deepest file was damaged";
  for (const std::string& line : lines_of(run.out)) {
    EXPECT_EQ(line.rfind("Open file fail /mnt/ramdisk/", 0), 0u) << line;
  }
}

// A name may hold any character but the slash: the report shows it escaped, so that a name cannot
// pass itself off as lines of the report.
TEST_F(HostileEndToEnd, TheReportEscapesNamesThatLookLikeItsLines) {
  put(at("setup/evil\nsetup/check\tdecrypted (0 bytes)"), sealed_);
  put(at("setup/tab\t"), sealed_);
  put(at("setup/c\x01"), "not ciphertext");
  put(at("setup/c?"), "not ciphertext either");
  link_at("z, reported", at("setup/lk"));
  put(at("flash.bin"), sealed_image_);

  Outcome run = run_camera();

  std::multiset<std::string> files = lines_of(read_file(results_ + "/files"));
  EXPECT_EQ(files.count("setup/evil\\x0asetup/check\\x09decrypted (0 bytes)\tdecrypted (13 bytes)"), 1u)
      << read_file(results_ + "/files");
  EXPECT_EQ(files.count("setup/check\tdecrypted (17 bytes)"), 1u) << read_file(results_ + "/files");
  EXPECT_EQ(files.count("setup/tab\\x09\tdecrypted (13 bytes)"), 1u) << read_file(results_ + "/files");
  EXPECT_EQ(files.count("setup/c\\x01\tnot decrypted"), 1u) << read_file(results_ + "/files");
  EXPECT_EQ(files.count("setup/c?\tnot decrypted"), 1u) << read_file(results_ + "/files");
  EXPECT_EQ(files.count("setup/lk\tlink to \"z, reported\", reported"), 1u) << read_file(results_ + "/files");
  EXPECT_EQ(files.size(), 11u) << read_file(results_ + "/files");
}

// The hand-over runs check and patch as root: never a file this run did not decrypt, which would be
// code that no one with the package key made.
struct HandOver {
  const char* name;
  void (*lay_out)(const std::string& package, const std::string& sealed);
  std::vector<std::string> out;
};
void PrintTo(const HandOver& c, std::ostream* os) { *os << c.name; }

class NoHandOver : public HostileEndToEnd, public testing::WithParamInterface<HandOver> {};

const HandOver NO_HAND_OVER[] = {
    {"plain_check",
     [](const std::string& package, const std::string&) {
       put(package + "/setup/check", "#!/bin/sh\necho check ran\necho changed > /mnt/outside/setup/file\n");
       put(package + "/setup/patch", "#!/bin/sh\necho patch ran\n");
     },
     {"Not decrypted /mnt/ramdisk/setup/check", "Not decrypted /mnt/ramdisk/setup/patch"}},
    {"check_linked_out",
     [](const std::string& package, const std::string& sealed) {
       std::filesystem::remove(package + "/setup/check");
       link_at("/mnt/outside/setup/check", package + "/setup/check");
       put(package + "/setup/patch", sealed);
     },
     {"Outside the package /mnt/ramdisk/setup/check", "Not decrypted /mnt/ramdisk/setup/check"}},
    {"check_is_a_plain_file",
     [](const std::string& package, const std::string& sealed) {
       std::filesystem::remove(package + "/setup/check");
       link_at("install", package + "/setup/check");
       put(package + "/setup/patch", sealed);
     },
     {"Plain file /mnt/ramdisk/setup/check", "Not decrypted /mnt/ramdisk/setup/check"}},
    {"no_setup_tree",
     [](const std::string& package, const std::string&) { std::filesystem::remove_all(package + "/setup"); },
     {"Not decrypted /mnt/ramdisk/setup/check", "Not decrypted /mnt/ramdisk/setup/patch"}},
};

TEST_P(NoHandOver, ToProgramsThisRunDidNotDecrypt) {
  const HandOver& c = GetParam();
  c.lay_out(package_, sealed_);
  put(at("flash.bin"), sealed_image_);
  if (HasFatalFailure()) return;

  Outcome run = run_camera("", true);

  std::multiset<std::string> out = lines_of(run.out);
  for (const std::string& line : c.out) EXPECT_EQ(out.count(line), 1u) << line << "\n" << run.out;
  EXPECT_EQ(out.count("check ran"), 0u) << run.out;
  EXPECT_EQ(out.count("patch ran"), 0u) << run.out;
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(read_file(run.ramdisk + "/flash.bin"), "would decrypt as an image");
  EXPECT_EQ(run.outside.at("setup/file"), "unchanged");
}

INSTANTIATE_TEST_SUITE_P(Cases, NoHandOver, testing::ValuesIn(NO_HAND_OVER), test::CaseName());

// With both programs decrypted, the hand-over runs them.
TEST_F(HostileEndToEnd, HandsOverToProgramsThisRunDecrypted) {
  write_file(at("setup/patch"), test::encrypt("#!/bin/sh\necho patch ran\n", package_key(), test::Encryptor::our_code),
             0755);
  ASSERT_EQ(chmod(at("setup/check").c_str(), 0755), 0);
  put(at("flash.bin"), sealed_image_);
  Outcome run = run_camera("", true);
  EXPECT_EQ(run.out, "patch ran\n");
  expect_nothing_written_where_it_must_not(run);
}

}  // namespace
