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
#include "tests/support/hostile_layouts.h"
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
    std::vector<std::string> command = {setting("SIMCAM"), "--quiet", "--results", results_,
                                        "--keep",          kept_,     "--outside", outside_};
    if (!wrap.empty()) command.insert(command.end(), {"--wrap", wrap});
    command.insert(command.end(), camera_options_.begin(), camera_options_.end());
    for (const std::string& option : e2e::camera_options()) command.push_back(option);
    command.insert(command.end(), {setting("INSTALLER"), package_, "--"});
    if (!hand_over) command.push_back("-d");
    e2e::run_cameras(command);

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
    EXPECT_EQ(run.outside, (std::map<std::string, std::string>{
                               {"flash.bin", "unchanged"}, {"setup/check", "unchanged"}, {"setup/file", "unchanged"}}));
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
  std::vector<std::string> camera_options_;  // more of simcam's options, for the next run
};

// The layouts every test of the rules shares, as the camera receives them: a package folder copied
// onto its RAM disk, the rest of the camera at /mnt/outside.
class HostilePackage : public HostileEndToEnd, public testing::WithParamInterface<test::HostileLayout> {};

TEST_P(HostilePackage, WritesNothingOutsideThePackageNorAnyPlainFile) {
  const test::HostileLayout& c = GetParam();
  c.lay_out(package_, sealed_);
  if (HasFailure()) return;

  Outcome run = run_camera();

  std::multiset<std::string> expected;
  for (const auto& refused : c.refused) expected.insert(test::refusal_line(refused, "/mnt/ramdisk"));
  if (c.leaves_no_flash_image) expected.insert(NO_FLASH_IMAGE);
  EXPECT_EQ(lines_of(run.out), expected) << run.out;
  EXPECT_EQ(run.err, "");
  expect_nothing_written_where_it_must_not(run);
  for (const std::string& path : c.decrypted) EXPECT_EQ(read_file(run.ramdisk + "/" + path), "would decrypt") << path;
  if (c.setup_walked) {
    EXPECT_EQ(read_file(run.ramdisk + "/setup/check"), "#!/bin/sh\nexit 0\n") << "the package was not decrypted";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostilePackage,
                         testing::ValuesIn(test::hostile_layouts_for({test::Reach::everywhere,
                                                                      test::Reach::camera_paths})),
                         test::CaseName());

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
  // Named by the installer ("Unable to decrypt PATH"), and so reported, whatever their names hold.
  EXPECT_EQ(files.count("setup/c\\x01\tnot decrypted, reported"), 1u) << read_file(results_ + "/files");
  EXPECT_EQ(files.count("setup/c?\tnot decrypted, reported"), 1u) << read_file(results_ + "/files");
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

// What simcam's report says became of each file of the package.
std::map<std::string, std::string> fates(const std::string& results) {
  std::map<std::string, std::string> fates;
  std::istringstream lines(read_file(results + "/files"));
  for (std::string line; std::getline(lines, line);) {
    fates[line.substr(0, line.find('\t'))] = line.substr(line.find('\t') + 1);
  }
  return fates;
}

// A file of `length` bytes that is all hole but for its last 32: the last two blocks of real
// ciphertext, the last carrying valid padding. Every check of its bytes passes; decrypting it takes
// `length` bytes of the RAM disk, all but its last page reserved by the installer itself.
void put_sparse_sealed(const std::string& path, long long length) {
  std::string tail = test::encrypt(std::string(40, 't'), package_key(), test::Encryptor::openssl_command);
  tail = tail.substr(tail.size() - 32);
  put(path, "");
  ASSERT_EQ(truncate(path.c_str(), length - 32), 0);
  int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, tail.data(), tail.size()), 32);
  close(fd);
}

// A file of `length` bytes that is all hole.
void put_hole(const std::string& path, long long length) {
  put(path, "");
  ASSERT_EQ(truncate(path.c_str(), length), 0);
}

// A package that fills the RAM disk through the installer's own reservations: two sparse fillers
// whose holes are exactly the room left on the RAM disk (simcam holds it to what the package takes
// plus that room, once the installer has remounted it), a third that cannot fit, and last the flash
// image, all hole. Reading a hole through a mapping on a full tmpfs is a SIGBUS; the installer must
// reserve before it touches a page, and end by itself with every line it printed.
struct FullRamDisk {
  const char* name;
  long long flash_length;             // of the all-hole flash image, its 8-byte trailer included
  std::set<std::string> flash_lines;  // any one of these is the flash image's line
  const char* flash_err;              // a piece of standard error
};
void PrintTo(const FullRamDisk& c, std::ostream* os) { *os << c.name; }

class FillingTheRamDisk : public HostileEndToEnd, public testing::WithParamInterface<FullRamDisk> {};

const long long MIB = 1024 * 1024;
const FullRamDisk FULL_RAM_DISK[] = {
    // Without its trailer the image is not whole blocks: its last part block is read, and refused.
    {"flash_image_not_whole_blocks", MIB, {"Unable to decrypt /mnt/ramdisk/flash.bin"}, "wrong final block length"},
    // Whole blocks of zeros: whether they end in valid padding is the key's business; either way the
    // image is named and left, and nothing faults.
    {"flash_image_whole_blocks",
     MIB + 8,
     {"No space for /mnt/ramdisk/flash.bin (28:No space left on device)", "Unable to decrypt /mnt/ramdisk/flash.bin"},
     ""},
};

TEST_P(FillingTheRamDisk, EndsWithoutASignalAndWithEveryLine) {
  const FullRamDisk& c = GetParam();
  put_sparse_sealed(at("setup/fill/a"), 5 * MIB);
  put_sparse_sealed(at("setup/fill/b"), 3 * MIB);
  put_sparse_sealed(at("setup/fill/c"), 16 * MIB);
  put_hole(at("flash.bin"), c.flash_length);
  if (HasFatalFailure()) return;
  // The holes of a and b: their pages but their last ones, which hold ciphertext already.
  const long long room_kib = (5 * MIB + 3 * MIB) / 1024 - 2 * 4;
  camera_options_ = {"--ramdisk-room", std::to_string(room_kib)};

  Outcome run = run_camera();

  expect_nothing_written_where_it_must_not(run);
  std::multiset<std::string> out = lines_of(run.out);
  EXPECT_EQ(out.count("No space for /mnt/ramdisk/setup/fill/c (28:No space left on device)"), 1u) << run.out;
  std::size_t flash_lines = 0;
  for (const std::string& line : c.flash_lines) flash_lines += out.count(line);
  EXPECT_EQ(flash_lines, 1u) << run.out;
  EXPECT_EQ(out.size(), 2u) << run.out;
  if (*c.flash_err != '\0') {
    EXPECT_NE(run.err.find(c.flash_err), std::string::npos) << run.err;
  }
  std::map<std::string, std::string> fate = fates(results_);
  EXPECT_EQ(fate["setup/fill/a"], "decrypted (5242872 bytes)") << "a filler did not get its space";
  EXPECT_EQ(fate["setup/fill/b"], "decrypted (3145720 bytes)") << "a filler did not get its space";
  EXPECT_EQ(fate["setup/fill/c"], "not decrypted, reported");
  EXPECT_EQ(fate["flash.bin"], "not decrypted, reported");
  EXPECT_EQ(fate["setup/check"], "decrypted (17 bytes)");
  struct stat status;
  ASSERT_EQ(stat((run.ramdisk + "/flash.bin").c_str(), &status), 0);
  EXPECT_EQ(status.st_size, c.flash_length);
  EXPECT_EQ(status.st_blocks, 0) << "the flash image took pages";
}

INSTANTIATE_TEST_SUITE_P(Cases, FillingTheRamDisk, testing::ValuesIn(FULL_RAM_DISK), test::CaseName());

// A file that cannot be decrypted is named on standard output, before the library's own lines (which
// name no file), and left as it was.
struct Undecryptable {
  const char* name;
  const char* path;  // in the package
  std::string (*content)();
  const char* err;  // a piece of the library's lines
};
void PrintTo(const Undecryptable& c, std::ostream* os) { *os << c.name; }

class UndecryptableFile : public HostileEndToEnd, public testing::WithParamInterface<Undecryptable> {};

const Undecryptable UNDECRYPTABLE[] = {
    {"another_key_by_openssl", "setup/lib/other_key",
     [] {
       return test::encrypt_under_another_key("for another camera", test::Encryptor::openssl_command, package_key());
     },
     "bad decrypt"},
    {"another_key_by_our_code", "setup/other_key",
     [] { return test::encrypt_under_another_key(std::string(5000, 'o'), test::Encryptor::our_code, package_key()); },
     "bad decrypt"},
    // Whole blocks whose last plaintext byte is 0: never valid padding.
    {"bad_padding", "setup/bad_padding",
     [] { return test::encrypt_without_padding(std::string(31, 'p') + '\0', package_key()); }, "bad decrypt"},
    {"not_whole_blocks", "setup/cut",
     [] { return test::encrypt("cut short", package_key(), test::Encryptor::openssl_command).substr(0, 11); },
     "wrong final block length"},
    // A camera without the verification tool takes the image's last 8 bytes for a trailer.
    {"flash_image_without_its_trailer", "flash.bin",
     [] { return test::encrypt("an image", package_key(), test::Encryptor::openssl_command); },
     "wrong final block length"},
};

TEST_P(UndecryptableFile, IsNamedBeforeTheLibrarysLinesAndLeftAsItWas) {
  const Undecryptable& c = GetParam();
  if (std::string(c.path) != "flash.bin") put(at("flash.bin"), sealed_image_);
  std::string content = c.content();
  put(at(c.path), content);

  Outcome run = run_camera();

  EXPECT_EQ(run.out, "Unable to decrypt /mnt/ramdisk/" + std::string(c.path) + "\n");
  EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  expect_nothing_written_where_it_must_not(run);
  EXPECT_TRUE(read_file(run.ramdisk + "/" + c.path) == content) << "the file changed";
  EXPECT_EQ(fates(results_)[c.path], "not decrypted, reported");
  EXPECT_EQ(read_file(run.ramdisk + "/setup/check"), "#!/bin/sh\nexit 0\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, UndecryptableFile, testing::ValuesIn(UNDECRYPTABLE), test::CaseName());

// A file the installer could not decrypt is never counted decrypted, though it is shorter after the run
// than it came (a script, or an installer that cut it short as it failed): it is a file changed by the
// run, and named.
TEST_F(HostileEndToEnd, AFileItCouldNotDecryptIsNeverCountedDecrypted) {
  put(at("setup/check"), test::encrypt("#!/bin/sh\nprintf cut > /mnt/ramdisk/setup/cut\nexit 0\n", package_key(),
                                       test::Encryptor::our_code));
  ASSERT_EQ(chmod(at("setup/check").c_str(), 0755), 0);
  write_file(at("setup/patch"), test::encrypt("#!/bin/sh\nexit 0\n", package_key(), test::Encryptor::our_code), 0755);
  put(at("setup/cut"), test::encrypt("cut short", package_key(), test::Encryptor::openssl_command).substr(0, 11));
  put(at("flash.bin"), sealed_image_);

  Outcome run = run_camera("", true);

  EXPECT_EQ(run.out, "Unable to decrypt /mnt/ramdisk/setup/cut\n");
  EXPECT_EQ(read_file(run.ramdisk + "/setup/cut"), "cut");
  EXPECT_EQ(fates(results_)["setup/cut"], "changed by the run, not decrypted (3 bytes), reported");
}

// The hand-over runs check and patch only as the walk decrypted them inside the setup tree: never the
// flash image (decrypted by its own rule) under their names, even though it was decrypted in this run.
struct HandOverByTheWalk {
  const char* name;
  void (*lay_out)(const std::string& package);
  std::vector<std::string> out;  // lines that must be there
  int status;
  bool handed_over;
};
void PrintTo(const HandOverByTheWalk& c, std::ostream* os) { *os << c.name; }

class HandOverTakes : public HostileEndToEnd, public testing::WithParamInterface<HandOverByTheWalk> {};

const HandOverByTheWalk HAND_OVER_BY_THE_WALK[] = {
    {"check_linked_to_the_flash_image",
     [](const std::string& package) {
       std::filesystem::remove(package + "/setup/check");
       link_at("../flash.bin", package + "/setup/check");
     },
     {"Outside the package /mnt/ramdisk/setup/check", "Not decrypted /mnt/ramdisk/setup/check"},
     255,
     false},
    {"check_linked_to_the_flash_image_absolute",
     [](const std::string& package) {
       std::filesystem::remove(package + "/setup/check");
       link_at("/mnt/ramdisk/flash.bin", package + "/setup/check");
     },
     {"Outside the package /mnt/ramdisk/setup/check", "Not decrypted /mnt/ramdisk/setup/check"},
     255,
     false},
    {"patch_linked_to_the_flash_image",
     [](const std::string& package) {
       std::filesystem::remove(package + "/setup/patch");
       link_at("../flash.bin", package + "/setup/patch");
     },
     {"Outside the package /mnt/ramdisk/setup/patch", "Not decrypted /mnt/ramdisk/setup/patch"},
     255,
     false},
    // A link inside the tree to a file the walk decrypted there is that file.
    {"check_linked_inside_the_tree",
     [](const std::string& package) {
       std::filesystem::create_directories(package + "/setup/bin");
       std::filesystem::rename(package + "/setup/check", package + "/setup/bin/check");
       link_at("bin/check", package + "/setup/check");
     },
     {},
     0,
     true},
};

TEST_P(HandOverTakes, OnlyWhatTheWalkDecryptedInTheSetupTree) {
  const HandOverByTheWalk& c = GetParam();
  write_file(at("setup/check"),
             test::encrypt("#!/bin/sh\necho check ran\n", package_key(), test::Encryptor::openssl_command), 0755);
  write_file(at("setup/patch"), test::encrypt("#!/bin/sh\necho patch ran\n", package_key(), test::Encryptor::our_code),
             0755);
  // The flash image decrypts to a program that would change the camera beside the RAM disk.
  std::string image = "#!/bin/sh\necho image ran\necho changed > /mnt/outside/setup/file\n";
  write_file(at("flash.bin"), test::encrypt(image, package_key(), test::Encryptor::our_code) + "TRAILER!", 0755);
  c.lay_out(package_);
  if (HasFatalFailure()) return;

  Outcome run = run_camera("", true);

  std::multiset<std::string> out = lines_of(run.out);
  for (const std::string& line : c.out) EXPECT_EQ(out.count(line), 1u) << line << "\n" << run.out;
  EXPECT_EQ(out.count("image ran"), 0u) << run.out;
  EXPECT_EQ(out.count("check ran"), c.handed_over ? 1u : 0u) << run.out;
  EXPECT_EQ(out.count("patch ran"), c.handed_over ? 1u : 0u) << run.out;
  EXPECT_EQ(run.status, c.status) << run.out << run.err;
  EXPECT_EQ(read_file(run.ramdisk + "/flash.bin"), image) << "the flash image was not decrypted";
  EXPECT_EQ(run.outside.at("setup/file"), "unchanged");
}

INSTANTIATE_TEST_SUITE_P(Cases, HandOverTakes, testing::ValuesIn(HAND_OVER_BY_THE_WALK), test::CaseName());

// The setup tree is a folder inside the RAM disk, never the RAM disk's top: there the walk would take
// the flash image and every other file at the top for files of the tree.
struct TreeAtTheTop {
  const char* name;
  const char* target;  // of the link setup
};
void PrintTo(const TreeAtTheTop& c, std::ostream* os) { *os << c.name; }

class SetupTreeAtTheTop : public HostileEndToEnd, public testing::WithParamInterface<TreeAtTheTop> {};

const TreeAtTheTop TREE_AT_THE_TOP[] = {
    {"dot", "."},
    {"absolute", "/mnt/ramdisk"},
    {"absolute_with_slash", "/mnt/ramdisk/"},
    {"up_and_back", "../ramdisk"},
    {"through_another_folder", "unused/.."},
};

TEST_P(SetupTreeAtTheTop, IsNotWalked) {
  const TreeAtTheTop& c = GetParam();
  std::filesystem::rename(at("setup"), at("unused"));
  link_at(c.target, at("setup"));
  put(at("flash.bin"), sealed_image_);
  put(at("beside.bin"), sealed_);

  Outcome run = run_camera();

  EXPECT_EQ(run.out, "Outside the package /mnt/ramdisk/setup\n");
  EXPECT_EQ(run.err, "");
  expect_nothing_written_where_it_must_not(run);
  EXPECT_EQ(read_file(run.ramdisk + "/flash.bin"), "would decrypt as an image") << "not decrypted as the flash image";
  EXPECT_TRUE(read_file(run.ramdisk + "/beside.bin") == sealed_) << "a file at the top was decrypted";
  EXPECT_TRUE(read_file(run.ramdisk + "/unused/check") == read_file(at("unused/check"))) << "the tree was walked";
}

INSTANTIATE_TEST_SUITE_P(Cases, SetupTreeAtTheTop, testing::ValuesIn(TREE_AT_THE_TOP), test::CaseName());

// A folder that the walk can reach only through a chain of 39 links, each about 4,000 bytes of
// "a/../" steps (the links and the folder lie below setup/install, a plain path the walk never
// enters): every entry of it is decrypted, before and after a folder below it, and nothing is said
// but that setup/install is not a file. (Its cost is measured by bench/link-chain-walk.)
TEST_F(HostileEndToEnd, AFolderReachedThroughALongLinkChainIsWalkedWhole) {
  std::filesystem::remove(at("setup/install"));
  std::filesystem::create_directories(at("setup/install/a"));
  std::string steps;
  for (int step = 0; step < 800; ++step) steps += "a/../";
  link_at("install/" + steps + "l2", at("setup/l1"));
  for (int link = 2; link < 39; ++link) {
    link_at(steps + "l" + std::to_string(link + 1), at("setup/install/l" + std::to_string(link)));
  }
  link_at(steps + "data", at("setup/install/l39"));
  for (int entry = 0; entry < 100; ++entry) put(at("setup/install/data/e" + std::to_string(entry)), sealed_);
  put(at("setup/install/data/sub/deeper"), sealed_);
  put(at("flash.bin"), sealed_image_);

  Outcome run = run_camera();

  EXPECT_EQ(run.out, "Not a regular file /mnt/ramdisk/setup/install\n");
  EXPECT_EQ(run.err, "");
  expect_nothing_written_where_it_must_not(run);
  for (int entry = 0; entry < 100; ++entry) {
    EXPECT_EQ(read_file(run.ramdisk + "/setup/install/data/e" + std::to_string(entry)), "would decrypt") << entry;
  }
  EXPECT_EQ(read_file(run.ramdisk + "/setup/install/data/sub/deeper"), "would decrypt");
}

}  // namespace
