// pkgtool, run as its users run it, on packages in temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using test::Encryptor;
using test::read_file;
using test::write_file;

namespace {

// Both paths come from the build's compile definitions; KEY_FILE is the key every seal, open and
// verify below uses unless a case names another.
const std::string PKGTOOL = PKGTOOL_PATH;
const std::string KEY_FILE = TEST_KEY_FILE;
const std::string TRAILER_HEX = "0011223344556677";
// The size argument is needed because the first byte is NUL: without it the string would stop
// there and be empty. TRAILER_HEX is the same 8 bytes as the 16 digits --trailer takes.
const std::string TRAILER("\x00\x11\x22\x33\x44\x55\x66\x77", 8);

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Everything below a folder: each entry's type, mode and content (or link target).
std::map<std::string, std::string> snapshot(const std::string& root) {
  // Keys are paths relative to root, so two trees at different places compare equal when their
  // entries match; folders record only their mode.
  std::map<std::string, std::string> entries;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    std::string relative = item.path().lexically_relative(root).string();
    struct stat status;
    // lstat, not stat, so a link is recorded as a link with its target and never followed.
    lstat(item.path().c_str(), &status);
    // st_mode carries the file type bits as well, so a file replaced by a folder or a link changes
    // the entry even at the same permissions.
    std::string what = std::to_string(status.st_mode) + ":";
    if (S_ISLNK(status.st_mode)) {
      what += fs::read_symlink(item.path()).string();
    } else if (S_ISREG(status.st_mode) && status.st_size < 16 * 1024 * 1024) {
      // Files of 16 MiB or more are recorded by size alone, so the 2 GiB cases below are never
      // read into memory.
      what += read_file(item.path());
    } else if (S_ISREG(status.st_mode)) {
      what += std::to_string(status.st_size) + " bytes";  // sparse giants: their size says enough
    }
    entries[relative] = what;
  }
  return entries;
}

// Decrypts with the openssl command from the raw key and IV hex (-K, -iv), so no password or salt
// is involved; on failure it returns a text that no expected content equals, so the comparison
// fails with something readable.
std::string openssl_decrypt(const std::string& ciphertext, const PackageKey& key) {
  test::TempDir dir;
  write_file(dir / "sealed", ciphertext);
  int status = test::run_program({"openssl", "enc", "-d", "-aes-256-cbc", "-K", key.key_hex, "-iv", key.iv_hex,
                                  "-in", dir / "sealed", "-out", dir / "plain"});
  return status == 0 ? read_file(dir / "plain") : "(openssl enc -d failed)";
}

// Entries seal must encrypt. setup/sub/manifest.mf is sealed while setup/manifest.mf stays plain,
// so what keeps a file plain is its place and not its name alone; 70000 bytes span many blocks,
// and setup/empty must round-trip as empty.
const std::map<std::string, std::string> SEALED_CONTENT = {
    {"setup/check", "#!/bin/sh\necho check ran\n"},
    {"setup/patch", "#!/bin/sh\necho patch ran\n"},
    {"setup/lib/functions.sh", "helpers\n"},
    {"setup/lib/deep/data", std::string(70000, 'd')},
    {"setup/sub/manifest.mf", "a manifest below the top\n"},
    {"setup/empty", ""},
};
// Entries seal must copy unchanged; they are read back byte for byte.
const std::map<std::string, std::string> PLAIN_CONTENT = {
    {"setup/install", "plain install\n"},
    {"setup/release-list", "plain release list\n"},
    {"setup/sign.sf", "plain signature\n"},
    {"setup/manifest.mf", "plain manifest\n"},
};
// 1536 KiB plus 5 bytes: 1572869 is 5 past a multiple of 16, so the last block needs padding.
const std::string FLASH = test::pseudo_random_bytes(1536 * 1024 + 5, 9);

class Pkgtool : public testing::Test {
 protected:
  // A path under this test's own temporary folder dir_.
  std::string at(const std::string& relative) const { return dir_ / relative; }

  // Creates missing parent folders first, so a file at any depth can be written in one call.
  void put(const std::string& path, const std::string& content, int mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    write_file(path, content, mode);
  }

  // A plain package: what a firmware team hands to seal.
  std::string make_plain(const std::string& name = "plain") {
    // Only check, patch and the deep folder get 0750, so the tests can show that seal and open
    // keep modes that differ from the rest. The two links are relative and stay inside setup, one
    // to a file and one to a folder; links leaving the tree are cases in SEAL_REFUSALS instead.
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

  // A sealed package made by the `openssl enc` command, not by pkgtool.
  std::string make_sealed_by_openssl(const std::string& name, bool trailer = true) {
    // Every sealed entry gets mode 0755 and there are no links, so this package tests what open
    // decrypts rather than what it keeps; the trailer, when asked for, follows the flash
    // ciphertext.
    std::string root = at(name);
    for (const auto& [relative, content] : SEALED_CONTENT) {
      put(root + "/" + relative, test::encrypt(content, test::build_key(), Encryptor::openssl_command), 0755);
    }
    for (const auto& [relative, content] : PLAIN_CONTENT) put(root + "/" + relative, content);
    put(root + "/flash.bin", test::encrypt(FLASH, test::build_key(), Encryptor::openssl_command) + (trailer ? TRAILER : ""));
    return root;
  }

  test::Ran pkgtool(std::vector<std::string> args) {
    // The program's path goes first in the argument list; status, standard output and standard
    // error come back in the Ran.
    args.insert(args.begin(), PKGTOOL);
    return test::run_capturing(args);
  }

  std::string seal(const std::string& plain, const std::string& out, bool trailer = true) {
    std::vector<std::string> args = {"seal", "--key-file", KEY_FILE};
    // --trailer must come before the two folders, which are always the last two arguments.
    if (trailer) args.insert(args.end(), {"--trailer", TRAILER_HEX});
    args.insert(args.end(), {plain, out});
    test::Ran ran = pkgtool(args);
    // ASSERT cannot stand in a function that returns a value, so a failed seal is only recorded
    // and the caller's checks still run on whatever OUT holds.
    EXPECT_EQ(ran.status, 0) << ran.err;
    return out;
  }

  test::TempDir dir_;
};

TEST_F(Pkgtool, SealedFilesReadBackWithOpensslEnc) {
  std::string plain = make_plain();
  auto before = snapshot(plain);
  std::string sealed = seal(plain, at("sealed"));

  for (const auto& [relative, content] : SEALED_CONTENT) {
    EXPECT_EQ(openssl_decrypt(read_file(sealed + "/" + relative), test::build_key()), content) << relative;
  }
  for (const auto& [relative, content] : PLAIN_CONTENT) EXPECT_EQ(read_file(sealed + "/" + relative), content);
  std::string flash = read_file(sealed + "/flash.bin");
  // Checked first, so the substr calls below are never given a start past the end.
  ASSERT_GT(flash.size(), TRAILER.size());
  // The trailer is the last 8 bytes, outside the ciphertext; only what precedes it decrypts.
  EXPECT_EQ(flash.substr(flash.size() - 8), TRAILER);
  // EXPECT_TRUE on == rather than EXPECT_EQ, so a mismatch does not print 1.5 MiB of bytes.
  EXPECT_TRUE(openssl_decrypt(flash.substr(0, flash.size() - 8), test::build_key()) == FLASH);

  EXPECT_EQ(fs::status(sealed + "/setup/check").permissions(), fs::perms(0750));
  EXPECT_EQ(fs::status(sealed + "/setup/lib/deep").permissions(), fs::perms(0750));
  EXPECT_EQ(fs::read_symlink(sealed + "/setup/tool"), "lib/functions.sh");
  EXPECT_EQ(fs::read_symlink(sealed + "/setup/libraries"), "lib");
  EXPECT_EQ(snapshot(plain), before) << "seal changed its source";
}

TEST_F(Pkgtool, OpenGivesBackThePlainPackage) {
  std::string plain = make_plain();
  // Without --sealcheck the package is sealed with the trailer, and with it without one: each open
  // option is paired with the flash layout it expects, as the trailer cases in FAULTS show.
  for (bool sealcheck : {false, true}) {
    std::string name = sealcheck ? "with_tool" : "without_tool";
    std::string sealed = seal(plain, at(name), !sealcheck);
    auto sealed_before = snapshot(sealed);
    std::vector<std::string> args = {"open", "--key-file", KEY_FILE, sealed, at(name + "_opened")};
    // The option goes right after the command name, before --key-file.
    if (sealcheck) args.insert(args.begin() + 1, "--sealcheck");
    test::Ran ran = pkgtool(args);
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    // Whole snapshots compare modes, link targets and contents, so open must restore everything
    // seal kept.
    EXPECT_EQ(snapshot(at(name + "_opened")), snapshot(plain)) << name;
    EXPECT_EQ(snapshot(sealed), sealed_before) << "open changed its source";
  }
}

TEST_F(Pkgtool, OpenReadsWhatOpensslMade) {
  // A package sealed by openssl enc instead of pkgtool, with the trailer on flash.bin.
  std::string sealed = make_sealed_by_openssl("sealed");
  test::Ran ran = pkgtool({"open", "--key-file", KEY_FILE, sealed, at("opened")});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  for (const auto& [relative, content] : SEALED_CONTENT) EXPECT_EQ(read_file(at("opened/" + relative)), content);
  EXPECT_TRUE(read_file(at("opened/flash.bin")) == FLASH);
}

TEST_F(Pkgtool, OpenReportsWhatTheInstallerWouldAndKeepsTheRest) {
  std::string sealed = make_sealed_by_openssl("sealed");
  // One file sealed under another key, among good ones.
  put(sealed + "/setup/wrong_key", test::encrypt("x", test::other_key(), Encryptor::our_code));
  test::Ran ran = pkgtool({"open", "--key-file", KEY_FILE, sealed, at("opened")});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(contains(ran.err, "bad decrypt")) << ran.err;
  // setup/check still comes out decrypted: the bad file is reported and the rest is kept.
  EXPECT_EQ(read_file(at("opened/setup/check")), SEALED_CONTENT.at("setup/check"));
  // Status 2 on a second run into the same OUT shows that open refuses an OUT that exists.
  EXPECT_EQ(pkgtool({"open", "--key-file", KEY_FILE, sealed, at("opened")}).status, 2) << "OUT was overwritten";
}

// One way seal must refuse a plain package. As the cases stand, status 1 marks a refused entry
// inside the tree and status 2 a package or option unusable as a whole.
struct SealRefusal {
  const char* name;
  std::function<void(const std::string& plain)> spoil;  // what is wrong with the plain package
  std::vector<std::string> options;                    // beyond --key-file
  int status;
  const char* says;  // a piece of standard error; PLAIN stands for the package's path
};
void PrintTo(const SealRefusal& c, std::ostream* os) { *os << c.name; }

const SealRefusal SEAL_REFUSALS[] = {
    {"link_out_of_the_tree", [](const std::string& p) { fs::create_symlink("../flash.bin", p + "/setup/escape"); }, {},
     1, "refused PLAIN/setup/escape: a link out of the tree"},
    {"absolute_link", [](const std::string& p) { fs::create_symlink(p + "/setup/check", p + "/setup/abs"); }, {}, 1,
     "refused PLAIN/setup/abs: an absolute link"},
    {"link_to_nothing", [](const std::string& p) { fs::create_symlink("gone", p + "/setup/sub/dangling"); }, {}, 1,
     "refused PLAIN/setup/sub/dangling: a link to nothing"},
    {"fifo", [](const std::string& p) { mkfifo((p + "/setup/lib/fifo").c_str(), 0600); }, {}, 1,
     "refused PLAIN/setup/lib/fifo: a special file"},
    {"file_of_2_gib",
     [](const std::string& p) {
       write_file(p + "/setup/huge", "");
       // 2147483632 bytes is a multiple of 16, so padding adds a whole block and the ciphertext
       // would be exactly 0x80000000 bytes.
       fs::resize_file(p + "/setup/huge", 0x80000000ULL - 16);  // its ciphertext would reach 2 GiB
     },
     {}, 1, "refused PLAIN/setup/huge: too large"},
    {"flash_of_2_gib", [](const std::string& p) { fs::resize_file(p + "/flash.bin", 0x80000000ULL - 16); },
     {"--trailer", TRAILER_HEX}, 1, "refused PLAIN/flash.bin: too large"},
    {"neither_setup_nor_flash",
     [](const std::string& p) {
       // With both removed the package holds nothing to seal, a fault of the whole package, hence
       // status 2.
       fs::remove_all(p + "/setup");
       fs::remove(p + "/flash.bin");
     },
     {}, 2, "holds neither setup/ nor flash.bin"},
    {"short_trailer", [](const std::string&) {}, {"--trailer", "0011"}, 2, "exactly 8 bytes as 16 hex digits"},
    {"trailer_not_hex", [](const std::string&) {}, {"--trailer", "00112233445566zz"}, 2, "16 hex digits"},
};

// Runs each SEAL_REFUSALS case with the Pkgtool fixture's helpers.
class SealRefuses : public Pkgtool, public testing::WithParamInterface<SealRefusal> {};

TEST_P(SealRefuses, NamesWhatAndWritesNothing) {
  const SealRefusal& c = GetParam();
  std::string plain = make_plain();
  // The damage comes before the snapshot, so the comparison at the end asks only whether seal
  // itself changed the source.
  c.spoil(plain);
  auto before = snapshot(plain);
  std::vector<std::string> args = {"seal", "--key-file", KEY_FILE};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.insert(args.end(), {plain, at("sealed")});

  test::Ran ran = pkgtool(args);

  EXPECT_EQ(ran.status, c.status);
  std::string says = c.says;
  // Only the first PLAIN is replaced; each says holds at most one.
  if (auto place = says.find("PLAIN"); place != std::string::npos) says.replace(place, 5, plain);
  EXPECT_TRUE(contains(ran.err, says)) << ran.err;
  EXPECT_FALSE(test::exists(at("sealed")));
  // No entry in the temporary folder may have "sealing" in its name, so no partly written folder
  // of seal's may remain after a refusal.
  for (const auto& item : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(contains(item.path().filename().string(), "sealing")) << "a partial package was left behind";
  }
  EXPECT_EQ(snapshot(plain), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, SealRefuses, testing::ValuesIn(SEAL_REFUSALS),
                         test::CaseName());

// OUT already holds a file: seal stops with status 2 and the file is left as it was.
TEST_F(Pkgtool, SealOverwritesNothing) {
  std::string plain = make_plain();
  put(at("sealed/mine"), "keep me");
  test::Ran ran = pkgtool({"seal", "--key-file", KEY_FILE, plain, at("sealed")});
  EXPECT_EQ(ran.status, 2);
  EXPECT_TRUE(contains(ran.err, "exists already")) << ran.err;
  EXPECT_EQ(read_file(at("sealed/mine")), "keep me");
}

TEST_F(Pkgtool, KeyFilesAreCheckedAndNeverShown) {
  std::string plain = make_plain();
  // A key file with the key but no IV, which every command must refuse before writing anything.
  put(at("bad.key"), test::build_key().key_hex + "\n");
  // verify takes no OUT; seal and open do.
  for (const std::string command : {"seal", "verify", "open"}) {
    std::vector<std::string> args = {command, "--key-file", at("bad.key"), plain};
    if (command != "verify") args.push_back(at("out"));
    test::Ran ran = pkgtool(args);
    EXPECT_EQ(ran.status, 2) << command;
    EXPECT_TRUE(contains(ran.err, at("bad.key") + ": the IV is missing")) << ran.err;
    // The first 16 digits of the key must appear in neither stream, the same window width key_scan
    // looks for.
    EXPECT_FALSE(contains(ran.out + ran.err, test::build_key().key_hex.substr(0, 16))) << command;
    EXPECT_FALSE(test::exists(at("out"))) << command;
  }
}

// verify must print exactly one line, nothing on standard error, and leave the package as it was.
TEST_F(Pkgtool, VerifyPassesASoundPackage) {
  std::string sealed = seal(make_plain(), at("sealed"));
  auto before = snapshot(sealed);
  test::Ran ran = pkgtool({"verify", "--key-file", KEY_FILE, sealed});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(ran.out, sealed + ": would install cleanly\n");
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(snapshot(sealed), before);
}

// One fault verify must report in an otherwise sound sealed package; sealcheck adds --sealcheck.
// Every says must hold SEALED, because the test replaces it without checking that it was found.
struct Fault {
  const char* name;
  std::function<void(const std::string& sealed)> spoil;
  bool sealcheck;
  const char* says;  // the line of standard output; SEALED stands for the package's path
};
void PrintTo(const Fault& c, std::ostream* os) { *os << c.name; }

// A whole ciphertext under other_key, so its length is sound and only the padding check after
// decryption fails (bad decrypt).
std::string wrong_key_content() { return test::encrypt("another camera's", test::other_key(), Encryptor::our_code); }

// The trailer cases in numbers: with --sealcheck verify takes all of flash.bin as ciphertext, and
// the 8-byte trailer leaves it 8 past a block boundary; without it verify drops 8 bytes, so a
// package without the trailer ends 8 short of one. "12345" is 5 bytes, short of any whole block.
const Fault FAULTS[] = {
    {"wrong_key", [](const std::string& s) { write_file(s + "/setup/sub/other", wrong_key_content()); }, false,
     "Will not decrypt SEALED/setup/sub/other (bad decrypt)"},
    {"not_whole_blocks", [](const std::string& s) { write_file(s + "/setup/sub/ragged", "12345"); }, false,
     "Will not decrypt SEALED/setup/sub/ragged (wrong final block length)"},
    {"empty_file", [](const std::string& s) { write_file(s + "/setup/nothing", ""); }, false,
     "Empty file SEALED/setup/nothing"},
    {"fifo", [](const std::string& s) { mkfifo((s + "/setup/fifo").c_str(), 0600); }, false,
     "Not a regular file SEALED/setup/fifo"},
    {"link_out", [](const std::string& s) { fs::create_symlink("../flash.bin", s + "/setup/escape"); }, false,
     "Outside the package SEALED/setup/escape"},
    {"dangling_link", [](const std::string& s) { fs::create_symlink("gone", s + "/setup/dangling"); }, false,
     "Unable to stat file: SEALED/setup/dangling"},
    {"file_of_2_gib",
     [](const std::string& s) {
       write_file(s + "/setup/huge", "");
       // Exactly 0x80000000 bytes of ciphertext, the size the seal case above keeps a ciphertext
       // from reaching.
       fs::resize_file(s + "/setup/huge", 0x80000000ULL);
     },
     false, "File too large SEALED/setup/huge"},
    {"path_too_long_on_the_camera",
     [](const std::string& s) {
       // "/mnt/ramdisk/setup/" and these 1005 characters make 1024: one more than the camera takes.
       std::string folder = s + "/setup/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                            std::string(200, 'c') + "/" + std::string(200, 'd');
       fs::create_directories(folder);
       // Encrypted with the build key, so the path's length is the file's only fault; the expected
       // line is matched only up to setup/.
       write_file(folder + "/" + std::string(201, 'e'), test::encrypt("deep", test::build_key(), Encryptor::our_code));
     },
     false, "Path too long SEALED/setup/"},
    {"check_not_executable", [](const std::string& s) { fs::permissions(s + "/setup/check", fs::perms(0644)); }, false,
     "Not executable SEALED/setup/check (the hand-over runs it)"},
    {"patch_missing", [](const std::string& s) { fs::remove(s + "/setup/patch"); }, false,
     "Missing SEALED/setup/patch (the hand-over runs it)"},
    {"trailer_on_a_camera_with_the_tool", [](const std::string&) {}, true,
     "Will not decrypt SEALED/flash.bin (wrong final block length)"},
    {"no_trailer_on_a_camera_without_the_tool",
     [](const std::string& s) { fs::resize_file(s + "/flash.bin", fs::file_size(s + "/flash.bin") - 8); }, false,
     "Will not decrypt SEALED/flash.bin (wrong final block length)"},
    {"no_flash_image", [](const std::string& s) { fs::remove(s + "/flash.bin"); }, false,
     "Open file fail SEALED/flash.bin (2:No such file or directory)"},
};

class VerifyFinds : public Pkgtool, public testing::WithParamInterface<Fault> {};

TEST_P(VerifyFinds, EachFaultNamedOnALineOfItsOwn) {
  const Fault& c = GetParam();
  std::string sealed = seal(make_plain(), at("sealed"));
  // The damage comes after sealing and before the snapshot.
  c.spoil(sealed);
  auto before = snapshot(sealed);
  std::vector<std::string> args = {"verify", "--key-file", KEY_FILE, sealed};
  if (c.sealcheck) args.insert(args.begin() + 1, "--sealcheck");

  test::Ran ran = pkgtool(args);

  EXPECT_EQ(ran.status, 1);
  std::string says = c.says;
  // Replaces the first SEALED only.
  says.replace(says.find("SEALED"), 6, sealed);
  EXPECT_TRUE(contains(ran.out, says)) << ran.out;
  // Each case must be the package's only problem: exactly one is counted.
  EXPECT_TRUE(contains(ran.out, sealed + ": 1 problem\n")) << ran.out;
  EXPECT_EQ(snapshot(sealed), before) << "verify changed the package";
}

INSTANTIATE_TEST_SUITE_P(Cases, VerifyFinds, testing::ValuesIn(FAULTS),
                         test::CaseName());

TEST_F(Pkgtool, VerifyHoldsPathsToTheCamerasLimitNotThisMachines) {
  // The file's name is two characters shorter than in path_too_long_on_the_camera and verify
  // passes it, so the limit it checks is the camera's.
  std::string sealed = seal(make_plain(), at("sealed"));
  // 1004 characters below setup/: too long here, but exactly the 1023 the camera takes.
  std::string folder = sealed + "/setup/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                       std::string(200, 'c') + "/" + std::string(200, 'd');
  fs::create_directories(folder);
  write_file(folder + "/" + std::string(199, 'e'), test::encrypt("deep", test::build_key(), Encryptor::our_code));
  test::Ran ran = pkgtool({"verify", "--key-file", KEY_FILE, sealed});
  EXPECT_EQ(ran.status, 0) << ran.out;
}

TEST_F(Pkgtool, TryRunsTheInstallerOnACopy) {
  // Skipped, not failed, when not run as root.
  if (geteuid() != 0) GTEST_SKIP() << "the simulated camera needs root";
  std::string sealed = seal(make_plain(), at("sealed"));
  auto before = snapshot(sealed);
  // -d must reach the installer: the check script's echo may not appear in the output.
  test::Ran ran = pkgtool({"try", "--key-file", KEY_FILE, "-d", sealed});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_TRUE(contains(ran.out, sealed + ": would install cleanly\n")) << ran.out;
  // Both the flash image and the check script are reported decrypted.
  EXPECT_TRUE(contains(ran.out, "flash.bin: decrypted")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "setup/check: decrypted")) << ran.out;
  EXPECT_FALSE(contains(ran.out, "check ran")) << "-d was not passed on";
  EXPECT_EQ(snapshot(sealed), before);
}

// The camera build under qemu-arm-static, where the test command has built it.
TEST_F(Pkgtool, TryRunsTheCameraBuildUnderEmulation) {
  // DEVICE_BUILD_DIR is a compile definition; without root, or without the built installer and its
  // key file there, the test skips.
  const std::string device = DEVICE_BUILD_DIR;
  if (geteuid() != 0) GTEST_SKIP() << "the simulated camera needs root";
  if (!test::exists(device + "/installer") || !test::exists(device + "/installer-key-file")) {
    GTEST_SKIP() << "no camera build in " << device;
  }
  std::string device_key = read_file(device + "/installer-key-file");
  // Only the first line, without its newline, is used as the key file's path.
  device_key = device_key.substr(0, device_key.find('\n'));
  std::string plain = make_plain();
  ASSERT_EQ(pkgtool({"seal", "--key-file", device_key, "--trailer", TRAILER_HEX, plain, at("sealed")}).status, 0);

  // --device runs the camera build; without -d its check script runs, so "check ran" must appear.
  test::Ran ran = pkgtool({"try", "--device", "--key-file", device_key, at("sealed")});

  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_TRUE(contains(ran.out, "installer " + device + "/installer")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "check ran\n")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "flash.bin: decrypted")) << ran.out;
}

TEST_F(Pkgtool, TryStopsOnAPackageOfAnotherKey) {
  // A fixture key file other than KEY_FILE.
  std::string other_key_file = std::string(TEST_FIXTURES_DIR) + "/test-openssl-p.key";
  std::string plain = make_plain();
  test::Ran sealed = pkgtool({"seal", "--key-file", other_key_file, "--trailer", TRAILER_HEX, plain, at("sealed")});
  ASSERT_EQ(sealed.status, 0) << sealed.err;

  // The package verifies under its own key, but the installer try uses holds a different key, so
  // it stops with status 1.
  test::Ran ran = pkgtool({"try", "--key-file", other_key_file, at("sealed")});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(contains(ran.err, "installer carries another key than " + other_key_file)) << ran.err;

  // Under KEY_FILE the package itself does not verify; the status is 1 again.
  ran = pkgtool({"try", "--key-file", KEY_FILE, at("sealed")});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(contains(ran.err, "does not verify under " + KEY_FILE)) << ran.err;
}

// The top-level --help and each command's --help exit 0 with a usage line and a section on exit
// statuses; an unknown command, no arguments, a missing OUT or an unknown option exit 2.
TEST_F(Pkgtool, HelpForTheToolAndEachCommand) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"seal", "--help"}, {"verify", "--help"}, {"open", "--help"}, {"try", "--help"}}) {
    test::Ran ran = pkgtool(args);
    EXPECT_EQ(ran.status, 0) << args[0];
    EXPECT_TRUE(contains(ran.out, "usage: pkgtool")) << args[0];
    EXPECT_TRUE(contains(ran.out, "Exit status")) << args[0];
  }
  EXPECT_EQ(pkgtool({"unseal"}).status, 2);
  EXPECT_EQ(pkgtool({}).status, 2);
  EXPECT_EQ(pkgtool({"seal", "--key-file", KEY_FILE, "only_one"}).status, 2);
  EXPECT_EQ(pkgtool({"verify", "--key-file", KEY_FILE, "--unknown", "x"}).status, 2);
}

}  // namespace
