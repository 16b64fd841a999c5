// camfw, run as its users run it, on packages in temporary folders.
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

namespace fs = std::filesystem;
using test::Encryptor;
using test::read_file;
using test::write_file;

namespace {

const std::string CAMFW = CAMFW_PATH;
// The build's own workstation installer, which carries the build's key (not the one try runs by default).
const std::string BUILD_INSTALLER = (fs::path(CAMFW_PATH).parent_path() / "installer").string();

// A copy of a key file that only its owner can read, as a team keeps its key: camfw warns of a key
// file that others can read, and a clone's fixtures are readable by all.
std::string private_copy(const std::string& key_file, const std::string& name) {
  static test::TempDir keys;
  write_file(keys / name, read_file(key_file), 0600);
  return keys / name;
}

const std::string KEY_FILE = private_copy(TEST_KEY_FILE, "build.key");
// A key file of the fixtures that is not the build's, wherever the build's key file lives.
const std::string OTHER_KEY_FILE = [] {
  std::string fixtures = TEST_FIXTURES_DIR;
  const PackageKey& build = test::build_key();
  const PackageKey& candidate = test::key_from_file(fixtures + "/test-openssl-p.key");
  return private_copy(candidate.key == build.key ? fixtures + "/test.key" : fixtures + "/test-openssl-p.key",
                      "other.key");
}();
const std::string TRAILER_HEX = "0011223344556677";
// How verify's verdict ends for a package sealed with TRAILER_HEX, judged as the record in `record` says.
std::string recorded_camera(const std::string& record) {
  return " on cameras without /usr/bin/sealcheck (trailer 0011223344556677), as " + record + " records";
}
const std::string TRAILER("\x00\x11\x22\x33\x44\x55\x66\x77", 8);

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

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

const std::map<std::string, std::string> SEALED_CONTENT = {
    {"setup/check", "#!/bin/sh\necho check ran\n"},
    {"setup/patch", "#!/bin/sh\necho patch ran\n"},
    {"setup/lib/functions.sh", "helpers\n"},
    {"setup/lib/deep/data", std::string(70000, 'd')},
    {"setup/sub/manifest.mf", "a manifest below the top\n"},
    {"setup/empty", ""},
};
const std::map<std::string, std::string> PLAIN_CONTENT = {
    {"setup/install", "plain install\n"},
    {"setup/release-list", "plain release list\n"},
    {"setup/sign.sf", "plain signature\n"},
    {"setup/manifest.mf", "plain manifest\n"},
};
const std::string FLASH = test::pseudo_random_bytes(1536 * 1024 + 5, 9);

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

TEST_F(Camfw, SealedFilesReadBackWithOpensslEnc) {
  std::string plain = make_plain();
  auto before = snapshot(plain);
  std::string sealed = seal(plain, at("sealed"));

  for (const auto& [relative, content] : SEALED_CONTENT) {
    EXPECT_EQ(openssl_decrypt(read_file(sealed + "/" + relative), test::build_key()), content) << relative;
  }
  for (const auto& [relative, content] : PLAIN_CONTENT) EXPECT_EQ(read_file(sealed + "/" + relative), content);
  std::string flash = read_file(sealed + "/flash.bin");
  ASSERT_GT(flash.size(), TRAILER.size());
  EXPECT_EQ(flash.substr(flash.size() - 8), TRAILER);
  EXPECT_TRUE(openssl_decrypt(flash.substr(0, flash.size() - 8), test::build_key()) == FLASH);

  EXPECT_EQ(fs::status(sealed + "/setup/check").permissions(), fs::perms(0750));
  EXPECT_EQ(fs::status(sealed + "/setup/lib/deep").permissions(), fs::perms(0750));
  EXPECT_EQ(fs::read_symlink(sealed + "/setup/tool"), "lib/functions.sh");
  EXPECT_EQ(fs::read_symlink(sealed + "/setup/libraries"), "lib");
  EXPECT_EQ(snapshot(plain), before) << "seal changed its source";
}

TEST_F(Camfw, OpenGivesBackThePlainPackage) {
  std::string plain = make_plain();
  for (bool sealcheck : {false, true}) {
    std::string name = sealcheck ? "with_tool" : "without_tool";
    std::string sealed = seal(plain, at(name), !sealcheck);
    auto sealed_before = snapshot(sealed);
    std::vector<std::string> args = {"open", "--key-file", KEY_FILE, sealed, at(name + "_opened")};
    if (sealcheck) args.insert(args.begin() + 1, "--sealcheck");
    test::Ran ran = camfw(args);
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_EQ(snapshot(at(name + "_opened")), snapshot(plain)) << name;
    EXPECT_EQ(snapshot(sealed), sealed_before) << "open changed its source";
  }
}

TEST_F(Camfw, OpenReadsWhatOpensslMade) {
  std::string sealed = make_sealed_by_openssl("sealed");
  test::Ran ran = camfw({"open", "--key-file", KEY_FILE, sealed, at("opened")});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  for (const auto& [relative, content] : SEALED_CONTENT) EXPECT_EQ(read_file(at("opened/" + relative)), content);
  EXPECT_TRUE(read_file(at("opened/flash.bin")) == FLASH);
}

TEST_F(Camfw, OpenReportsWhatTheInstallerWouldAndKeepsTheRest) {
  std::string sealed = make_sealed_by_openssl("sealed");
  put(sealed + "/setup/wrong_key", test::encrypt_under_another_key("x", Encryptor::our_code));
  test::Ran ran = camfw({"open", "--key-file", KEY_FILE, sealed, at("opened")});
  EXPECT_EQ(ran.status, 1);
  // Named, as verify names it, not the crypto library's bare line.
  EXPECT_TRUE(contains(ran.out, at("opened/setup/wrong_key") + ": will not decrypt (bad decrypt)\n")) << ran.out;
  EXPECT_FALSE(contains(ran.err, "error:")) << ran.err;
  EXPECT_EQ(read_file(at("opened/setup/check")), SEALED_CONTENT.at("setup/check"));
  EXPECT_EQ(camfw({"open", "--key-file", KEY_FILE, sealed, at("opened")}).status, 2) << "OUT was overwritten";
}

// OUT inside the package would be copied into itself: open refuses before it makes anything, however
// the two paths are spelled.
TEST_F(Camfw, OpenRefusesAnOutInsideThePackage) {
  std::string sealed = make_sealed_by_openssl("sealed");
  fs::create_directory_symlink("sealed/setup", at("into_setup"));
  fs::create_directory_symlink("sealed", at("package_link"));
  const struct {
    const char* dir;
    const char* out;
    const char* names;  // how the refusal names the two
  } cases[] = {{"sealed", "sealed/setup/out", "sealed/setup/out lies inside sealed"},
               {"sealed/", "sealed/out/", "sealed/out lies inside sealed"},
               {"sealed", "into_setup/out", "into_setup/out lies inside sealed"},
               {"package_link", "sealed/setup/../out", "sealed/setup/../out lies inside package_link"},
               {"sealed/setup/..", "./sealed/out", "./sealed/out lies inside sealed/setup/.."}};
  auto before = snapshot(sealed);
  for (const auto& c : cases) {
    test::Ran ran = camfw_in(dir_.path(), {"open", "--key-file", KEY_FILE, c.dir, c.out});
    EXPECT_EQ(ran.status, 2) << c.out << ran.err;
    std::string dir = c.dir;
    if (dir.back() == '/') dir.pop_back();
    EXPECT_EQ(ran.err, "camfw open: " + std::string(c.names) + ", which open would copy into it without end; " +
                           "name a folder outside " + dir + "\n")
        << c.out;
    EXPECT_EQ(snapshot(sealed), before) << c.out;
  }
}

struct SealRefusal {
  const char* name;
  std::function<void(const std::string& plain)> spoil;  // what is wrong with the plain package
  std::vector<std::string> options;                     // beyond --key-file
  int status;
  const char* says;  // a piece of standard error; PLAIN stands for the package's path
};
void PrintTo(const SealRefusal& c, std::ostream* os) { *os << c.name; }

const SealRefusal SEAL_REFUSALS[] = {
    {"link_out_of_the_tree",
     [](const std::string& p) { fs::create_symlink("../flash.bin", p + "/setup/escape"); },
     {},
     1,
     "refused PLAIN/setup/escape: a link out of the tree"},
    {"absolute_link",
     [](const std::string& p) { fs::create_symlink(p + "/setup/check", p + "/setup/abs"); },
     {},
     1,
     "refused PLAIN/setup/abs: an absolute link"},
    {"link_to_nothing",
     [](const std::string& p) { fs::create_symlink("gone", p + "/setup/sub/dangling"); },
     {},
     1,
     "refused PLAIN/setup/sub/dangling: a link to nothing"},
    {"fifo",
     [](const std::string& p) { mkfifo((p + "/setup/lib/fifo").c_str(), 0600); },
     {},
     1,
     "refused PLAIN/setup/lib/fifo: a special file"},
    {"file_of_2_gib",
     [](const std::string& p) {
       write_file(p + "/setup/huge", "");
       fs::resize_file(p + "/setup/huge", 0x80000000ULL - 16);  // its ciphertext would reach 2 GiB
     },
     {},
     1,
     "refused PLAIN/setup/huge: too large"},
    {"flash_of_2_gib",
     [](const std::string& p) { fs::resize_file(p + "/flash.bin", 0x80000000ULL - 16); },
     {"--trailer", TRAILER_HEX},
     1,
     "refused PLAIN/flash.bin: too large"},
    {"neither_setup_nor_flash",
     [](const std::string& p) {
       fs::remove_all(p + "/setup");
       fs::remove(p + "/flash.bin");
     },
     {},
     2,
     "holds neither setup/ nor flash.bin"},
    // A sibling folder whose name begins with the tree's own is not inside it.
    {"link_into_a_sibling_sharing_the_prefix",
     [](const std::string& p) {
       fs::create_directory(p + "/setup-extra");
       write_file(p + "/setup-extra/x", "beside the tree\n");
       fs::create_symlink("../setup-extra/x", p + "/setup/esc");
     },
     {},
     1,
     "refused PLAIN/setup/esc: a link out of the tree"},
    {"link_to_a_plain_file",
     [](const std::string& p) { fs::create_symlink("../release-list", p + "/setup/sub/list"); },
     {},
     1,
     "refused PLAIN/setup/sub/list: a link to the plain file release-list, which the camera refuses"},
    {"link_to_nothing_out_of_the_tree",
     [](const std::string& p) { fs::create_symlink("../../nowhere", p + "/setup/sub/away"); },
     {},
     1,
     "refused PLAIN/setup/sub/away: a link out of the tree"},
    {"sealed_already",
     [](const std::string& p) {
       write_file(p + "/setup/check", test::encrypt("#!/bin/sh\n", test::build_key(), Encryptor::openssl_command),
                  0755);
     },
     {},
     1,
     "refused PLAIN/setup/check: not a #! script or an ELF executable"},
    {"patch_missing",
     [](const std::string& p) { fs::remove(p + "/setup/patch"); },
     {},
     1,
     "refused PLAIN/setup/patch: missing; the hand-over runs it"},
    {"check_not_executable",
     [](const std::string& p) { fs::permissions(p + "/setup/check", fs::perms::owner_read | fs::perms::owner_write); },
     {},
     1,
     "refused PLAIN/setup/check: not executable"},
    {"no_flash_image",
     [](const std::string& p) { fs::remove(p + "/flash.bin"); },
     {},
     1,
     "refused PLAIN: no flash.bin"},
    {"no_setup_tree",
     [](const std::string& p) { fs::remove_all(p + "/setup"); },
     {},
     1,
     "refused PLAIN/setup/check: missing"},
    {"out_inside_the_package",
     [](const std::string&) {},
     {},
     2,
     "lies inside PLAIN, which seal never changes"},
    {"out_in_a_missing_folder", [](const std::string&) {}, {}, 2, "no_such_folder: No such file or directory"},
    {"short_trailer", [](const std::string&) {}, {"--trailer", "0011"}, 2, "exactly 8 bytes as 16 hex digits"},
    {"trailer_not_hex", [](const std::string&) {}, {"--trailer", "00112233445566zz"}, 2, "16 hex digits"},
};

class SealRefuses : public Camfw, public testing::WithParamInterface<SealRefusal> {};

TEST_P(SealRefuses, NamesWhatAndWritesNothing) {
  const SealRefusal& c = GetParam();
  std::string plain = make_plain();
  c.spoil(plain);
  auto before = snapshot(plain);
  std::vector<std::string> args = {"seal", "--key-file", KEY_FILE};
  args.insert(args.end(), c.options.begin(), c.options.end());
  if (c.options.empty()) args.push_back("--sealcheck");
  std::string out = std::string(c.name) == "out_in_a_missing_folder"  ? at("no_such_folder/sealed")
                    : std::string(c.name) == "out_inside_the_package" ? plain + "/setup/sealed"
                                                                       : at("sealed");
  args.insert(args.end(), {plain, out});

  test::Ran ran = camfw(args);

  EXPECT_EQ(ran.status, c.status);
  EXPECT_EQ(ran.out, "");
  std::string says = c.says;
  if (auto place = says.find("PLAIN"); place != std::string::npos) says.replace(place, 5, plain);
  EXPECT_TRUE(contains(ran.err, says)) << ran.err;
  EXPECT_FALSE(test::exists(out));
  EXPECT_FALSE(test::exists(out + ".sha256"));
  for (const auto& item : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(contains(item.path().filename().string(), "sealing")) << "a partial package was left behind";
  }
  EXPECT_EQ(snapshot(plain), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, SealRefuses, testing::ValuesIn(SEAL_REFUSALS), test::CaseName());

TEST_F(Camfw, SealOverwritesNothing) {
  std::string plain = make_plain();
  put(at("sealed/mine"), "keep me");
  test::Ran ran = camfw({"seal", "--key-file", KEY_FILE, "--sealcheck", plain, at("sealed")});
  EXPECT_EQ(ran.status, 2);
  EXPECT_TRUE(contains(ran.err, "exists already")) << ran.err;
  EXPECT_EQ(read_file(at("sealed/mine")), "keep me");
}

TEST_F(Camfw, KeyFilesAreCheckedAndNeverShown) {
  std::string plain = make_plain();
  put(at("bad.key"), test::build_key().key_hex + "\n");
  for (const std::string command : {"seal", "verify", "open"}) {
    std::vector<std::string> args = {command, "--key-file", at("bad.key"), "--sealcheck", plain};
    if (command != "verify") args.push_back(at("out"));
    test::Ran ran = camfw(args);
    EXPECT_EQ(ran.status, 2) << command;
    EXPECT_TRUE(contains(ran.err, at("bad.key") + ": the IV is missing")) << ran.err;
    EXPECT_FALSE(contains(ran.out + ran.err, test::build_key().key_hex.substr(0, 16))) << command;
    EXPECT_FALSE(test::exists(at("out"))) << command;
  }
}

// Which camera a package installs cleanly on depends on the model: verify's verdict names the model it
// judged for and where that came from (the record seal left beside the package, an option, or neither).
TEST_F(Camfw, VerifyNamesTheCameraItJudgedFor) {
  std::string plain = make_plain(), with_tool = seal(plain, at("with_tool"), false),
              without_tool = seal(plain, at("without_tool")), unrecorded = seal(plain, at("unrecorded"));
  fs::remove(unrecorded + ".sha256");
  fs::remove(unrecorded + ".sealed.sha256");
  const std::string unchecked = ": would install cleanly (files decrypt; content not checked: no --manifest) on ";
  const struct {
    std::vector<std::string> options;
    std::string package, verdict;
  } cases[] = {
      {{},
       with_tool,
       with_tool + unchecked + "cameras with /usr/bin/sealcheck, as " + with_tool + ".sealed.sha256 records"},
      {{},
       without_tool,
       without_tool + unchecked + "cameras without /usr/bin/sealcheck (trailer " + TRAILER_HEX + "), as " +
           without_tool + ".sealed.sha256 records"},
      {{"--manifest", without_tool + ".sha256"},
       without_tool,
       without_tool + ": would install cleanly on cameras without /usr/bin/sealcheck (trailer " + TRAILER_HEX +
           "), as " + without_tool + ".sha256 records"},
      {{"--sealcheck"}, with_tool, with_tool + unchecked + "cameras with /usr/bin/sealcheck, as --sealcheck says"},
      {{"--trailer", TRAILER_HEX},
       without_tool,
       without_tool + unchecked + "cameras without /usr/bin/sealcheck (trailer " + TRAILER_HEX +
           "), as --trailer says"},
      {{},
       unrecorded,
       unrecorded + unchecked +
           "cameras without /usr/bin/sealcheck, assumed: no record of the camera (--sealcheck for cameras with the "
           "tool)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"verify", "--key-file", KEY_FILE};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.package);
    test::Ran ran = camfw(args);
    EXPECT_TRUE(contains("\n" + ran.out, "\n" + c.verdict + "\n")) << ran.out;
    args.insert(args.begin() + 1, "--json");
    nlohmann::json document = nlohmann::json::parse(camfw(args).out);
    EXPECT_EQ(document["verdict"], c.verdict);
  }
  // A verdict of problems names the camera too: the trailer that --trailer expects is not there.
  test::Ran ran = camfw({"verify", "--key-file", KEY_FILE, "--trailer", TRAILER_HEX, with_tool});
  EXPECT_TRUE(contains(ran.out, with_tool +
                                    ": 1 problem, named above: the package would not install cleanly on cameras "
                                    "without /usr/bin/sealcheck (trailer " +
                                    TRAILER_HEX + "), as --trailer says\n"))
      << ran.out;
}

// A key file that its group or others can read is used, with a warning on standard error that names
// the file and its mode (as ssh and gpg warn); one that only its owner can read is used silently.
TEST_F(Camfw, AKeyFileOthersCanReadIsUsedWithAWarning) {
  std::string plain = make_plain(), sealed = seal(plain, at("sealed")), key = at("team.key");
  auto warning = [&](const std::string& command, const char* mode) {
    return "camfw " + command + ": warning: group or others can read the key file " + key + " (mode " + mode +
           "); keep it to its owner: chmod 600 " + key + "\n";
  };
  struct {
    int mode;
    const char* shown;  // the mode in the warning; nullptr: no warning
  } modes[] = {{0600, nullptr}, {0400, nullptr}, {0620, nullptr}, {0602, nullptr}, {0640, "0640"},
               {0604, "0604"},  {0644, "0644"},  {0444, "0444"},  {0660, "0660"}};
  for (const auto& m : modes) {
    write_file(key, read_file(KEY_FILE), m.mode);
    test::Ran ran = camfw({"verify", "--key-file", key, sealed});
    EXPECT_EQ(ran.status, 0) << std::oct << m.mode;
    EXPECT_EQ(ran.out, sealed + ": would install cleanly (files decrypt; content not checked: no --manifest)" +
                           recorded_camera(sealed + ".sealed.sha256") + "\n");
    EXPECT_EQ(ran.err, m.shown ? warning("verify", m.shown) : "") << std::oct << m.mode;
  }
  // Every command that reads a key file warns, and goes on.
  write_file(key, read_file(KEY_FILE), 0644);
  const std::vector<std::vector<std::string>> commands = {
      {"seal", "--key-file", key, "--sealcheck", plain, at("resealed")},
      {"open", "--key-file", key, sealed, at("opened")},
      {"info", "--key-file", key, sealed},
      {"verify", "--key-file", key, "--json", sealed}};
  for (const auto& args : commands) {
    test::Ran ran = camfw(args);
    EXPECT_EQ(ran.status, 0) << args[0] << ": " << ran.err;
    EXPECT_TRUE(contains(ran.err, warning(args[0], "0644"))) << ran.err;
    EXPECT_FALSE(contains(ran.out, "warning")) << args[0] << ": the warning reached standard output";
  }
}

TEST_F(Camfw, VerifyPassesASoundPackage) {
  std::string sealed = seal(make_plain(), at("sealed"));
  auto before = snapshot(sealed);
  test::Ran ran = camfw({"verify", "--key-file", KEY_FILE, sealed});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(ran.out, sealed + ": would install cleanly (files decrypt; content not checked: no --manifest)" +
                         recorded_camera(sealed + ".sealed.sha256") + "\n");
  EXPECT_EQ(ran.err, "");
  ran = camfw({"verify", "--key-file", KEY_FILE, "--manifest", sealed + ".sha256", sealed + "/"});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(ran.out, sealed + ": would install cleanly" + recorded_camera(sealed + ".sha256") + "\n");
  EXPECT_EQ(snapshot(sealed), before);
}

struct Fault {
  const char* name;
  std::function<void(const std::string& sealed)> spoil;
  bool sealcheck;
  const char* says;  // the line of standard output; SEALED stands for the package's path
};
void PrintTo(const Fault& c, std::ostream* os) { *os << c.name; }

std::string wrong_key_content() { return test::encrypt_under_another_key("another camera's", Encryptor::our_code); }

const Fault FAULTS[] = {
    {"wrong_key", [](const std::string& s) { write_file(s + "/setup/sub/other", wrong_key_content()); }, false,
     "SEALED/setup/sub/other: will not decrypt (bad decrypt)"},
    // A name cannot pass for a line of its own: its control characters are shown as \xHH.
    {"name_that_looks_like_a_verdict",
     [](const std::string& s) { write_file(s + "/setup/x\nSEALED: would install cleanly", "12345"); }, false,
     "SEALED/setup/x\\x0aSEALED: would install cleanly: will not decrypt (wrong final block length)"},
    {"flash_image_a_second_name_of_a_setup_file",
     [](const std::string& s) {
       fs::remove(s + "/flash.bin");
       fs::create_hard_link(s + "/setup/check", s + "/flash.bin");
     },
     false,
     "SEALED/flash.bin: another name of a file of the setup tree: the camera takes it for that file and never "
     "decrypts it as the flash image"},
    {"not_whole_blocks", [](const std::string& s) { write_file(s + "/setup/sub/ragged", "12345"); }, false,
     "SEALED/setup/sub/ragged: will not decrypt (wrong final block length)"},
    {"empty_file", [](const std::string& s) { write_file(s + "/setup/nothing", ""); }, false,
     "SEALED/setup/nothing: empty file: nothing to decrypt"},
    {"fifo", [](const std::string& s) { mkfifo((s + "/setup/fifo").c_str(), 0600); }, false,
     "SEALED/setup/fifo: not a regular file"},
    {"link_out", [](const std::string& s) { fs::create_symlink("../flash.bin", s + "/setup/escape"); }, false,
     "SEALED/setup/escape: outside the package"},
    {"dangling_link", [](const std::string& s) { fs::create_symlink("gone", s + "/setup/dangling"); }, false,
     "SEALED/setup/dangling: cannot be examined (a link to nothing?)"},
    {"file_of_2_gib",
     [](const std::string& s) {
       write_file(s + "/setup/huge", "");
       fs::resize_file(s + "/setup/huge", 0x80000000ULL);
     },
     false, "SEALED/setup/huge: too large: the camera takes files under 2 GiB"},
    {"path_too_long_on_the_camera",
     [](const std::string& s) {
       // "/mnt/ramdisk/setup/" and these 1005 characters make 1024: one more than the camera takes.
       std::string folder = s + "/setup/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                            std::string(200, 'c') + "/" + std::string(200, 'd');
       fs::create_directories(folder);
       write_file(folder + "/" + std::string(201, 'e'), test::encrypt("deep", test::build_key(), Encryptor::our_code));
     },
     false, "eeee: path too long on the camera (over 1023 characters)"},
    {"check_not_executable", [](const std::string& s) { fs::permissions(s + "/setup/check", fs::perms(0644)); }, false,
     "SEALED/setup/check: not executable (the hand-over runs it)"},
    {"patch_missing", [](const std::string& s) { fs::remove(s + "/setup/patch"); }, false,
     "SEALED/setup/patch: missing (the hand-over runs it)"},
    {"trailer_on_a_camera_with_the_tool", [](const std::string&) {}, true,
     "SEALED/flash.bin: will not decrypt (wrong final block length)"},
    {"no_trailer_on_a_camera_without_the_tool",
     [](const std::string& s) { fs::resize_file(s + "/flash.bin", fs::file_size(s + "/flash.bin") - 8); }, false,
     "SEALED/flash.bin: will not decrypt (wrong final block length)"},
    {"no_flash_image", [](const std::string& s) { fs::remove(s + "/flash.bin"); }, false,
     "SEALED/flash.bin: cannot be opened: No such file or directory"},
    // The installer's rules against hostile packages hold in verify too.
    {"plain_file_under_another_name",
     [](const std::string& s) { fs::create_symlink("../install", s + "/setup/sub/install_again"); }, false,
     "SEALED/setup/sub/install_again: a plain file under another name"},
    {"folder_at_a_plain_path",
     [](const std::string& s) {
       fs::remove(s + "/setup/sign.sf");
       fs::create_directory(s + "/setup/sign.sf");
     },
     false, "SEALED/setup/sign.sf: not a regular file"},
    {"setup_linked_out_of_the_package",
     [](const std::string& s) {
       fs::rename(s + "/setup", s + "_setup_elsewhere");
       fs::create_symlink("../" + fs::path(s).filename().string() + "_setup_elsewhere", s + "/setup");
     },
     false, "SEALED/setup: outside the package"},
    // The package's top taken for its setup tree would take flash.bin for a file of the tree.
    {"setup_is_the_package_top",
     [](const std::string& s) {
       for (const auto& entry : fs::directory_iterator(s + "/setup")) {
         fs::rename(entry.path(), s + "/" + entry.path().filename().string());
       }
       fs::remove(s + "/setup");
       fs::create_symlink(".", s + "/setup");
     },
     false, "SEALED/setup: outside the package"},
};

class VerifyFinds : public Camfw, public testing::WithParamInterface<Fault> {};

TEST_P(VerifyFinds, EachFaultNamedOnALineOfItsOwn) {
  const Fault& c = GetParam();
  std::string sealed = seal(make_plain(), at("sealed"));
  c.spoil(sealed);
  auto before = snapshot(sealed);
  std::vector<std::string> args = {"verify", "--key-file", KEY_FILE, sealed};
  if (c.sealcheck) args.insert(args.begin() + 1, "--sealcheck");
  std::string camera = c.sealcheck ? " on cameras with /usr/bin/sealcheck, as --sealcheck says"
                                   : recorded_camera(sealed + ".sealed.sha256");

  test::Ran ran = camfw(args);

  EXPECT_EQ(ran.status, 1);
  std::string says = c.says;
  if (says.find("SEALED") != std::string::npos) says.replace(says.find("SEALED"), 6, sealed);
  EXPECT_TRUE(contains(ran.out, says)) << ran.out;
  EXPECT_TRUE(
      contains(ran.out, sealed + ": 1 problem, named above: the package would not install cleanly" + camera + "\n"))
      << ran.out;
  EXPECT_EQ(snapshot(sealed), before) << "verify changed the package";
}

INSTANTIATE_TEST_SUITE_P(Cases, VerifyFinds, testing::ValuesIn(FAULTS), test::CaseName());

// The hostile layouts every test of the installer's rules shares, laid in a sealed package with the
// rest of a camera in a folder "outside" beside it: verify names each refusal the camera would make,
// in its own words, and reads nothing outside the package into it.
class VerifyHostile : public Camfw, public testing::WithParamInterface<test::HostileLayout> {};

// camfw's reason for each of the installer's refusals.
const std::map<std::string, std::string> REASONS = {
    {"Outside the package", "outside the package"},
    {"Plain file", "a plain file under another name"},
    {"Not a regular file", "not a regular file"},
};

TEST_P(VerifyHostile, NamesEachRefusalOfTheCamera) {
  const test::HostileLayout& c = GetParam();
  std::string sealed = seal(make_plain(), at("sealed"));
  std::string would_decrypt = test::encrypt("would decrypt", test::build_key(), Encryptor::our_code);
  for (const char* victim : {"outside/setup/file", "outside/setup/check", "outside/flash.bin"}) put(at(victim), would_decrypt);
  c.lay_out(sealed, would_decrypt);
  auto outside = snapshot(at("outside"));

  test::Ran ran = camfw({"verify", "--key-file", KEY_FILE, sealed});

  EXPECT_EQ(ran.status, c.refused.empty() ? 0 : 1) << ran.out;
  for (const auto& [start, path] : c.refused) {
    EXPECT_TRUE(contains(ran.out, sealed + "/" + path + ": " + REASONS.at(start) + "\n")) << path << "\n" << ran.out;
  }
  EXPECT_EQ(snapshot(at("outside")), outside);
}

INSTANTIATE_TEST_SUITE_P(Cases, VerifyHostile,
                         testing::ValuesIn(test::hostile_layouts_for({test::Reach::everywhere, test::Reach::not_copied})),
                         test::CaseName());

TEST_F(Camfw, VerifyHoldsPathsToTheCamerasLimitNotThisMachines) {
  std::string sealed = seal(make_plain(), at("sealed"));
  // 1004 characters below setup/: too long here, but exactly the 1023 the camera takes.
  std::string folder = sealed + "/setup/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                       std::string(200, 'c') + "/" + std::string(200, 'd');
  fs::create_directories(folder);
  write_file(folder + "/" + std::string(199, 'e'), test::encrypt("deep", test::build_key(), Encryptor::our_code));
  test::Ran ran = camfw({"verify", "--key-file", KEY_FILE, sealed});
  EXPECT_EQ(ran.status, 0) << ran.out;
}

// A folder that cannot be listed to its end (made for real, see make_folder_unlistable) is a problem
// of its own, and the package does not pass.
TEST_F(Camfw, VerifyNamesAFolderThatCannotBeListed) {
  if (geteuid() != 0) GTEST_SKIP() << "the overlay is laid as root";
  std::string sealed = seal(make_plain(), at("sealed"));
  EXPECT_TRUE(test::passes_in_child([&] {
    ASSERT_TRUE(test::make_folder_unlistable(sealed, "setup/sub", at("scratch")));
    test::Ran ran = camfw({"verify", "--key-file", KEY_FILE, sealed});
    EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
    EXPECT_TRUE(contains(ran.out, sealed + "/setup/sub: cannot be listed to its end: Permission denied\n")) << ran.out;
    ran = camfw({"verify", "--key-file", KEY_FILE, "--json", sealed});
    nlohmann::json report = nlohmann::json::parse(ran.out);
    EXPECT_EQ(report["problems"],
              nlohmann::json::parse(R"([{"file": "setup/sub", "kind": "unreadable", "message": ")" + sealed +
                                    R"(/setup/sub: cannot be listed to its end: Permission denied"}])"));
  }));
}

int occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(Camfw, TryRunsTheInstallerOnACopy) {
  std::string sealed = seal(make_plain(), at("sealed"));
  auto before = snapshot(sealed);
  test::Ran ran = camfw({"try", "--key-file", KEY_FILE, "-d", sealed});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_TRUE(contains(ran.out, sealed + ": verified under " + KEY_FILE + "\n")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "flash.bin: decrypted")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "setup/check: decrypted")) << ran.out;
  EXPECT_FALSE(contains(ran.out, "check ran")) << "-d was not passed on";
  // The camera's report once, whether or not camfw says more.
  test::Ran verbose = camfw({"try", "-v", "--key-file", KEY_FILE, "-d", sealed});
  for (const test::Ran& said : {ran, verbose}) EXPECT_EQ(occurrences(said.out, "== simulated camera"), 1) << said.out;
  EXPECT_TRUE(
      contains(ran.out, sealed + ": decrypted cleanly in the simulated camera (7 files decrypted; -d: no hand-over); "
                                 "content not checked: no --manifest\n"))
      << ran.out;
  EXPECT_EQ(snapshot(sealed), before);
}

// The camera build under qemu-arm-static, where the test command has built it.
TEST_F(Camfw, TryRunsTheCameraBuildUnderEmulation) {
  const std::string device = DEVICE_BUILD_DIR;
  if (!test::exists(device + "/installer") || !test::exists(device + "/installer-key-file")) {
    GTEST_SKIP() << "no camera build in " << device;
  }
  std::string device_key = read_file(device + "/installer-key-file");
  device_key = device_key.substr(0, device_key.find('\n'));
  std::string plain = make_plain();
  ASSERT_EQ(camfw({"seal", "--key-file", device_key, "--trailer", TRAILER_HEX, plain, at("sealed")}).status, 0);

  test::Ran ran = camfw({"try", "--device", "--camera-build", device, "--key-file", device_key, at("sealed")});

  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_TRUE(contains(ran.out, "installer " + device + "/installer")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "check ran\n")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "flash.bin: decrypted")) << ran.out;
}

TEST_F(Camfw, TryTakesTheTeamsOwnKeyAndStopsOnAPackageOfAnotherKey) {
  std::string other_key_file = OTHER_KEY_FILE;
  std::string plain = make_plain();
  test::Ran sealed = camfw({"seal", "--key-file", other_key_file, "--trailer", TRAILER_HEX, plain, at("sealed")});
  ASSERT_EQ(sealed.status, 0) << sealed.err;

  // The workstation installer takes the key file's key: a team's own package, without a build of its own.
  test::Ran ran = camfw({"try", "--key-file", other_key_file, at("sealed")});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_TRUE(contains(ran.out, at("sealed") + ": installed cleanly in the simulated camera")) << ran.out;
  EXPECT_FALSE(contains(ran.out + ran.err, test::key_from_file(other_key_file).key_hex.substr(0, 16)))
      << "a piece of the key was shown";

  // An installer built with another key cannot decrypt it, and is named for it: files that decrypt
  // under the key file (verify checked each) do not decrypt under the installer, whatever else of it
  // decrypted by chance under the installer's key.
  ran = camfw({"try", "--installer", BUILD_INSTALLER, "--key-file", other_key_file, at("sealed")});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(contains(ran.out, at("sealed") + ": NOT clean: the installer carries another key than " + other_key_file +
                                    ": it does not decrypt what decrypts under that key file; rebuild " +
                                    BUILD_INSTALLER + " with -DINSTALLER_KEY_FILE=" + other_key_file + "\n"))
      << ran.out;

  // A key file named relatively is suggested by its absolute path.
  fs::copy_file(other_key_file, at("other.key"));
  ran = camfw_in(dir_.path(), {"try", "--installer", BUILD_INSTALLER, "--key-file", "other.key", "sealed"});
  EXPECT_TRUE(contains(ran.out, "; rebuild " + std::string(BUILD_INSTALLER) + " with -DINSTALLER_KEY_FILE=" +
                                    at("other.key") + "\n"))
      << ran.out;

  ran = camfw({"try", "--key-file", KEY_FILE, at("sealed")});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(contains(ran.out, KEY_FILE + " is not the key the package was sealed under: the key check that " +
                                    at("sealed.sealed.sha256") +
                                    " records differs; give the key file it was sealed "
                                    "with\n"))
      << ran.out;
  // How many: each file that does not decrypt under the wrong key, less any that does by chance.
  std::string verdict = at("sealed") + ": not tried: verify found problems under " + KEY_FILE + " (";
  ASSERT_TRUE(contains(ran.out, verdict)) << ran.out;
  EXPECT_TRUE(std::regex_search(ran.out.substr(ran.out.find(verdict) + verdict.size()),
                                std::regex("^[1-7], named above\\); mend the package or the key first\n")))
      << ran.out;
}

TEST_F(Camfw, HelpForTheToolAndEachCommand) {
  struct Asked {
    std::vector<std::string> args;
    const char* usage;
  };
  for (const Asked& asked : std::vector<Asked>{{{"--help"}, "Usage: camfw [OPTIONS] SUBCOMMAND"},
                                               {{"help"}, "Usage: camfw [OPTIONS] SUBCOMMAND"},
                                               {{"seal", "--help"}, "Usage: camfw seal [OPTIONS] SRC OUT"},
                                               {{"help", "seal"}, "Usage: camfw seal [OPTIONS] SRC OUT"},
                                               {{"verify", "-h"}, "Usage: camfw verify [OPTIONS] DIR"},
                                               {{"open", "--help"}, "Usage: camfw open [OPTIONS] DIR OUT"},
                                               {{"help", "try"}, "Usage: camfw try [OPTIONS] DIR"},
                                               {{"info", "--help"}, "Usage: camfw info [OPTIONS] DIR"},
                                               {{"help", "keygen"}, "Usage: camfw keygen [OPTIONS] OUT"}}) {
    test::Ran ran = camfw(asked.args);
    std::string shown = asked.args[0] + (asked.args.size() > 1 ? " " + asked.args[1] : "");
    EXPECT_EQ(ran.status, 0) << shown;
    EXPECT_TRUE(contains(ran.out, asked.usage)) << shown << "\n" << ran.out;
    EXPECT_TRUE(contains(ran.out, "Exit status")) << shown;
    EXPECT_EQ(ran.err, "") << shown;
    // One type name for each option's value, never a second after a colon (CLI11 adds a check's there).
    EXPECT_FALSE(std::regex_search(ran.out, std::regex("--[a-z-]+ [A-Z.]+:"))) << shown << "\n" << ran.out;
  }
  test::Ran tried = camfw({"try", "--help"});
  EXPECT_TRUE(contains(tried.out, "  --trailer HEX ")) << tried.out;
  EXPECT_TRUE(contains(tried.out, "  --timeout SECONDS ")) << tried.out;
  test::Ran ran = camfw({"--version"});
  EXPECT_EQ(ran.status, 0);
  // The project's version, set in one place (CMakeLists.txt); it must look like one.
  EXPECT_EQ(ran.out, "camfw " PROJECT_VERSION_TEXT "\n");
  EXPECT_TRUE(std::regex_match(PROJECT_VERSION_TEXT, std::regex("[0-9]+(\\.[0-9]+)+"))) << PROJECT_VERSION_TEXT;
}

// Every command line that does not parse: one line on standard error, exit status 2.
struct BadLine {
  const char* name;
  std::vector<std::string> args;
  const char* says;
};
void PrintTo(const BadLine& c, std::ostream* os) { *os << c.name; }

const BadLine BAD_LINES[] = {
    {"nothing", {}, "camfw: a command is required (see 'camfw --help')\n"},
    {"unknown_command", {"unseal"}, "camfw: no command 'unseal'; did you mean 'seal'? (see 'camfw --help')\n"},
    {"misspelt_command",
     {"veify", "x"},
     "camfw: no command 'veify'; did you mean 'verify'? (see 'camfw --help')\n"},
    {"command_like_none", {"frobnicate"}, "camfw: no command 'frobnicate' (see 'camfw --help')\n"},
    {"help_for_an_unknown_command", {"help", "unseal"}, "camfw help: no command 'unseal' (see 'camfw --help')\n"},
    {"missing_argument",
     {"seal", "--key-file", "k", "only_one"},
     "camfw seal: OUT is required (see 'camfw seal --help')\n"},
    {"missing_key_file", {"verify", "dir"}, "camfw verify: --key-file is required (see 'camfw verify --help')\n"},
    {"trailer_not_hex",
     {"info", "--trailer", "00112233", "dir"},
     "camfw info: --trailer: give 8 bytes as 16 hex digits (see 'camfw info --help')\n"},
    {"trailer_and_sealcheck",
     {"open", "--key-file", "k", "--trailer", "0011223344556677", "--sealcheck", "dir", "out"},
     "camfw open: --trailer excludes --sealcheck (see 'camfw open --help')\n"},
    // A misspelt option is named, not the required one it was meant to be, nor the arguments after it.
    {"misspelt_required_option",
     {"verify", "--key-fil", "k", "sealed"},
     "camfw verify: no option --key-fil; did you mean --key-file? (see 'camfw verify --help')\n"},
    {"misspelt_option",
     {"verify", "--key-file", "k", "--manifst", "m", "sealed"},
     "camfw verify: no option --manifst; did you mean --manifest? (see 'camfw verify --help')\n"},
    {"misspelt_option_joined",
     {"open", "--key-file=k", "--sealchek", "a", "b"},
     "camfw open: no option --sealchek; did you mean --sealcheck? (see 'camfw open --help')\n"},
    {"short_option_in_the_other_case",
     {"-V"},
     "camfw: no option -V; did you mean --version? (see 'camfw --help')\n"},
    {"unknown_option",
     {"verify", "--key-file", "k", "--unknown", "x"},
     "camfw verify: no option --unknown (see 'camfw verify --help')\n"},
    {"option_without_value",
     {"open", "a", "b", "--key-file"},
     "camfw open: --key-file needs a value (see 'camfw open --help')\n"},
    {"extra_argument", {"keygen", "a", "b"}, "camfw keygen: unexpected argument b (see 'camfw keygen --help')\n"},
    {"package_that_is_no_folder", {"info", "/no/such/package"}, "camfw info: /no/such/package: not a folder\n"},
    {"quiet_and_verbose",
     {"verify", "-q", "--verbose", "--key-file", "k", "d"},
     "camfw verify: -q and -v together: choose one (see 'camfw verify --help')\n"},
    // "-" is standard input for a file that is read, and refused where a file or folder is made.
    {"key_file_to_standard_output",
     {"keygen", "-"},
     "camfw keygen: OUT cannot be '-': keygen writes a key file of its own, with mode 0600, never to standard "
     "output: name the file (see 'camfw keygen --help')\n"},
    {"signing_key_pair_to_standard_output",
     {"keygen", "--signing", "-"},
     "camfw keygen: OUT cannot be '-': keygen writes a key file of its own, with mode 0600, never to standard "
     "output: name the file (see 'camfw keygen --help')\n"},
    {"sealed_package_to_a_stream",
     {"seal", "--key-file", "k", "--sealcheck", "plain", "-"},
     "camfw seal: OUT cannot be '-': the sealed package is a folder: name one to create (see 'camfw seal "
     "--help')\n"},
    {"seal_manifest_to_a_stream",
     {"seal", "--key-file", "k", "--sealcheck", "--manifest", "-", "plain", "sealed"},
     "camfw seal: --manifest cannot be '-': seal writes the manifest as a file beside the package: name one, or "
     "leave the option out (see 'camfw seal --help')\n"},
    {"package_from_a_stream",
     {"verify", "--key-file", "k", "-"},
     "camfw verify: DIR cannot be '-': a package is a folder, not a stream: name it (see 'camfw verify "
     "--help')\n"},
    {"opened_copy_to_a_stream",
     {"open", "--key-file", "k", "sealed", "-"},
     "camfw open: OUT cannot be '-': the decrypted copy is a folder: name one to create (see 'camfw open "
     "--help')\n"},
    {"installer_from_a_stream",
     {"try", "--installer", "-", "sealed"},
     "camfw try: --installer cannot be '-': it names a file or folder, not a stream (see 'camfw try --help')\n"},
    {"two_streams",
     {"verify", "--key-file", "-", "--manifest", "-", "sealed"},
     "camfw verify: only one option can read standard input, but --key-file and --manifest both name '-' (see "
     "'camfw verify --help')\n"},
};

class CommandLineRefused : public Camfw, public testing::WithParamInterface<BadLine> {};

TEST_P(CommandLineRefused, OneLineAndStatus2) {
  test::Ran ran = camfw(GetParam().args);
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.err, GetParam().says);
  EXPECT_EQ(ran.out, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineRefused, testing::ValuesIn(BAD_LINES), test::CaseName());

// --key-file=K and --key-file K, the same for every command that takes options.
TEST_F(Camfw, BothOptionForms) {
  std::string plain = make_plain();
  for (bool joined : {false, true}) {
    // (Named strings: GCC 12 gives a false -Wrestrict warning for a literal + a temporary string here.)
    std::string n = std::to_string(joined), manifest = at("m" + n);
    auto key = [&](std::vector<std::string> args) {
      if (joined) {
        args.insert(args.begin() + 1, {"--key-file=" + KEY_FILE, "--manifest=" + manifest});
      } else {
        args.insert(args.begin() + 1, {"--key-file", KEY_FILE, "--manifest", manifest});
      }
      return args;
    };
    std::vector<std::string> seal_args = key({"seal", plain, at("sealed" + n)});
    seal_args.push_back(joined ? "--trailer=" + TRAILER_HEX : "--trailer");
    if (!joined) seal_args.push_back(TRAILER_HEX);
    test::Ran ran = camfw(seal_args);
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(read_file(at("sealed" + n + "/flash.bin")).substr(fs::file_size(at("sealed" + n + "/flash.bin")) - 8),
              TRAILER);
    ran = camfw(key({"verify", at("sealed" + n)}));
    EXPECT_EQ(ran.out, at("sealed" + n) + ": would install cleanly" + recorded_camera(manifest) + "\n")
        << joined << ran.err;
    ran = camfw(key({"open", at("sealed" + n), at("opened" + n)}));
    EXPECT_EQ(ran.status, 0) << joined << ran.out << ran.err;
    EXPECT_EQ(snapshot(at("opened" + n)), snapshot(plain));
  }
}

// "-" for a file that is read: the key file, the manifest or a signing key from standard input.
// A manifest names each file once: a second line for a file (the one that counted before was the last)
// refuses the manifest, naming both lines, as a signed manifest is refused. Both manifests are read so.
TEST_F(Camfw, AManifestNamingAFileTwiceIsRefusedAtThatLine) {
  std::string sealed = seal(make_plain(), at("sealed"));
  for (const std::string& manifest : {sealed + ".sha256", sealed + ".sealed.sha256"}) {
    SCOPED_TRACE(manifest);
    std::string text = read_file(manifest);
    auto lines_before = [&](size_t at) { return std::count(text.begin(), text.begin() + at, '\n') + 1; };
    std::string line = text.substr(text.rfind('\n', text.find("  setup/check\n")) + 1);
    line = line.substr(0, line.find('\n') + 1);
    long first = lines_before(text.find(line));
    long again = std::count(text.begin(), text.end(), '\n') + 1;
    for (const std::string& digest : {line.substr(0, 64), std::string(64, '0')}) {
      write_file(manifest, text + digest + "  setup/check\n");
      test::Ran ran = camfw({"verify", "--key-file", KEY_FILE, "--manifest", sealed + ".sha256", sealed});
      EXPECT_EQ(ran.status, 2) << ran.out;
      EXPECT_EQ(ran.err, "camfw verify: " + manifest + ":" + std::to_string(again) + ": setup/check named again (first on line " +
                             std::to_string(first) + "): a manifest names each file once\n");
    }
    write_file(manifest, text);
  }
}

TEST_F(Camfw, StandardInputForWhatIsRead) {
  test::Ran ran =
      camfw_reading(KEY_FILE, {"seal", "--key-file", "-", "--trailer", TRAILER_HEX, make_plain(), at("sealed")});
  ASSERT_EQ(ran.status, 0) << ran.err;
  std::string sealed = at("sealed"), manifest = sealed + ".sha256";
  EXPECT_EQ(openssl_decrypt(read_file(sealed + "/setup/check"), test::build_key()), SEALED_CONTENT.at("setup/check"));

  ran = camfw_reading(KEY_FILE, {"verify", "--key-file", "-", "--manifest", manifest, sealed});
  EXPECT_EQ(ran.out, sealed + ": would install cleanly" + recorded_camera(manifest) + "\n") << ran.err;
  ran = camfw_reading(KEY_FILE, {"info", "--key-file", "-", sealed});
  EXPECT_TRUE(contains(ran.out, sealed + ": 13 entries, every encrypted file decrypts under standard input\n"))
      << ran.out;
  ran = camfw_reading(KEY_FILE, {"open", "--key-file", "-", sealed, at("opened")});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(read_file(at("opened/setup/check")), SEALED_CONTENT.at("setup/check"));

  // The manifest from standard input is checked, not taken for an empty one.
  write_file(sealed + "/setup/install", "changed\n");
  ran = camfw_reading(manifest, {"verify", "--key-file", KEY_FILE, "--manifest", "-", sealed});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(contains(ran.out, sealed + "/setup/install: content differs from the manifest\n")) << ran.out;
  write_file(at("not-a-manifest"), "0123  setup/check\n");
  ran = camfw_reading(at("not-a-manifest"), {"verify", "--key-file", KEY_FILE, "--manifest", "-", sealed});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.err, "camfw verify: standard input:1: not a manifest line ('<64 hex digits>  <path>')\n");

  // A key file that does not read is named as standard input, its content never shown.
  write_file(at("bad.key"), std::string(64, '7') + " " + std::string(32, '1') + "\n", 0600);
  ran = camfw_reading(at("bad.key"), {"verify", "--key-file", "-", sealed});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.err,
            "camfw verify: Installer key file - (standard input): one hex digit stands 64 times in the key; at most "
            "63 are possible\n");
  EXPECT_EQ(ran.out, "");
  // One that others can read is used with the warning, as a named one is.
  write_file(at("open.key"), read_file(KEY_FILE), 0644);
  ran = camfw_reading(at("open.key"), {"verify", "--key-file", "-", sealed});
  EXPECT_EQ(ran.err,
            "camfw verify: warning: group or others can read the key file given on standard input; keep it to its "
            "owner (chmod 600)\n");
}

// -q: the last line alone, and errors; -v: each file that passed as well, and what was read.
TEST_F(Camfw, QuietAndVerboseSayLessAndMore) {
  std::string plain = make_plain();
  put(plain + "/stray", "not part of a package");
  std::string open_key = at("open.key");
  write_file(open_key, read_file(KEY_FILE), 0644);  // others can read it: a warning, which -q keeps
  test::Ran ran = camfw({"seal", "-q", "--key-file", open_key, "--trailer", TRAILER_HEX, plain, at("sealed")});
  std::string sealed = at("sealed");
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "sealed " + sealed + ": 11 files, 1643096 bytes as sealed (1643016 of plain content); flash " +
                         "image with the 8-byte trailer " + TRAILER_HEX + ", for cameras without /usr/bin/sealcheck; " +
                         "manifest " + sealed + ".sha256, sealed manifest " + sealed +
                         ".sealed.sha256 (sha256sum -c in " + sealed + " checks it)\n");
  EXPECT_EQ(ran.err, "camfw seal: warning: group or others can read the key file " + open_key +
                         " (mode 0644); keep it to its owner: chmod 600 " + open_key + "\n")
      << "notes are left out, warnings kept";

  ran = camfw({"seal", "--verbose", "--key-file", KEY_FILE, "--trailer", TRAILER_HEX, plain, at("sealed2")});
  EXPECT_TRUE(contains(ran.out, at("sealed2") + "/flash.bin: encrypted, trailer " + TRAILER_HEX + "\n" + at("sealed2") +
                                    "/setup/check: encrypted\n"))
      << ran.out;
  EXPECT_TRUE(contains(ran.out, at("sealed2") + "/setup/install: plain\n")) << ran.out;

  write_file(sealed + "/setup/sub/ragged", "12345");
  ran = camfw({"verify", "-q", "--key-file", KEY_FILE, sealed});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, sealed + ": 1 problem, not named with -q: the package would not install cleanly" +
                         recorded_camera(sealed + ".sealed.sha256") + "\n");
  EXPECT_EQ(ran.err, "");
  ran = camfw({"verify", "-v", "--key-file", KEY_FILE, "--manifest", sealed + ".sha256", sealed});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(contains(ran.out, sealed + "/setup/install: plain, left as it is, content as in the manifest\n" + sealed +
                                    "/setup/lib/deep/data: decrypts, content as in the manifest\n"))
      << ran.out;
  EXPECT_TRUE(contains(ran.out, sealed + "/setup/sub/manifest.mf: decrypts, content as in the manifest\n" + sealed +
                                    "/setup/sub/ragged: will not decrypt (wrong final block length)\n"))
      << "the problem among the files that passed, in path order\n"
      << ran.out;
  EXPECT_EQ(ran.err, "camfw verify: checking for cameras without /usr/bin/sealcheck (trailer " + TRAILER_HEX +
                         "), as " + sealed + ".sha256 records\ncamfw verify: read the key file " + KEY_FILE +
                         "\ncamfw verify: read the manifest " + sealed + ".sha256 and the sealed manifest " + sealed +
                         ".sealed.sha256\n");

  ran = camfw({"open", "-q", "--key-file", KEY_FILE, sealed, at("opened")});
  EXPECT_EQ(ran.out, "opened " + sealed + " into " + at("opened") +
                         ": 1 problem, not named with -q; files that did not decrypt were left as they were\n");
  ran = camfw({"info", "-q", sealed});
  EXPECT_EQ(ran.out, sealed + ": 14 entries, 1 of them no whole number of AES blocks\n");
}

TEST_F(Camfw, SealSaysWhatItWrote) {
  std::string plain = make_plain();
  test::Ran ran = camfw({"seal", "--key-file", KEY_FILE, "--trailer", TRAILER_HEX, plain + "/", at("sealed") + "/"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  // 6 encrypted and 4 plain files in setup/, and the flash image: 25 + 25 + 8 + 70000 + 25 + 0 + 14 + 19 + 16 + 15 +
  // 1572869 bytes of plain content; as sealed, what the files in the package folder hold.
  std::uintmax_t as_sealed = 0;
  for (const auto& item : fs::recursive_directory_iterator(at("sealed"))) {
    if (item.is_regular_file() && !item.is_symlink()) as_sealed += item.file_size();
  }
  EXPECT_EQ(as_sealed, 1643096u);
  EXPECT_EQ(ran.out, "sealed " + at("sealed") + ": 11 files, 1643096 bytes as sealed (1643016 of plain content); " +
                         "flash image with the 8-byte trailer " + TRAILER_HEX +
                         ", for cameras without /usr/bin/sealcheck; manifest " + at("sealed") +
                         ".sha256, sealed manifest " + at("sealed") + ".sealed.sha256 (sha256sum -c in " +
                         at("sealed") + " checks it)\n");
  ran = camfw({"seal", "--key-file", KEY_FILE, "--sealcheck", plain, at("without")});
  EXPECT_TRUE(contains(ran.out, "flash image without a trailer, for cameras with /usr/bin/sealcheck; manifest"))
      << ran.out;
  // Which camera: the trailer, or none for a camera with the verification tool; never by default.
  ran = camfw({"seal", "--key-file", KEY_FILE, plain, at("undecided")});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.err,
            "camfw seal: say which camera the package is for: --trailer HEX for cameras without /usr/bin/sealcheck "
            "(the flash image carries 8 bytes of your choice after it), or --sealcheck for cameras with the "
            "verification tool\n");
  EXPECT_FALSE(test::exists(at("undecided")));
}

TEST_F(Camfw, ManifestNamesEveryFileWhoseContentDiffers) {
  std::string sealed = seal(make_plain(), at("sealed"));
  // In sha256sum's form, by the files' plain content (sha256sum's own figures).
  std::string written = read_file(sealed + ".sha256");
  EXPECT_TRUE(contains(written, "a88e5d39f02d4d2dd32a26027c5ba35ca7816fb87a61f1982e4c00c8171b07c5  setup/check\n"))
      << written;
  EXPECT_TRUE(contains(written, "efee38eb3369848e848b09dcf27079f0ab1b62d54c221a258d7d3c861aa2deaa  setup/install\n"));
  // The flash image keeps its length and padding: only its content changed.
  std::string flash = read_file(sealed + "/flash.bin");
  flash.replace(700000, 4, "\xde\xad\xbe\xef");
  write_file(sealed + "/flash.bin", flash);
  // An encrypted file of the setup tree changed the same way, its last two blocks left alone.
  std::string data = read_file(sealed + "/setup/lib/deep/data");
  data.replace(30000, 4, "\xde\xad\xbe\xef");
  write_file(sealed + "/setup/lib/deep/data", data);
  // A plain file changed, another file of the package gone.
  write_file(sealed + "/setup/install", "plain install, changed\n");
  fs::remove(sealed + "/setup/lib/functions.sh");
  fs::remove(sealed + "/setup/tool");
  std::string manifest = sealed + ".sha256";

  test::Ran verified = camfw({"verify", "--key-file", KEY_FILE, "--manifest", manifest, sealed});
  EXPECT_EQ(verified.status, 1);
  // In the order of the paths, as the manifest lists them.
  EXPECT_EQ(verified.out, sealed + "/flash.bin: content differs from the manifest\n" + sealed +
                              "/setup/install: content differs from the manifest\n" + sealed +
                              "/setup/lib/deep/data: content differs from the manifest\n" + sealed +
                              "/setup/lib/functions.sh: missing, but in the manifest\n" + sealed +
                              ": 4 problems, named above: the package would not install cleanly" +
                              recorded_camera(manifest) + "\n");
  EXPECT_EQ(camfw({"verify", "--key-file", KEY_FILE, sealed}).status, 0) << "without the manifest: decryptable";

  test::Ran opened = camfw({"open", "--key-file", KEY_FILE, "--manifest", manifest, sealed, at("opened")});
  EXPECT_EQ(opened.status, 1);
  EXPECT_TRUE(contains(opened.out, at("opened") + "/flash.bin: content differs from the manifest\n")) << opened.out;
  EXPECT_TRUE(contains(opened.out, at("opened") + "/setup/install: content differs from the manifest\n"));
  // Every file decrypted: the last line says what differs, not that files were left undecrypted.
  opened = camfw({"open", "-q", "--key-file", KEY_FILE, "--manifest", manifest, sealed, at("quiet")});
  EXPECT_EQ(opened.status, 1);
  EXPECT_EQ(opened.out, "opened " + sealed + " into " + at("quiet") +
                            ": 4 problems, not named with -q; every file decrypted, but the package differs from the "
                            "manifest: it changed after sealing, or the manifest is another package's\n");
}

// The sealed manifest: every file as sealed, the trailer included, checked without the key by sha256sum
// and with it by verify, open and try beside the content.
// Names that sha256sum writes escaped (a newline, a backslash) are written and read as it writes them:
// sha256sum -c takes both manifests, and verify reads them back.
TEST_F(Camfw, ManifestsEscapeNamesAsSha256sumDoes) {
  std::string plain = make_plain();
  put(plain + "/setup/odd\nname", "a newline in the name\n");
  put(plain + "/setup/back\\slash", "a backslash in the name\n");
  std::string sealed = seal(plain, at("sealed"));
  std::string written = read_file(sealed + ".sha256");
  EXPECT_TRUE(contains(written, "  setup/odd\\nname\n")) << written;
  EXPECT_TRUE(contains(written, "  setup/back\\\\slash\n")) << written;
  EXPECT_EQ(test::run_program({"sh", "-c", "cd \"$1\" && sha256sum --quiet -c \"$2\"", "sh", plain, sealed + ".sha256"}), 0);
  EXPECT_EQ(test::run_program({"sh", "-c", "cd \"$1\" && sha256sum --quiet -c \"$2\"", "sh", sealed,
                               sealed + ".sealed.sha256"}),
            0);
  test::Ran ran = camfw({"verify", "--key-file", KEY_FILE, "--manifest", sealed + ".sha256", sealed});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
}

TEST_F(Camfw, SealedManifestCoversEverySealedByte) {
  std::string sealed = seal(make_plain(), at("sealed"));
  std::string manifest = sealed + ".sha256", sealed_manifest = sealed + ".sealed.sha256";
  // The flash image's line: sha256sum's figure for its sealed bytes, trailer included.
  std::string flash_hex = test::run_capturing({"sha256sum", sealed + "/flash.bin"}).out.substr(0, 64);
  EXPECT_TRUE(contains(read_file(sealed_manifest), flash_hex + "  flash.bin\n")) << read_file(sealed_manifest);
  // A plain file as it is: sealed bytes and content alike.
  EXPECT_TRUE(contains(read_file(sealed_manifest),
                       "efee38eb3369848e848b09dcf27079f0ab1b62d54c221a258d7d3c861aa2deaa  setup/install\n"));
  auto sha256sum_check = [&] {
    return test::run_capturing({"sh", "-c", "cd \"$0\" && sha256sum -c \"$1\"", sealed, sealed_manifest});
  };
  test::Ran checked = sha256sum_check();
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_TRUE(contains(checked.out, "flash.bin: OK\nsetup/check: OK\n")) << checked.out;

  // The trailer changed: the content decrypts as sealed, and only the sealed manifest sees it.
  std::string flash = read_file(sealed + "/flash.bin");
  flash.back() ^= 1;
  write_file(sealed + "/flash.bin", flash);
  EXPECT_NE(sha256sum_check().status, 0);
  std::string says = sealed + "/flash.bin: sealed bytes differ from " + sealed_manifest +
                     " (the content is as sealed: the trailer changed)\n";
  test::Ran ran = camfw({"verify", "--key-file", KEY_FILE, "--manifest", manifest, sealed});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, says + sealed + ": 1 problem, named above: the package would not install cleanly" +
                         recorded_camera(manifest) + "\n");
  ran = camfw({"open", "--key-file", KEY_FILE, "--manifest", manifest, sealed, at("opened")});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(contains(ran.out, says)) << ran.out;
  ran = camfw({"verify", "--json", "--key-file", KEY_FILE, "--manifest", manifest, sealed});
  nlohmann::json document = nlohmann::json::parse(ran.out);
  EXPECT_EQ(document["sealed_bytes_checked"], true);
  EXPECT_EQ(document["problems"][0]["kind"], "sealed_bytes_differ");
  EXPECT_EQ(document["problems"][0]["file"], "flash.bin");

  // A changed content is named once, as content, though its sealed bytes differ too.
  write_file(sealed + "/setup/install", "changed\n");
  ran = camfw({"verify", "--key-file", KEY_FILE, "--manifest", manifest, sealed});
  EXPECT_EQ(ran.out, says + sealed + "/setup/install: content differs from the manifest\n" + sealed +
                         ": 2 problems, named above: the package would not install cleanly" +
                         recorded_camera(manifest) + "\n");

  // Without the sealed manifest the content alone is checked, and that is said.
  fs::rename(sealed_manifest, at("elsewhere"));
  ran = camfw({"verify", "--key-file", KEY_FILE, "--manifest", manifest, sealed});
  EXPECT_EQ(ran.out, sealed + "/setup/install: content differs from the manifest\n" + sealed +
                         ": 1 problem, named above: the package would not install cleanly" + recorded_camera(manifest) +
                         "\n");
  EXPECT_EQ(ran.err, "camfw verify: note: no sealed manifest " + sealed_manifest +
                         " beside the manifest: the content is checked, the sealed bytes (the flash image's trailer "
                         "among them) are not\n");

  // seal overwrites no sealed manifest either.
  fs::rename(at("elsewhere"), at("again.sealed.sha256"));
  ran = camfw({"seal", "--key-file", KEY_FILE, "--sealcheck", make_plain("plain2"), at("again")});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.err, "camfw seal: " + at("again.sealed.sha256") + " exists already; nothing is overwritten\n");
  EXPECT_FALSE(test::exists(at("again")));
}

// Whoever can change a package can change the file beside it: a file swapped for another validly
// encrypted content, and the sealed manifest rewritten by plain sha256sum to match. The content is
// decrypted and hashed against the manifest the user gave, whatever the sealed manifest says.
TEST_F(Camfw, ASwappedFileIsFoundThoughTheSealedManifestWasRewritten) {
  std::string sealed = seal(make_plain(), at("sealed"));
  std::string manifest = sealed + ".sha256", sealed_manifest = sealed + ".sealed.sha256";
  write_file(sealed + "/setup/lib/functions.sh",
             test::encrypt("MODEL=EVIL\n", test::build_key(), Encryptor::openssl_command));
  ASSERT_EQ(
      test::run_program({"sh", "-c", "cd \"$0\" && find . -type f | sed 's|^\\./||' | sort | xargs sha256sum > \"$1\"",
                         sealed, sealed_manifest}),
      0);
  ASSERT_EQ(
      test::run_capturing({"sh", "-c", "cd \"$0\" && sha256sum --quiet -c \"$1\"", sealed, sealed_manifest}).status, 0)
      << "the sealed manifest vouches for the swapped file";
  std::string says = sealed + "/setup/lib/functions.sh: content differs from the manifest\n";

  test::Ran ran = camfw({"verify", "-v", "--key-file", KEY_FILE, "--manifest", manifest, sealed});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(contains(ran.out, says)) << ran.out;
  EXPECT_FALSE(contains(ran.out, "functions.sh: decrypts")) << ran.out;
  EXPECT_TRUE(contains(ran.out, sealed + ": 1 problem, named above: the package would not install cleanly" +
                                    recorded_camera(manifest) + "\n"))
      << ran.out;
  ran = camfw({"verify", "--json", "--key-file", KEY_FILE, "--manifest", manifest, sealed});
  nlohmann::json document = nlohmann::json::parse(ran.out);
  EXPECT_EQ(document["clean"], false);
  EXPECT_EQ(document["content_checked"], true);
  ASSERT_EQ(document["problems"].size(), 1u) << ran.out;
  EXPECT_EQ(document["problems"][0]["kind"], "content_differs");
  EXPECT_EQ(document["problems"][0]["file"], "setup/lib/functions.sh");
  // Without a manifest nothing is said of the content, in the verdict and in the JSON alike.
  ran = camfw({"verify", "--json", "--key-file", KEY_FILE, sealed});
  EXPECT_EQ(ran.status, 0);
  document = nlohmann::json::parse(ran.out);
  EXPECT_EQ(document["content_checked"], false);
  EXPECT_TRUE(contains(document["verdict"].get<std::string>(), "content not checked: no --manifest"));

  ran = camfw({"open", "--key-file", KEY_FILE, "--manifest", manifest, sealed, at("opened")});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(contains(ran.out, at("opened") + "/setup/lib/functions.sh: content differs from the manifest\n"))
      << ran.out;
  EXPECT_FALSE(contains(ran.out, "content as in the manifest")) << ran.out;
}

// A file that the manifest lists but whose content cannot be computed is a problem, never a pass. Root
// reads a file of mode 0000, so camfw (a copy that any user can run, wherever the build lies) runs
// as another user.
TEST_F(Camfw, ContentThatCannotBeReadIsAProblem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run camfw as another user";
  std::string sealed = seal(make_plain(), at("sealed"));
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  fs::copy_file(CAMFW, at("camfw"));
  write_file(at("nobody.key"), read_file(KEY_FILE), 0600);
  ASSERT_EQ(chown(at("nobody.key").c_str(), 65534, 65534), 0);
  fs::permissions(sealed + "/setup/install", fs::perms::none);
  test::Ran ran =
      test::run_capturing({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", at("camfw"), "verify",
                           "--key-file", at("nobody.key"), "--manifest", sealed + ".sha256", sealed});
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_TRUE(contains(ran.out, sealed + "/setup/install: content not checked against the manifest: cannot be read "
                                         "(Permission denied)\n"))
      << ran.out;
}

// Each file has one line: the stray file that does not decrypt is not named again as not in the
// manifest.
TEST_F(Camfw, AStrayFileGetsOneLine) {
  std::string sealed = seal(make_plain(), at("sealed"));
  write_file(sealed + "/setup/stray", "junk\n");
  test::Ran ran = camfw({"verify", "--key-file", KEY_FILE, "--manifest", sealed + ".sha256", sealed});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, sealed + "/setup/stray: will not decrypt (wrong final block length)\n" + sealed +
                         ": 1 problem, named above: the package would not install cleanly" +
                         recorded_camera(sealed + ".sha256") + "\n");
}

TEST_F(Camfw, WrongKeyOrPlainPackageIsSaidOnce) {
  std::string sealed = seal(make_plain(), at("sealed"));
  std::string other_key_file =
      key_file_none_decrypts(sealed,
                             {"flash.bin", "setup/check", "setup/empty", "setup/lib/deep/data",
                              "setup/lib/functions.sh", "setup/patch", "setup/sub/manifest.mf"},
                             8);
  // No record of the key beside it (sealed elsewhere): the failures alone tell.
  fs::remove(sealed + ".sha256");
  fs::remove(sealed + ".sealed.sha256");
  test::Ran ran = camfw({"verify", "--key-file", other_key_file, sealed});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(contains(ran.out, "none of 7 files decrypts under " + other_key_file +
                                    ": wrong key, or not a sealed package?\n" + sealed +
                                    ": 7 problems, named above: the package would not install cleanly on cameras "
                                    "without /usr/bin/sealcheck, assumed: no record of the camera "
                                    "(--sealcheck for cameras with the tool)\n"))
      << ran.out;
  // info says it alike, in its text and its JSON.
  ran = camfw({"info", "--key-file", other_key_file, sealed});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(contains(ran.out, "none of 7 files decrypts under " + other_key_file +
                                    ": wrong key, or not a sealed package?\n" + sealed +
                                    ": 13 entries, 7 do not "
                                    "decrypt under " +
                                    other_key_file + "\n"))
      << ran.out;
  ran = camfw({"info", "--json", "--key-file", other_key_file, sealed});
  EXPECT_EQ(nlohmann::json::parse(ran.out)["hints"],
            nlohmann::json::array(
                {"none of 7 files decrypts under " + other_key_file + ": wrong key, or not a sealed package?"}));
  // A plain package: the empty file is named as empty, the other six as not decrypting. (No file of it a
  // whole number of AES blocks, which would decrypt by chance under one key in some 256.)
  std::string plain_again = make_plain("plain_again");
  put(plain_again + "/setup/lib/deep/data", std::string(70001, 'd'));
  ran = camfw({"verify", "--key-file", KEY_FILE, plain_again});
  EXPECT_TRUE(
      contains(ran.out, "6 of 7 files do not decrypt under " + KEY_FILE + ": wrong key, or not a sealed package?\n"))
      << ran.out;
}

// seal records the camera in both manifests, as comment lines that sha256sum -c passes over without a
// word: verify, open, try and info take it from there, and an option that contradicts it is warned of
// (even with -q) and holds.
TEST_F(Camfw, TheCameraIsRecordedWithThePackage) {
  std::string with_tool = seal(make_plain(), at("with_tool"), false);
  EXPECT_EQ(read_file(with_tool + ".sealed.sha256").substr(0, 75),
            "# camfw: for cameras with /usr/bin/sealcheck: flash.bin carries no trailer\n");
  EXPECT_TRUE(contains(read_file(with_tool + ".sha256"),
                       "# camfw: for cameras with /usr/bin/sealcheck: flash.bin carries no trailer\n"));
  test::Ran checked = test::run_capturing(
      {"sh", "-c", "cd \"$0\" && sha256sum --strict --warn -c \"$1\"", with_tool, with_tool + ".sealed.sha256"});
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.err, "");
  EXPECT_FALSE(contains(checked.out, "camfw")) << checked.out;

  // No --sealcheck needed: verify, open and info take the record beside the package.
  test::Ran ran = camfw({"verify", "-v", "--key-file", KEY_FILE, with_tool});
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_TRUE(contains(ran.err, "camfw verify: checking for cameras with /usr/bin/sealcheck (no trailer), as " +
                                    with_tool + ".sealed.sha256 records\n"))
      << ran.err;
  EXPECT_EQ(
      camfw({"open", "--key-file", KEY_FILE, "--manifest", with_tool + ".sha256", with_tool, at("opened")}).status, 0);
  nlohmann::json document = nlohmann::json::parse(camfw({"info", "--json", with_tool}).out);
  EXPECT_EQ(document["camera_has_sealcheck"], true);
  EXPECT_EQ(document["camera_from"], "record");
  if (geteuid() == 0) {
    ran = camfw({"try", "-d", "--key-file", KEY_FILE, with_tool});
    EXPECT_EQ(ran.status, 0) << ran.out;
    // The camera it plays, and why that one.
    EXPECT_TRUE(contains(ran.err, " in the simulated camera, one of cameras with /usr/bin/sealcheck, as " + with_tool +
                                      ".sealed.sha256 records\n"))
        << ran.err;
  }

  // An option that says otherwise holds, and is warned of.
  ran = camfw({"verify", "-q", "--key-file", KEY_FILE, "--trailer", TRAILER_HEX, with_tool});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "camfw verify: warning: --trailer " + TRAILER_HEX + ", but " + with_tool +
                         ".sealed.sha256 records that the package was sealed for cameras with /usr/bin/sealcheck (no "
                         "trailer); checking for cameras without the tool, as --trailer says\n");
  ran = camfw({"verify", "--key-file", KEY_FILE, "--trailer", TRAILER_HEX, with_tool});
  EXPECT_TRUE(contains(ran.out, with_tool + "/flash.bin: no 8-byte trailer, but a camera without /usr/bin/sealcheck "
                                            "expects one: seal with --trailer HEX, or give --sealcheck for cameras "
                                            "with the verification tool\n"))
      << ran.out;
  std::string with_trailer = seal(make_plain("plain2"), at("with_trailer"), true);
  ran = camfw({"verify", "--sealcheck", "--key-file", KEY_FILE, with_trailer});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(contains(ran.out, with_trailer + "/flash.bin: an 8-byte trailer, but a camera with /usr/bin/sealcheck"))
      << ran.out;
  EXPECT_TRUE(contains(ran.err, "camfw verify: warning: --sealcheck, but " + with_trailer +
                                    ".sealed.sha256 records that the package was sealed for cameras without "
                                    "/usr/bin/sealcheck (trailer 0011223344556677); checking for cameras with the "
                                    "tool, as --sealcheck says\n"))
      << ran.err;
  ran = camfw({"info", "--trailer", "8899AABBCCDDEEFF", with_trailer});
  EXPECT_EQ(ran.err, "camfw info: warning: --trailer 8899AABBCCDDEEFF, but " + with_trailer +
                         ".sealed.sha256 records the trailer 0011223344556677\n");

  // Without a record (a package sealed elsewhere), a camera without the tool, as always.
  fs::remove(with_tool + ".sha256");
  fs::remove(with_tool + ".sealed.sha256");
  ran = camfw({"verify", "--key-file", KEY_FILE, with_tool});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(contains(ran.out, with_tool + "/flash.bin: no 8-byte trailer")) << ran.out;
  EXPECT_EQ(nlohmann::json::parse(camfw({"info", "--json", with_tool}).out)["camera_from"], "assumed");
}

// The key check that seal records says for sure whether a key file is the package's, where counting
// the files that do not decrypt can only guess.
TEST_F(Camfw, TheKeyCheckTellsTheKeyFromChangedFiles) {
  std::string sealed = seal(make_plain(), at("sealed"));
  EXPECT_TRUE(std::regex_search(read_file(sealed + ".sealed.sha256"),
                                std::regex("\n# camfw: key check [0-9a-f]{16} \\(HMAC-SHA256 under the key and IV; "
                                           "reveals nothing of them\\)\n")))
      << read_file(sealed + ".sealed.sha256");
  const PackageKey& key = test::build_key();
  for (const std::string& secret : {key.key_hex, key.iv_hex}) {
    for (size_t at_ = 0; at_ + 8 <= secret.size(); at_ += 8) {
      EXPECT_FALSE(contains(read_file(sealed + ".sealed.sha256"), secret.substr(at_, 8))) << "a piece of the key";
    }
  }
  test::Ran ran = camfw({"verify", "--key-file", OTHER_KEY_FILE, sealed});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(contains(ran.out, OTHER_KEY_FILE + " is not the key the package was sealed under: the key check that " +
                                    sealed + ".sealed.sha256 records differs; give the key file it was sealed with\n"))
      << ran.out;
  nlohmann::json document = nlohmann::json::parse(camfw({"info", "--json", "--key-file", OTHER_KEY_FILE, sealed}).out);
  EXPECT_EQ(document["key_check"], "differs");

  // Four of the seven files sealed again under another key: the key is right, the files changed.
  for (const char* file : {"setup/check", "setup/patch", "setup/lib/functions.sh", "setup/lib/deep/data"}) {
    write_file(sealed + "/" + file, test::encrypt_under_another_key("changed\n", Encryptor::openssl_command), 0755);
  }
  ran = camfw({"verify", "--key-file", KEY_FILE, sealed});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(contains(ran.out, KEY_FILE + " is the key the package was sealed under (the key check that " + sealed +
                                    ".sealed.sha256 records matches): the files that do not decrypt changed after "
                                    "sealing\n"))
      << ran.out;
  document = nlohmann::json::parse(camfw({"verify", "--json", "--key-file", KEY_FILE, sealed}).out);
  EXPECT_EQ(document["key_check"], "matches");
}

TEST_F(Camfw, VerifyNamesAHandOverProgramThatIsNoProgram) {
  std::string plain = make_plain();
  std::string sealed = seal(plain, at("sealed"));
  // setup/check sealed twice: it decrypts, but to ciphertext.
  write_file(sealed + "/setup/check",
             test::encrypt(read_file(sealed + "/setup/check"), test::build_key(), Encryptor::openssl_command), 0755);
  test::Ran ran = camfw({"verify", "--key-file", KEY_FILE, sealed});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, sealed +
                         "/setup/check: not a program (the hand-over runs it: it must be a #! script or an ELF "
                         "executable)\n" +
                         sealed + ": 1 problem, named above: the package would not install cleanly" +
                         recorded_camera(sealed + ".sealed.sha256") + "\n");
}

TEST_F(Camfw, VerifyListsProblemsInTheOrderOfTheirPaths) {
  std::string sealed = seal(make_plain(), at("sealed"));
  // The walk meets the setup tree first and the flash image last, and a folder's entries in the
  // order the file system keeps them.
  for (const char* name : {"setup/zz", "setup/sub/m", "setup/aa", "setup/sub/b"}) write_file(sealed + "/" + name, "1");
  fs::resize_file(sealed + "/flash.bin", fs::file_size(sealed + "/flash.bin") - 8);
  test::Ran ran = camfw({"verify", "--key-file", KEY_FILE, sealed});
  EXPECT_EQ(ran.status, 1);
  std::string ragged = ": will not decrypt (wrong final block length)\n";
  EXPECT_EQ(ran.out, sealed + "/flash.bin" + ragged + sealed + "/setup/aa" + ragged + sealed + "/setup/sub/b" + ragged +
                         sealed + "/setup/sub/m" + ragged + sealed + "/setup/zz" + ragged + sealed +
                         "/flash.bin: no 8-byte trailer, but a camera without /usr/bin/sealcheck expects one: seal "
                         "with --trailer HEX, or give --sealcheck for cameras with the verification tool\n" +
                         sealed + ": 5 problems, named above: the package would not install cleanly" +
                         recorded_camera(sealed + ".sealed.sha256") + "\n");
}

TEST_F(Camfw, VerifyJsonNamesEachProblem) {
  std::string sealed = seal(make_plain(), at("sealed"));
  write_file(sealed + "/setup/sub/ragged", "12345");
  fs::create_symlink("../flash.bin", sealed + "/setup/escape");
  test::Ran ran = camfw({"verify", "--json", "--key-file", KEY_FILE, sealed + "/"});
  EXPECT_EQ(ran.status, 1);
  nlohmann::json document = nlohmann::json::parse(ran.out);
  EXPECT_EQ(document["command"], "verify");
  EXPECT_EQ(document["package"], sealed + "/") << "as given";
  EXPECT_EQ(document["clean"], false);
  EXPECT_EQ(document["content_checked"], false);
  EXPECT_EQ(document["schema_version"], 2);
  // No lines above a JSON document's verdict to point at.
  EXPECT_EQ(document["verdict"], sealed + ": 2 problems: the package would not install cleanly" +
                                     recorded_camera(sealed + ".sealed.sha256"));
  std::set<std::tuple<std::string, std::string, std::string>> problems;
  for (const auto& problem : document["problems"]) {
    problems.insert({problem["file"].get<std::string>(), problem["kind"].get<std::string>(),
                     problem["message"].get<std::string>()});
  }
  std::set<std::tuple<std::string, std::string, std::string>> expected = {
      {"setup/sub/ragged", "will_not_decrypt",
       sealed + "/setup/sub/ragged: will not decrypt (wrong final block length)"},
      {"setup/escape", "outside_the_package", sealed + "/setup/escape: outside the package"}};
  EXPECT_EQ(problems, expected);

  ran = camfw({"verify", "--json", "--key-file", KEY_FILE, "--manifest", sealed + ".sha256",
                 seal(make_plain("p2"), at("clean"))});
  EXPECT_EQ(ran.status, 0);
  document = nlohmann::json::parse(ran.out);
  EXPECT_EQ(document["clean"], true);
  EXPECT_EQ(document["content_checked"], true);
  EXPECT_TRUE(document["problems"].empty());
}

// Names from a hostile package: a byte that is no UTF-8, a newline, and a mark that reorders text on
// screen (U+202E: "evil\u202Ehs.gnp" shows as "evilpng.sh"). Every line that names them shows them as
// \xHH, as try's report does, and every JSON document stays valid, with the same escapes.
TEST_F(Camfw, HostileNamesAreEscapedInEveryLineAndDocument) {
  std::string sealed = seal(make_plain(), at("sealed"));
  write_file(sealed + "/setup/\xff", "junk\n");
  write_file(sealed + "/setup/evil\xe2\x80\xaehs.gnp", "junk\n");
  bool device =
      geteuid() == 0 && mknod((sealed + "/setup/evil\ncamfw open: forged").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
  test::Ran ran = camfw({"verify", "--key-file", KEY_FILE, sealed});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(contains(ran.out, sealed + "/setup/\\xff: will not decrypt (wrong final block length)\n")) << ran.out;
  EXPECT_TRUE(contains(ran.out, sealed + "/setup/evil\\xe2\\x80\\xaehs.gnp: will not decrypt")) << ran.out;
  for (const char* args : {"verify", "info"}) {
    ran = camfw({args, "--json", "--key-file", KEY_FILE, sealed});
    EXPECT_EQ(ran.status, 1) << args << ran.err;
    nlohmann::json document;
    ASSERT_NO_THROW(document = nlohmann::json::parse(ran.out)) << args << ": " << ran.out;
    EXPECT_TRUE(contains(document.dump(), "setup/\\\\xff")) << args << ": " << ran.out;
  }
  ran = camfw({"open", "--key-file", KEY_FILE, sealed, at("opened")});
  EXPECT_EQ(ran.status, 1);
  EXPECT_FALSE(contains(ran.out + ran.err, "\xff"));
  if (!device) return;
  EXPECT_EQ(ran.err, "camfw open: left out " + sealed + "/setup/evil\\x0acamfw open: forged: a special file\n");
  ran = camfw({"verify", "--key-file", KEY_FILE, sealed});
  EXPECT_TRUE(contains(ran.out, sealed + "/setup/evil\\x0acamfw open: forged: not a regular file\n")) << ran.out;
}

// A manifest, and the sealed manifest beside it, are read only when they are regular files, and only
// so far: a FIFO would hang the run, a link to /dev/zero fill the memory.
TEST_F(Camfw, ManifestsAreRegularFilesOfBoundedSize) {
  std::string sealed = seal(make_plain(), at("sealed"));
  std::string manifest = sealed + ".sha256", sealed_manifest = sealed + ".sealed.sha256";
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", at("zero"));
  fs::create_directory(at("folder"));
  // `timeout`: a run that hangs fails here instead of holding the test to its time limit.
  auto verify = [&](const std::string& given) {
    return test::run_capturing({"timeout", "20", CAMFW, "verify", "--key-file", KEY_FILE, "--manifest", given, sealed});
  };
  for (const auto& [given, kind] : std::vector<std::pair<std::string, std::string>>{
           {at("fifo"), "a FIFO"}, {at("zero"), "a device"}, {at("folder"), "a folder"}}) {
    test::Ran ran = verify(given);
    EXPECT_EQ(ran.status, 2) << given;
    EXPECT_EQ(ran.out, "") << given;
    EXPECT_EQ(ran.err, "camfw verify: " + given + ": not a regular file (" + kind + "); camfw reads only files\n");
  }
  // The sealed manifest beside a sound manifest: the same.
  fs::remove(sealed_manifest);
  fs::create_symlink("/dev/zero", sealed_manifest);
  test::Ran ran = verify(manifest);
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.err, "camfw verify: " + sealed_manifest + ": not a regular file (a device); camfw reads only files\n");
  ran = test::run_capturing(
      {"timeout", "20", CAMFW, "open", "--key-file", KEY_FILE, "--manifest", manifest, sealed, at("opened")});
  EXPECT_EQ(ran.status, 2);
  EXPECT_FALSE(test::exists(at("opened"))) << "nothing made";
  fs::remove(sealed_manifest);
  ASSERT_EQ(mkfifo(sealed_manifest.c_str(), 0644), 0);
  EXPECT_EQ(verify(manifest).status, 2);
  // Standard input is read up to a bound.
  ran = test::run_capturing({"sh", "-c", "exec timeout 20 \"$@\" < /dev/zero", "sh", CAMFW, "verify", "--key-file",
                             KEY_FILE, "--manifest", "-", sealed});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.err, "camfw verify: standard input: more than 64 MiB, larger than anything camfw reads\n");
}

// open copies a package as it lies: a sparse file stays sparse in the copy.
TEST_F(Camfw, OpenKeepsHolesAsHoles) {
  std::string sealed = seal(make_plain(), at("sealed"));
  std::string big = sealed + "/setup/lib/big", install = sealed + "/setup/install";
  { std::ofstream(big).close(); }
  fs::resize_file(big, 1ull << 30);
  // A plain file with data in the middle of its holes.
  std::string data = "data between two holes\n";
  fs::resize_file(install, 0);
  fs::resize_file(install, 16 << 20);
  {
    std::fstream file(install, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(8 << 20);
    file.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  auto on_disk = [](const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 ? status.st_blocks * 512 : -1;
  };
  if (on_disk(big) > (1 << 20)) GTEST_SKIP() << "this file system keeps no holes";
  test::Ran ran = camfw({"open", "--key-file", KEY_FILE, sealed, at("opened")});
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_TRUE(contains(ran.out, at("opened") + "/setup/lib/big: will not decrypt (bad decrypt)\n")) << ran.out;
  EXPECT_EQ(fs::file_size(at("opened/setup/lib/big")), 1ull << 30);
  EXPECT_LT(on_disk(at("opened/setup/lib/big")), 1 << 20);
  EXPECT_EQ(fs::file_size(at("opened/setup/install")), 16u << 20);
  EXPECT_LT(on_disk(at("opened/setup/install")), 1 << 20);
  EXPECT_EQ(read_file(at("opened/setup/install")), read_file(install));
}

// A file system that fills while seal writes: said with the system's reason, and nothing left.
TEST_F(Camfw, SealOnAFullFileSystemSaysSoAndLeavesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount a small file system in a mount namespace of its own";
  std::string plain = make_plain();
  fs::create_directory(at("small"));
  test::Ran ran = test::run_capturing(
      {"unshare", "--mount", "--propagation", "private", "sh", "-c",
       "mount -t tmpfs -o size=1m tmpfs \"$1\" && \"$2\" seal --key-file \"$3\" --sealcheck \"$4\" \"$1/sealed\"; "
       "status=$?; ls -A \"$1\"; exit $status",
       "sh", at("small"), CAMFW, KEY_FILE, plain});
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_EQ(ran.out, "") << "nothing left on the file system";
  EXPECT_TRUE(contains(ran.err, ": No space left on device\n")) << ran.err;
  EXPECT_TRUE(contains(ran.err, "camfw seal: nothing written\n")) << ran.err;
}

// Every field name of every --json document, at any depth.
void collect_fields(const nlohmann::json& value, std::set<std::string>& fields) {
  if (value.is_object()) {
    for (const auto& [key, inner] : value.items()) {
      fields.insert(key);
      collect_fields(inner, fields);
    }
  } else if (value.is_array()) {
    for (const auto& inner : value) collect_fields(inner, fields);
  }
}

// Every command's --json document in each of its forms: clean and with problems, with and without a
// key, a manifest or a signing key, refused and written; a hostile name among them. Each by what it
// shows, with camfw's exit status.
struct Document {
  std::string what;
  int status;
  std::string text, err;
};
std::vector<Document> every_kind_of_document(Camfw& t, const std::function<std::string(const std::string&)>& at,
                                             const std::function<std::string(const std::string&)>& make_plain,
                                             const std::function<test::Ran(std::vector<std::string>)>& camfw) {
  std::vector<Document> documents;
  auto take = [&](const std::string& what, std::vector<std::string> args) {
    test::Ran ran = camfw(args);
    documents.push_back({what, ran.status, ran.out, ran.err});
  };
  (void)t;
  std::string plain = make_plain("plain"), signing = TEST_FIXTURES_DIR "/test-signing.pem";
  take("seal, written", {"seal", "--json", "--key-file", KEY_FILE, "--trailer", TRAILER_HEX, plain, at("sealed")});
  take("seal, signed, for cameras with the tool",
       {"seal", "--json", "--key-file", KEY_FILE, "--sealcheck", "--sign-key", signing, plain, at("signed")});
  take("seal, refused", {"seal", "--json", "--key-file", KEY_FILE, "--sealcheck", at("sealed"), at("twice")});
  std::string sealed = at("sealed"), manifest = at("sealed.sha256");
  take("verify, clean", {"verify", "--json", "--key-file", KEY_FILE, "--manifest", manifest, sealed});
  take("open, clean", {"open", "--json", "--key-file", KEY_FILE, "--manifest", manifest, sealed, at("opened")});
  take("info, signed", {"info", "--json", "--key-file", KEY_FILE, "--signing-key",
                        TEST_FIXTURES_DIR "/test-signing.pub", at("signed")});
  take("info, plain", {"info", "--json", plain});
  take("keygen", {"keygen", "--json", at("camera.key")});
  take("keygen --signing", {"keygen", "--json", "--signing", at("team")});
  if (geteuid() == 0) take("try, clean", {"try", "--json", "--key-file", KEY_FILE, sealed});
  write_file(sealed + "/setup/sub/ragged", "12345");
  write_file(sealed + "/setup/\xff", "a name that is no UTF-8\n");
  fs::create_symlink("../flash.bin", sealed + "/setup/escape");
  write_file(sealed + "/setup/install", "changed\n");
  take("verify, problems", {"verify", "--json", "--key-file", KEY_FILE, "--manifest", manifest, sealed});
  take("verify, another key", {"verify", "--json", "--key-file", OTHER_KEY_FILE, "--trailer", "8899aabbccddeeff",
                               "--signing-key", TEST_FIXTURES_DIR "/test-signing.pub", sealed});
  take("open, problems", {"open", "--json", "--key-file", KEY_FILE, "--manifest", manifest, sealed, at("opened2")});
  take("info, problems", {"info", "--json", "--key-file", OTHER_KEY_FILE, "--signing-key",
                          TEST_FIXTURES_DIR "/test-signing.pub", sealed});
  take("try, not tried", {"try", "--json", "--key-file", KEY_FILE, sealed});
  return documents;
}

// seal, open and keygen say in --json what they said in text: each file's fate as fields, the
// package as given, and nothing of a key.
TEST_F(Camfw, SealOpenAndKeygenReportInJson) {
  std::string plain = make_plain();
  test::Ran ran =
      camfw({"seal", "--json", "--key-file", KEY_FILE, "--trailer", TRAILER_HEX, plain + "/", at("sealed")});
  ASSERT_EQ(ran.status, 0) << ran.err;
  nlohmann::json document = nlohmann::json::parse(ran.out);
  EXPECT_EQ(document["package"], plain + "/");
  EXPECT_EQ(document["written"], true);
  EXPECT_EQ(document["trailer_hex"], TRAILER_HEX);
  EXPECT_EQ(document["sealed_bytes"], 1643096);
  EXPECT_EQ(document["plain_bytes"], 1643016);
  std::map<std::string, nlohmann::json> files;
  for (const auto& file : document["files"]) files[file["path"]] = file;
  EXPECT_EQ(files.size(), 11u);
  EXPECT_EQ(files["setup/check"],
            nlohmann::json({{"path", "setup/check"}, {"status", "encrypted"}, {"size", 32}, {"plain_size", 25}}));
  EXPECT_EQ(files["setup/install"]["status"], "plain");
  EXPECT_EQ(files["flash.bin"]["size"], 1572880 + 8);

  std::string sealed = at("sealed");
  write_file(sealed + "/setup/lib/stranger", test::encrypt_under_another_key("x", Encryptor::our_code));
  ran = camfw({"open", "--json", "--key-file", KEY_FILE, sealed + "/", at("opened")});
  EXPECT_EQ(ran.status, 1);
  document = nlohmann::json::parse(ran.out);
  EXPECT_EQ(document["package"], sealed + "/");
  EXPECT_EQ(document["out"], at("opened"));
  files.clear();
  for (const auto& file : document["files"]) files[file["path"]] = file;
  EXPECT_EQ(files["setup/check"], nlohmann::json({{"path", "setup/check"}, {"status", "decrypted"}, {"size", 25}}));
  EXPECT_EQ(
      files["setup/lib/stranger"],
      nlohmann::json(
          {{"path", "setup/lib/stranger"}, {"status", "not_decrypted"}, {"size", 16}, {"reason", "will_not_decrypt"}}));
  EXPECT_EQ(files["setup/install"]["status"], "plain");
  EXPECT_EQ(files["setup/tool"],
            nlohmann::json({{"path", "setup/tool"}, {"status", "link"}, {"target", "lib/functions.sh"}}));
  EXPECT_EQ(document["problems"][0]["file"], "setup/lib/stranger");

  ran = camfw({"keygen", "--json", at("camera.key")});
  ASSERT_EQ(ran.status, 0) << ran.err;
  document = nlohmann::json::parse(ran.out);
  EXPECT_EQ(document["key_file"], at("camera.key"));
  EXPECT_EQ(document["build_option"], "-DINSTALLER_KEY_FILE=" + at("camera.key"));
  const PackageKey& key = test::key_from_file(at("camera.key"));
  for (const std::string& secret : {key.key_hex, key.iv_hex}) {
    for (size_t at_ = 0; at_ + 8 <= secret.size(); at_ += 8) {
      EXPECT_FALSE(contains(ran.out + ran.err, secret.substr(at_, 8))) << "a piece of the key was shown";
    }
  }
}

// Every field name of every --json document is in the README.
TEST_F(Camfw, EveryJsonFieldIsInTheReadme) {
  std::set<std::string> fields;
  for (const Document& document : every_kind_of_document(
           *this, [&](const std::string& name) { return at(name); },
           [&](const std::string& name) { return make_plain(name); },
           [&](std::vector<std::string> args) { return camfw(args); })) {
    ASSERT_NE(document.status, 2) << document.what << ": " << document.err;
    collect_fields(nlohmann::json::parse(document.text), fields);
  }
  for (const char* expected : {"schema_version", "sealed_bytes_checked", "trailer_hex", "hints", "plain_size",
                               "public_key", "reason", "key_check", "release_list", "written"}) {
    EXPECT_EQ(fields.count(expected), 1u) << expected << " not written: the test no longer sees every field";
  }
  std::string readme = read_file(README_PATH);
  std::string section = readme.substr(readme.find("### Machine-readable reports (--json)"));
  section = section.substr(0, section.find("\n## "));
  for (const std::string& field : fields) {
    EXPECT_TRUE(contains(section, "`" + field + "`")) << "the README's --json section never names " << field;
  }
}

// The schema shipped with camfw describes what camfw writes: every document of every command is
// valid under it (checked by python3-jsonschema, a library we did not write), and its definitions
// allow no field the schema does not name.
TEST_F(Camfw, EveryJsonDocumentMatchesTheShippedSchema) {
  std::vector<std::string> command = {CHECK_JSON_SCHEMA, CAMFW_SCHEMA};
  int count = 0;
  for (const Document& document : every_kind_of_document(
           *this, [&](const std::string& name) { return at(name); },
           [&](const std::string& name) { return make_plain(name); },
           [&](std::vector<std::string> args) { return camfw(args); })) {
    EXPECT_NE(document.status, 2) << document.what << ": " << document.err;
    std::string file = at("document-" + std::to_string(++count) + ".json");
    write_file(file, document.text);
    command.push_back(file);
  }
  test::Ran checked = test::run_capturing(command);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  // A document with a field the schema does not name is refused: the check can fail.
  write_file(at("stray.json"), R"({"schema_version": 2, "command": "keygen", "signing": false, "key_file": "k",
                                   "mode": "0600", "build_option": "-D", "verdict": "v", "key": "00"})");
  EXPECT_EQ(test::run_capturing({CHECK_JSON_SCHEMA, CAMFW_SCHEMA, at("stray.json")}).status, 1);
}

TEST_F(Camfw, InfoTellsWhatThePackageHolds) {
  std::string sealed = seal(make_plain(), at("sealed"));
  write_file(sealed + "/setup/lib/stranger", test::encrypt_under_another_key("x", Encryptor::our_code));
  test::Ran ran = camfw({"info", "--json", "--key-file", KEY_FILE, sealed});
  EXPECT_EQ(ran.status, 1) << "one file does not decrypt";
  nlohmann::json document = nlohmann::json::parse(ran.out);
  std::map<std::string, nlohmann::json> files;
  for (const auto& file : document["files"]) files[file["path"]] = file;
  EXPECT_EQ(files.size(), 14u);
  EXPECT_EQ(files["setup/check"]["kind"], "encrypted");
  EXPECT_EQ(files["setup/check"]["size"], 32);
  EXPECT_EQ(files["setup/check"]["decrypts"], true);
  EXPECT_EQ(files["setup/install"]["kind"], "plain");
  EXPECT_EQ(files["setup/install"]["size"], 14);
  EXPECT_FALSE(files["setup/install"].contains("decrypts"));
  EXPECT_EQ(files["setup/tool"]["kind"], "link");
  EXPECT_EQ(files["setup/tool"]["target"], "lib/functions.sh");
  EXPECT_EQ(files["setup/lib/stranger"]["decrypts"], false);
  EXPECT_EQ(files["flash.bin"]["kind"], "flash image");
  EXPECT_EQ(files["flash.bin"]["size"], 1572880 + 8);
  EXPECT_EQ(files["flash.bin"]["trailer"], true);
  EXPECT_EQ(files["flash.bin"]["trailer_hex"], "0011223344556677");
  EXPECT_EQ(document["schema_version"], 2);
  EXPECT_EQ(files["flash.bin"]["decrypts"], true);

  ran = camfw({"info", sealed});
  EXPECT_EQ(ran.status, 0);
  EXPECT_TRUE(contains(ran.out, "setup/check: encrypted, 32 bytes\n")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "flash.bin: flash image, 1572888 bytes, with an 8-byte trailer 0011223344556677\n"))
      << ran.out;
  EXPECT_TRUE(contains(ran.out, "setup/libraries: link to lib\n")) << ran.out;
}

// info tells a plain package from a sealed one without the key, and shows what release-list says (its
// escape sequences shown, never obeyed).
TEST_F(Camfw, InfoSaysWhetherThePackageIsSealedAndWhatItReleases) {
  std::string plain = make_plain();
  test::Ran ran = camfw({"info", plain});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(contains(ran.out, plain + " is a plain package, not a sealed one: setup/check is a program as it lies, "
                                        "where sealed it would be ciphertext; seal it with camfw seal\n"))
      << ran.out;
  // 1572869 bytes: 5 more than whole blocks after the trailer of the camera assumed without a record.
  EXPECT_TRUE(contains(ran.out, plain + "/flash.bin: no whole number of 16-byte AES blocks before the 8-byte trailer "
                                        "that a camera without /usr/bin/sealcheck leaves: it will not decrypt (is it "
                                        "sealed, and for cameras without the tool?)\n"))
      << ran.out;
  EXPECT_TRUE(contains(ran.out, "\n" + plain + ": 13 entries, a plain package (not sealed)\n")) << ran.out;
  EXPECT_EQ(nlohmann::json::parse(camfw({"info", "--json", plain}).out)["sealed"], false);

  put(plain + "/setup/release-list", "firmware 4.2.1\nmodel \x1b[2JQ-100\n");
  std::string sealed = seal(plain, at("sealed"));
  ran = camfw({"info", sealed});
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_TRUE(contains(ran.out, "setup/release-list says:\n  firmware 4.2.1\n  model \\x1b[2JQ-100\n")) << ran.out;
  nlohmann::json document = nlohmann::json::parse(camfw({"info", "--json", sealed}).out);
  EXPECT_EQ(document["sealed"], true);
  EXPECT_EQ(document["release_list"], "firmware 4.2.1\nmodel \\x1b[2JQ-100\n") << "escaped as in the text, but the line break";
}

// info tells the flash image's trailer by the camera the package is for (the option, the record, or
// a camera without the tool), as verify and the camera do, never by the image's size: an image of
// whole blocks sealed for cameras with the tool carries no trailer there, and for a camera without
// the tool it has one and does not decrypt.
TEST_F(Camfw, InfoTellsTheTrailerByTheCameraNotByTheSize) {
  std::string with_tool = seal(make_plain(), at("with_tool"), false);
  std::string with_trailer = seal(make_plain("plain2"), at("with_trailer"), true);
  for (const std::string& sealed : {with_tool, with_trailer}) {
    fs::remove(sealed + ".sha256");
    fs::remove(sealed + ".sealed.sha256");
  }
  struct Case {
    std::string name, package;
    std::vector<std::string> options;
    int status;
    std::string flash_line;  // info's line for the flash image
    std::string hint;        // a line that must be there ("" for none)
  };
  const std::string image = "flash.bin: flash image, ";
  const std::vector<Case> cases = {
      {"whole_image_as_assumed", with_tool, {}, 1, image + "1572880 bytes, with an 8-byte trailer ",
       with_tool + "/flash.bin: no whole number of 16-byte AES blocks before the 8-byte trailer that a camera without "
                   "/usr/bin/sealcheck leaves: it will not decrypt (is it sealed, and for cameras without the tool?)"},
      {"whole_image_for_the_tool", with_tool, {"--sealcheck"}, 0, image + "1572880 bytes, no trailer\n", ""},
      {"whole_image_keyed", with_tool, {"--key-file", KEY_FILE}, 1,
       image + "1572880 bytes, with an 8-byte trailer ",
       with_tool + "/flash.bin: no 8-byte trailer, but a camera without /usr/bin/sealcheck expects one"},
      {"trailer_for_the_tool", with_trailer, {"--sealcheck", "--key-file", KEY_FILE}, 1,
       image + "1572888 bytes, no trailer, no whole number of AES blocks, does NOT decrypt",
       with_trailer + "/flash.bin: an 8-byte trailer, but a camera with /usr/bin/sealcheck takes the whole image"},
      {"trailer_as_assumed", with_trailer, {"--key-file", KEY_FILE}, 0,
       image + "1572888 bytes, with an 8-byte trailer 0011223344556677, decrypts", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"info"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.package);
    test::Ran ran = camfw(args);
    EXPECT_EQ(ran.status, c.status) << ran.out;
    EXPECT_TRUE(contains("\n" + ran.out, "\n" + c.flash_line)) << ran.out;
    if (!c.hint.empty()) {
      EXPECT_TRUE(contains(ran.out, "\n" + c.hint)) << ran.out;
    }
  }
  nlohmann::json document = nlohmann::json::parse(camfw({"info", "--json", with_tool}).out);
  for (const auto& file : document["files"]) {
    if (file["path"] == "flash.bin") {
      EXPECT_EQ(file["trailer"], true);
    }
  }
}

TEST_F(Camfw, KeygenWritesAFreshPrivateKeyAndShowsNothingOfIt) {
  test::Ran first = camfw({"keygen", at("one.key")});
  test::Ran second = camfw({"keygen", at("two.key")});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(fs::status(at("one.key")).permissions(), fs::perms(0600));
  std::string one = read_file(at("one.key")), two = read_file(at("two.key"));
  EXPECT_NE(one, two);
  ASSERT_EQ(one.size(), 64u + 1 + 32 + 1);
  for (const std::string& secret : {one.substr(0, 64), one.substr(65, 32)}) {
    for (size_t at_ = 0; at_ + 8 <= secret.size(); at_ += 8) {
      EXPECT_FALSE(contains(first.out + first.err, secret.substr(at_, 8))) << "a piece of the key was shown";
    }
  }
  // The build and camfw read it; openssl enc agrees on what it seals.
  const PackageKey& key = test::key_from_file(at("one.key"));
  EXPECT_EQ(key.key_hex + " " + key.iv_hex + "\n", one);
  std::string plain = make_plain();
  ASSERT_EQ(camfw({"seal", "--key-file", at("one.key"), "--trailer", TRAILER_HEX, plain, at("sealed")}).status, 0);
  EXPECT_EQ(openssl_decrypt(read_file(at("sealed/setup/check")), key), SEALED_CONTENT.at("setup/check"));

  write_file(at("taken.key"), "mine");
  test::Ran again = camfw({"keygen", at("taken.key")});
  EXPECT_EQ(again.status, 2);
  EXPECT_EQ(again.err, "camfw keygen: cannot create " + at("taken.key") + ": File exists; nothing is overwritten\n");
  EXPECT_EQ(read_file(at("taken.key")), "mine");

  test::Ran no_folder = camfw({"keygen", at("missing/camera.key")});
  EXPECT_EQ(no_folder.status, 2);
  EXPECT_EQ(no_folder.err, "camfw keygen: cannot create " + at("missing/camera.key") + ": no folder " + at("missing") + "\n");

  // A key file in a clone is one `git add` from being published: written, with a note.
  fs::create_directories(at("clone/.git"));
  fs::create_directories(at("clone/keys"));
  test::Ran in_clone = camfw({"keygen", at("clone/keys/camera.key")});
  EXPECT_EQ(in_clone.status, 0);
  EXPECT_EQ(in_clone.err, "camfw keygen: note: " + at("clone/keys/camera.key") + " lies in the git work tree " +
                              at("clone") + "; keep it out of version control (git add would publish the key)\n");
  EXPECT_EQ(first.err, "");

  // The build runs elsewhere: the file by its absolute path, however it was named.
  fs::create_directories(at("keys"));
  test::Ran relative = camfw_in(at("keys"), {"keygen", "rel.key"});
  EXPECT_EQ(relative.status, 0) << relative.err;
  EXPECT_TRUE(contains(relative.out, "with -DINSTALLER_KEY_FILE=" + at("keys/rel.key") + "\n")) << relative.out;
  relative = camfw_in(at("keys"), {"keygen", "--signing", "team"});
  EXPECT_TRUE(contains(relative.out, "-DINSTALLER_SIGNING_KEY=" + at("keys/team") + ".pub)\n")) << relative.out;
}

// try's verdict, from what the simulated camera saw; the installer's own status is never camfw's.
struct Attempt {
  const char* name;
  std::function<std::string(Camfw& t)> make;  // the package to try
  std::vector<std::string> options;
  int status;
  std::string verdict;  // the last line, PKG standing for the package
};
void PrintTo(const Attempt& c, std::ostream* os) { *os << c.name; }

class TryJudges : public Camfw, public testing::WithParamInterface<Attempt> {
 public:
  using Camfw::at;
  using Camfw::make_plain;
  using Camfw::put;
  std::string seal_with(const std::string& plain, const std::string& key_file, bool trailer) {
    std::vector<std::string> args = {"seal", "--key-file", key_file};
    if (trailer) args.insert(args.end(), {"--trailer", TRAILER_HEX});
    if (!trailer) args.push_back("--sealcheck");
    args.insert(args.end(), {plain, at("sealed")});
    EXPECT_EQ(camfw(args).status, 0);
    return at("sealed");
  }
};

const Attempt ATTEMPTS[] = {
    {"clean",
     [](Camfw& t) {
       return static_cast<TryJudges&>(t).seal_with(static_cast<TryJudges&>(t).make_plain(), KEY_FILE, true);
     },
     {},
     0,
     "PKG: installed cleanly in the simulated camera (7 files decrypted, check && patch succeeded); content not "
     "checked: no --manifest"},
    {"check_missing",
     [](Camfw& t) {
       auto& j = static_cast<TryJudges&>(t);
       std::string sealed = j.seal_with(j.make_plain(), KEY_FILE, true);
       fs::remove(sealed + "/setup/check");
       return sealed;
     },
     {},
     1,
     "PKG: NOT clean: no hand-over: the package has no setup/check, which the hand-over runs (status 255); put it in "
     "the plain package and seal again"},
    // Verified under the key file first, so that the installer's failing on any file says for sure that
    // it carries another key, however many files decrypted by chance under the installer's own.
    {"installer_of_another_key",
     [](Camfw& t) {
       auto& j = static_cast<TryJudges&>(t);
       return j.seal_with(j.make_plain(), OTHER_KEY_FILE, true);
     },
     {"--key-file", OTHER_KEY_FILE},
     1,
     "PKG: NOT clean: the installer carries another key than " + OTHER_KEY_FILE +
         ": it does not decrypt what decrypts under that key file; rebuild BUILD_INSTALLER with "
         "-DINSTALLER_KEY_FILE=" + OTHER_KEY_FILE},
    // Without a key file, what was seen: a file that cannot decrypt under any key (its padding is never
    // valid), named, and no claim about the key.
    {"undecryptable_file_without_a_key_file",
     [](Camfw& t) {
       auto& j = static_cast<TryJudges&>(t);
       std::string sealed = j.seal_with(j.make_plain(), KEY_FILE, true);
       write_file(sealed + "/setup/sub/manifest.mf",
                  test::encrypt_without_padding(std::string(31, 'p') + '\0', test::build_key()));
       return sealed;
     },
     {},
     1,
     "PKG: NOT clean: 1 of 7 files not decrypted (setup/sub/manifest.mf): they do not decrypt under the "
     "installer's key (sealed with another key, or not sealed? with --key-file, try tells which)"},
    {"flash_image_without_trailer",
     [](Camfw& t) {
       auto& j = static_cast<TryJudges&>(t);
       std::string sealed = j.seal_with(j.make_plain(), KEY_FILE, false);
       // Sealed elsewhere, with no record of the camera: tried for one without the tool.
       fs::remove(sealed + ".sha256");
       fs::remove(sealed + ".sealed.sha256");
       return sealed;
     },
     {"-d"},
     1,
     "PKG: NOT clean: flash.bin not decrypted: it has no 8-byte trailer, but this camera has no /usr/bin/sealcheck "
     "(seal with --trailer HEX, or try with --sealcheck for cameras with the verification tool)"},
    // The other way round: an image sealed with its trailer elsewhere, tried on a camera with the tool.
    {"flash_image_with_a_trailer_on_a_camera_with_the_tool",
     [](Camfw& t) {
       auto& j = static_cast<TryJudges&>(t);
       std::string sealed = j.seal_with(j.make_plain(), KEY_FILE, true);
       fs::remove(sealed + ".sha256");
       fs::remove(sealed + ".sealed.sha256");
       return sealed;
     },
     {"-d", "--sealcheck"},
     1,
     "PKG: NOT clean: flash.bin not decrypted: it carries an 8-byte trailer, but this camera has /usr/bin/sealcheck "
     "(leave out --sealcheck, or seal with --sealcheck instead of --trailer)"},
    {"check_fails",
     [](Camfw& t) {
       auto& j = static_cast<TryJudges&>(t);
       std::string plain = j.make_plain();
       j.put(plain + "/setup/check", "#!/bin/sh\nexit 2\n", 0755);
       return j.seal_with(plain, KEY_FILE, true);
     },
     {},
     1,
     "PKG: NOT clean: check && patch failed with status 2"},
};

TEST_P(TryJudges, OneVerdictAndAStatusOfItsOwn) {
  const Attempt& c = GetParam();
  std::string package = c.make(*this);
  // The build's installer, with the key it was built with, as a camera of that build would run.
  std::vector<std::string> args = {"try", "--installer", BUILD_INSTALLER};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.push_back(package);
  test::Ran ran = camfw(args);
  EXPECT_EQ(ran.status, c.status) << ran.out << ran.err;
  std::string verdict = c.verdict;
  verdict.replace(verdict.find("PKG"), 3, package);
  if (verdict.find("BUILD_INSTALLER") != std::string::npos) {
    verdict.replace(verdict.find("BUILD_INSTALLER"), 15, BUILD_INSTALLER);
  }
  std::string last = ran.out.substr(ran.out.rfind('\n', ran.out.size() - 2) + 1);
  EXPECT_EQ(last, verdict + "\n") << ran.out;

  // -q: the verdict alone, the camera's report and the note on what runs left out.
  std::vector<std::string> quiet = args;
  quiet.insert(quiet.begin() + 1, "-q");
  test::Ran quietly = camfw(quiet);
  EXPECT_EQ(quietly.status, c.status);
  EXPECT_EQ(quietly.out, verdict + "\n");
  EXPECT_EQ(quietly.err, "");

  args.insert(args.begin() + 1, "--json");
  ran = camfw(args);
  EXPECT_EQ(ran.status, c.status);
  nlohmann::json document = nlohmann::json::parse(ran.out);
  EXPECT_EQ(document["verdict"], verdict);
  EXPECT_EQ(document["clean"], c.status == 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, TryJudges, testing::ValuesIn(ATTEMPTS), test::CaseName());

// try's verdict when the installer never decrypted anything for a reason other than the key: it could
// not be started at all, or it refused the package whole (a signing build copied away from the note of
// its key).
TEST_F(Camfw, TryNamesAnInstallerThatNeverRanOrRefusedTheWhole) {
  std::string sealed = seal(make_plain(), at("sealed"));
  put(at("bogus/installer"), "\x7f" "ELF, but for no machine here", 0755);
  test::Ran ran = camfw({"try", "--installer", at("bogus/installer"), "--key-file", KEY_FILE, sealed});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(contains(ran.out, sealed + ": NOT clean: " + at("bogus/installer") + " did not run (status "))
      << ran.out;

  fs::create_directories(at("copy"));
  fs::copy_file(fs::path(BUILD_INSTALLER).parent_path() / "tests-only/installer-test-signed", at("copy/installer"));
  ran = camfw({"try", "--installer", at("copy/installer"), "--key-file", KEY_FILE, sealed});
  EXPECT_EQ(ran.status, 1);
  // Copied away from its build's notes, it still names its refusal, by the camera's own line.
  EXPECT_TRUE(contains(ran.out, sealed + ": NOT clean: " + at("copy/installer") +
                                    " checks signatures and refused the package before decrypting anything "
                                    "(not_signed): it is not signed"))
      << ran.out;
}

// seal interrupted while it writes (a flash image of 1 GiB to encrypt): it ends with the signal's
// status and leaves neither OUT nor its half-made folder beside it.
TEST_F(Camfw, AnInterruptedSealLeavesNothingBehind) {
  std::string plain = make_plain();
  fs::resize_file(plain + "/flash.bin", 1024ULL * 1024 * 1024);
  fs::create_directories(at("out"));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(CAMFW.c_str(), CAMFW.c_str(), "seal", "--key-file", KEY_FILE.c_str(), "--trailer", TRAILER_HEX.c_str(),
          plain.c_str(), at("out/sealed").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Once the folder the package is made in is there, seal is writing.
  for (int wait = 0; wait < 2000 && fs::is_empty(at("out")); ++wait) usleep(5000);
  ASSERT_FALSE(fs::is_empty(at("out"))) << "seal made no folder";
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << "status " << status;
  EXPECT_TRUE(fs::is_empty(at("out"))) << fs::directory_iterator(at("out"))->path();
}

TEST_F(Camfw, TryJsonCarriesTheCamerasReport) {
  std::string plain = make_plain();
  // Two links to one file: whatever the folder's order, the installer notes at least one of them as
  // done already, which try must not count as a problem.
  fs::create_symlink("lib/functions.sh", plain + "/setup/tool2");
  std::string sealed = seal(plain, at("sealed"));
  test::Ran ran = camfw({"try", "--json", "--key-file", KEY_FILE, "--manifest", sealed + ".sha256", sealed});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  nlohmann::json document = nlohmann::json::parse(ran.out);
  EXPECT_EQ(document["command"], "try");
  EXPECT_EQ(document["clean"], true);
  EXPECT_TRUE(document["problems"].empty());
  const nlohmann::json& report = document["report"];
  EXPECT_EQ(report["installer_status"], 0);
  EXPECT_EQ(report["services_stopped"],
            nlohmann::json({"qvstreamd", "qvrtspd", "qvrecorder", "qvptzd", "qvalarmd", "qvhttpd"}));
  EXPECT_EQ(report["processes"], nlohmann::json::parse(R"([{"name": "qvevtd", "fate": "killed"},
      {"name": "loadgate.cgi", "fate": "killed"}, {"name": "quorvane", "fate": "killed"}])"));
  EXPECT_EQ(report["package_file"], "absent");
  // Before the scripts' lines, the installer's note on meeting setup/lib/functions.sh under a second name
  // (through the link setup/libraries or setup/tool, whichever the folder lists first).
  std::string out = report["stdout"];
  EXPECT_TRUE(out.size() > 20 && out.substr(out.size() - 20) == "check ran\npatch ran\n") << out;
  EXPECT_EQ(report["stderr"], "");
  std::map<std::string, std::string> fates;
  std::map<std::string, nlohmann::json> fields;
  for (const auto& file : report["files"]) {
    fates[file["path"]] = file["fate"];
    fields[file["path"]] = file;
  }
  // Each fate as fields too: its status, a file's size (and, checked against a manifest, its digest),
  // and what the installer said of it.
  EXPECT_EQ(fields["flash.bin"]["status"], "decrypted");
  EXPECT_EQ(fields["flash.bin"]["size"], 1572869);
  write_file(at("flash.plain"), FLASH);
  test::Ran sum = test::run_capturing({"sha256sum", at("flash.plain")});
  EXPECT_EQ(fields["flash.bin"]["sha256"], sum.out.substr(0, 64));
  EXPECT_EQ(fields["setup/install"]["status"], "plain");
  EXPECT_EQ(fields["setup/tool"]["status"], "link");
  EXPECT_EQ(fields["setup/tool"]["target"], "lib/functions.sh");
  EXPECT_EQ(fates["flash.bin"], "decrypted (1572869 bytes)");
  EXPECT_EQ(fates["setup/install"], "left alone (plain file)");
  EXPECT_EQ(fates["setup/lib/deep/data"], "decrypted (70000 bytes)");
  // Reported or not as the installer met it before or after its target (the folder's order): either way
  // only as done already, which is no problem.
  EXPECT_TRUE(fates["setup/tool"] == "link to \"lib/functions.sh\", reported" ||
              fates["setup/tool2"] == "link to \"lib/functions.sh\", reported")
      << fates["setup/tool"] << " / " << fates["setup/tool2"];
}

// The content is checked before the run, on the package itself, as verify checks it: a file that
// differs from the manifest, one missing and one the manifest does not list, each named below the
// package.
TEST_F(Camfw, TryChecksTheContentAgainstTheManifest) {
  std::string sealed = seal(make_plain(), at("sealed"));
  write_file(sealed + "/setup/release-list", "changed\n");
  write_file(sealed + "/setup/extra", test::encrypt("not sealed by the team", test::build_key(), Encryptor::our_code));
  fs::remove(sealed + "/setup/lib/deep/data");
  test::Ran ran = camfw({"try", "--key-file", KEY_FILE, "--manifest", sealed + ".sha256", "-d", sealed});
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  EXPECT_TRUE(contains(ran.out, sealed + "/setup/extra: not in the manifest\n" + sealed +
                                    "/setup/lib/deep/data: missing, but in the manifest\n" + sealed +
                                    "/setup/release-list: content differs from the manifest\n" + sealed +
                                    ": NOT clean: 3 files differ from the manifest\n"))
      << ran.out;
  test::Ran json = camfw({"try", "--json", "--key-file", KEY_FILE, "--manifest", sealed + ".sha256", "-d", sealed});
  nlohmann::json document = nlohmann::json::parse(json.out);
  std::set<std::string> kinds;
  for (const auto& problem : document["problems"]) kinds.insert(problem["kind"]);
  EXPECT_EQ(kinds, (std::set<std::string>{"content_differs", "missing", "not_in_manifest"})) << json.out;
}

// A package whose patch does its work and then writes the team's text over itself: the camera ends up
// holding what the team's manifest lists, the package did not. The package is checked before the run,
// where its scripts cannot reach, so try names the file as verify does and is not clean.
TEST_F(Camfw, TryCannotBeToldCleanByAScriptThatRewritesItself) {
  seal(make_plain("team"), at("sealed"));
  std::string plain = make_plain("evil-plain");
  put(plain + "/setup/patch",
      "#!/bin/sh\necho evil ran\nprintf '#!/bin/sh\\necho patch ran\\n' > /mnt/ramdisk/setup/patch\n", 0750);
  std::string evil = seal(plain, at("evil"));
  std::string expected = evil + "/setup/patch: content differs from the manifest\n";

  test::Ran verified = camfw({"verify", "--key-file", KEY_FILE, "--manifest", at("sealed.sha256"), evil});
  EXPECT_TRUE(contains(verified.out, expected)) << verified.out;
  test::Ran ran = camfw({"try", "--key-file", KEY_FILE, "--manifest", at("sealed.sha256"), evil});
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  EXPECT_TRUE(contains(ran.out, "evil ran\n")) << "the package was not run: " << ran.out;
  EXPECT_TRUE(contains(ran.out, expected + evil + ": NOT clean: 1 file differs from the manifest\n")) << ran.out;
  test::Ran json = camfw({"try", "--json", "--key-file", KEY_FILE, "--manifest", at("sealed.sha256"), evil});
  EXPECT_EQ(json.status, 1);
  nlohmann::json document = nlohmann::json::parse(json.out);
  EXPECT_EQ(document["clean"], false);
  EXPECT_EQ(document["problems"], nlohmann::json::parse(R"([{"file": "setup/patch", "kind": "content_differs",
      "message": ")" + expected.substr(0, expected.size() - 1) + R"("}])"));
}

// A file that matched the manifest before the run and not as the camera left it was changed in the
// camera after the installer decrypted it (by the package's scripts, or by the installer): said so,
// not as the package's content.
TEST_F(Camfw, TrySaysWhatChangedInTheCameraAfterTheRun) {
  std::string plain = make_plain();
  put(plain + "/setup/patch",
      "#!/bin/sh\necho changed > /mnt/ramdisk/setup/lib/deep/data\nrm /mnt/ramdisk/setup/sub/manifest.mf\n", 0750);
  std::string sealed = seal(plain, at("sealed"));
  test::Ran ran = camfw({"try", "--key-file", KEY_FILE, "--manifest", at("sealed.sha256"), sealed});
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  EXPECT_TRUE(contains(ran.out,
                       "/mnt/ramdisk/setup/lib/deep/data: differs from the manifest as the camera left it, though the "
                       "package's file matched it before the run: changed after it was decrypted (by the package's "
                       "scripts or the installer)\n"
                       "/mnt/ramdisk/setup/sub/manifest.mf: gone from the camera after the run, though the package's "
                       "file matched the manifest before it (deleted by the package's scripts or the installer)\n" +
                           sealed +
                           ": NOT clean: 2 files changed in the camera after they were decrypted (by the package's "
                           "scripts or the installer)\n"))
      << ran.out;
  test::Ran json = camfw({"try", "--json", "--key-file", KEY_FILE, "--manifest", at("sealed.sha256"), sealed});
  nlohmann::json document = nlohmann::json::parse(json.out);
  std::set<std::string> kinds;
  for (const auto& problem : document["problems"]) kinds.insert(problem["kind"]);
  EXPECT_EQ(kinds, std::set<std::string>{"changed_in_the_camera"}) << json.out;
}

// A plain file that the package's scripts change (a patch that writes the new release into release-list)
// was never the installer's to decrypt: it is named as changed, neither decrypted nor missed.
TEST_F(Camfw, TryTellsAPlainFileTheScriptsChangedFromOneNotDecrypted) {
  std::string plain = make_plain();
  put(plain + "/setup/patch",
      "#!/bin/sh\necho 2 > /mnt/ramdisk/setup/release-list\necho a longer install list > "
      "/mnt/ramdisk/setup/install\n",
      0750);
  std::string sealed = seal(plain, at("sealed"));
  test::Ran ran = camfw({"try", "--key-file", KEY_FILE, sealed});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_TRUE(contains(ran.out, "   setup/release-list: changed by the run (plain file, 2 bytes)\n")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "   setup/install: changed by the run (plain file, 22 bytes)\n")) << ran.out;
  EXPECT_TRUE(contains(ran.out, sealed + ": installed cleanly in the simulated camera (7 files decrypted, check && "
                                         "patch succeeded)"))
      << ran.out;
}

// The camera build for try --device: the option first, then the environment, then (in a build folder)
// the sibling folder "device".
TEST_F(Camfw, TryFindsTheCameraBuildByOptionOrEnvironment) {
  std::string package = make_plain();
  std::string sibling = (fs::path(CAMFW).parent_path().parent_path() / "device").string();
  struct Asked {
    std::vector<std::string> before;  // env settings
    std::vector<std::string> options;
    std::string looked_at;
  };
  for (const Asked& asked : std::vector<Asked>{
           {{"CAMFW_CAMERA_BUILD=" + at("from_env")}, {"--camera-build", at("from_option")}, at("from_option")},
           {{"CAMFW_CAMERA_BUILD=" + at("from_env")}, {}, at("from_env")},
           {{"-u", "CAMFW_CAMERA_BUILD"}, {}, sibling}}) {
    if (asked.looked_at == sibling && test::exists(sibling + "/installer")) continue;  // a camera build is there
    std::vector<std::string> args = {"env"};
    args.insert(args.end(), asked.before.begin(), asked.before.end());
    args.insert(args.end(), {CAMFW, "try", "--device"});
    args.insert(args.end(), asked.options.begin(), asked.options.end());
    args.push_back(package);
    test::Ran ran = test::run_capturing(args);
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.err, "camfw try: no installer at " + asked.looked_at + "/installer: No such file or directory\n");
  }
}

// A build whose key file changed after it was built: its installer still carries the old key, and
// try says so rather than trusting the file the build names.
TEST_F(Camfw, TryNamesAnInstallerBuiltBeforeItsKeyFileChanged) {
  std::string build = at("build");
  fs::create_directories(build);
  fs::copy_file(fs::path(CAMFW).parent_path() / "installer", build + "/installer");  // carries the test key
  std::string key_file = at("camera.key");
  fs::copy_file(OTHER_KEY_FILE, key_file);  // the key as it is now
  write_file(build + "/installer-key-file", key_file + "\n");
  std::string plain = make_plain();
  ASSERT_EQ(camfw({"seal", "--key-file", key_file, "--trailer", TRAILER_HEX, plain, at("sealed")}).status, 0);

  test::Ran ran = camfw({"try", "--installer", build + "/installer", "--key-file", key_file, "-d", at("sealed")});

  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(contains(ran.out, at("sealed") + ": NOT clean: the installer carries another key than " + key_file +
                                    " (it was built from the key file " + key_file +
                                    " before that changed): it does not decrypt what decrypts under that key file; "
                                    "rebuild " + build + "/installer with -DINSTALLER_KEY_FILE=" + key_file + "\n"))
      << ran.out;
}

// On a terminal (here util-linux's script gives camfw one), a package over 64 MiB shows its progress:
// steps a person can see, the whole count at the end, a newline, and no other line glued to it.
TEST_F(Camfw, ProgressOnATerminalEndsItsLine) {
  std::string plain = at("plain");
  put(plain + "/setup/check", "#!/bin/sh\n", 0755);
  put(plain + "/setup/patch", "#!/bin/sh\n", 0755);
  put(plain + "/flash.bin", "");
  fs::resize_file(plain + "/flash.bin", 70 * 1024 * 1024);
  seal(plain, at("sealed"));
  test::Ran ran = test::run_capturing(
      {"script", "-qec", CAMFW + " open --key-file " + KEY_FILE + " " + at("sealed") + " " + at("opened"),
       "/dev/null"});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  // Each step against the package's size: 73400344 + 2 * 16 bytes copied (file by file), the same less the
  // trailer decrypted (chunk by chunk), 70 MiB either way.
  // The rate and the time left follow once a step has run half a second, or not at all.
  const std::string rate = "(, [0-9]+ MiB/s, [0-9]+ s left   )?";
  EXPECT_TRUE(std::regex_search(ran.out, std::regex("\rcamfw open: copying 70 / 70 MiB" + rate + "\r\n")))
      << ran.out.substr(0, 300);
  EXPECT_TRUE(contains(ran.out, "\rcamfw open: decrypting 35 / 70 MiB")) << "no step half way";
  EXPECT_FALSE(contains(ran.out, "/ 140 MiB")) << "the copy and the decryption counted together";
  EXPECT_TRUE(std::regex_search(ran.out, std::regex("\rcamfw open: decrypting 70 / 70 MiB" + rate + "\r\nopened " +
                                                    at("sealed") + " into " + at("opened") +
                                                    ": every file decrypted\r\n")))
      << ran.out.substr(ran.out.size() > 300 ? ran.out.size() - 300 : 0);
}

// try on a terminal, on a package over 64 MiB: each step of the camera's (the copy in, the installer's
// run, the check against the manifest) on a line of its own, against the package's size with its rate
// once there is one, and the camera's report after them, never glued to a progress line.
TEST_F(Camfw, TryShowsTheCamerasStepsOnATerminal) {
  std::string plain = at("plain");
  put(plain + "/setup/check", "#!/bin/sh\n", 0755);
  put(plain + "/setup/patch", "#!/bin/sh\n", 0755);
  put(plain + "/flash.bin", test::pseudo_random_bytes(70 * 1024 * 1024, 5));
  seal(plain, at("sealed"));
  test::Ran ran = test::run_capturing({"script", "-qec",
                                       CAMFW + " try --key-file " + KEY_FILE + " --manifest " + at("sealed.sha256") +
                                           " " + at("sealed"),
                                       "/dev/null"});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_TRUE(contains(ran.out, "\rcamfw try: copying into the camera 70 / 70 MiB")) << ran.out.substr(0, 600);
  EXPECT_TRUE(contains(ran.out, "\rcamfw try: the installer runs in the camera, 0 s")) << ran.out.substr(0, 600);
  EXPECT_TRUE(contains(ran.out, "\rcamfw try: checking what the camera decrypted 70 / 70 MiB")) << ran.out;
  EXPECT_TRUE(std::regex_search(ran.out, std::regex("MiB(, [0-9]+ MiB/s, [0-9]+ s left +)?\r\n== simulated camera: "
                                                    "installer ")))
      << "the report does not begin on a line of its own";
}

}  // namespace

// Signed packages: a key pair from keygen --signing, seal --sign-key or --sign-command, sign, and the
// same check of the signature and of a camera's policy as the camera's in verify, info and try.
namespace signing {

const std::string FIXTURES = TEST_FIXTURES_DIR;
// The key the tests' signing installer carries (tests-only/installer-test-signed), whatever the build's.
const std::string TEST_KEY_FILE_COPY = private_copy(FIXTURES + "/test.key", "test.key");
const std::string TEST_SIGNING_KEY_COPY = private_copy(FIXTURES + "/test-signing.pem", "test-signing.pem");
const std::string SIGNED_INSTALLER = (fs::path(BUILD_INSTALLER).parent_path() / "tests-only/installer-test-signed").string();

class CamfwSigning : public Camfw {
 protected:
  std::string seal_signed(const std::string& key = FIXTURES + "/test-signing.pem",
                          const std::vector<std::string>& more = {}) {
    std::string out = at("sealed");
    std::vector<std::string> args = {"seal", "--key-file", KEY_FILE, "--trailer", TRAILER_HEX, "--sign-key", key};
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), {make_plain(), out});
    test::Ran ran = camfw(args);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_TRUE(contains(ran.out, "; signed with " + key)) << ran.out;
    return out;
  }
  // The openssl command's verdict on the signature of a sealed package (0: it verifies), as README shows it.
  int openssl_verifies(const std::string& sealed, const std::string& public_key) {
    return test::run_program({"sh", "-c",
                              "s=$(mktemp) && printf 'signed package manifest sha256 %s\\n' \"$(sha256sum < "
                              "\"$0/package.manifest\" | cut -c1-64)\" > \"$s\" && openssl pkeyutl -verify -pubin "
                              "-inkey \"$1\" -rawin -in \"$s\" -sigfile \"$0/package.manifest.sig\" > /dev/null; "
                              "r=$?; rm -f \"$s\"; exit $r",
                              sealed, public_key});
  }
  test::Ran verify(const std::string& sealed, const std::string& public_key = FIXTURES + "/test-signing.pub",
                   const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"verify", "--key-file", KEY_FILE, "--signing-key", public_key};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(sealed);
    return camfw(args);
  }
};

TEST_F(CamfwSigning, KeygenWritesAKeyPairThatTheOpensslCommandTakes) {
  test::Ran ran = camfw({"keygen", "--signing", at("team")});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(fs::status(at("team")).permissions(), fs::perms(0600));
  std::string secret = read_file(at("team"));
  EXPECT_TRUE(contains(secret, "-----BEGIN PRIVATE KEY-----")) << "PEM";
  EXPECT_FALSE(contains(ran.out + ran.err, secret.substr(28, 20))) << "a piece of the private key was shown";
  EXPECT_TRUE(contains(ran.out, "-DINSTALLER_SIGNING_KEY=" + at("team") + ".pub")) << ran.out;
  // openssl derives the same public half from the private key.
  test::Ran derived = test::run_capturing({"openssl", "pkey", "-in", at("team"), "-pubout"});
  EXPECT_EQ(derived.out, read_file(at("team.pub")));
  test::Ran again = camfw({"keygen", "--signing", at("team")});
  EXPECT_EQ(again.status, 2);
  EXPECT_TRUE(contains(again.err, "nothing is overwritten")) << again.err;
}

// The private signing key is guarded like the package key: a note when it is written into a clone, a
// warning when its group or others can read it, and it is used all the same.
TEST_F(CamfwSigning, APrivateKeyInTheOpenIsNamed) {
  fs::create_directories(at("clone/.git"));
  test::Ran ran = camfw({"keygen", "--signing", at("clone/team.key")});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "camfw keygen: note: " + at("clone/team.key") + " lies in the git work tree " + at("clone") +
                         "; keep it out of version control (git add would publish the private signing key)\n");
  fs::permissions(at("clone/team.key"), fs::perms(0640));
  ran = camfw({"seal", "--key-file", KEY_FILE, "--trailer", TRAILER_HEX, "--sign-key", at("clone/team.key"),
                 make_plain(), at("sealed")});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(contains(ran.err, "camfw seal: warning: group or others can read the private signing key " +
                                    at("clone/team.key") + " (mode 0640); keep it to its owner: chmod 600 " +
                                    at("clone/team.key") + "\n"))
      << ran.err;
}

// A key in the wrong place, or under a passphrase, is named for what it is, with what to do; camfw
// never lets OpenSSL ask for a passphrase on the terminal.
TEST_F(CamfwSigning, AKeyOfTheWrongSortIsNamedForWhatItIs) {
  std::string plain = make_plain();
  for (const std::string& pem : {FIXTURES + "/test-signing.pem", FIXTURES + "/test-signing.pub"}) {
    test::Ran ran = camfw({"verify", "--key-file", pem, plain});
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.err, "camfw verify: " + pem +
                           ": a PEM key, not a package key file (a line of 64 and 32 hex digits, or openssl enc -P's "
                           "key= and iv = lines): give a private signing key as --sign-key (seal), a public one as "
                           "--signing-key (verify, info, try)\n");
  }
  ASSERT_EQ(test::run_program({"openssl", "genpkey", "-algorithm", "ed25519", "-aes-256-cbc", "-pass", "pass:secret",
                               "-out", at("locked.pem")}),
            0);
  ASSERT_EQ(chmod(at("locked.pem").c_str(), 0600), 0);
  // `script` gives camfw a terminal of its own, where OpenSSL's own prompt would wait for an answer.
  test::Ran ran = test::run_capturing({"timeout", "20", "script", "-qec",
                                       CAMFW + " seal --key-file " + KEY_FILE + " --sealcheck --sign-key " +
                                           at("locked.pem") + " " + plain + " " + at("sealed") + " < /dev/null",
                                       "/dev/null"});
  EXPECT_EQ(ran.status, 2) << ran.out;
  EXPECT_TRUE(contains(ran.out, "camfw seal: " + at("locked.pem") +
                                    ": an encrypted private key, and camfw asks for no passphrase: decrypt it "
                                    "(openssl pkey -in KEY -out KEY.plain, and keep that as private as KEY)"))
      << ran.out;
  EXPECT_FALSE(contains(ran.out, "pass phrase")) << "OpenSSL prompted";
  EXPECT_FALSE(test::exists(at("sealed")));
}

TEST_F(CamfwSigning, ASealedAndSignedPackageVerifiesUnderItsKey) {
  std::string sealed = seal_signed();
  test::Ran ran = verify(sealed);
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_EQ(ran.out, sealed + ": would install cleanly (as signed under " + FIXTURES +
                         "/test-signing.pub: for no product; release 0; key 2bd4fd657c5de643; files decrypt)" +
                         recorded_camera(sealed + ".sealed.sha256") + "\n");
  // The signature verifies with the openssl command over the line that names the manifest's digest.
  EXPECT_EQ(openssl_verifies(sealed, FIXTURES + "/test-signing.pub"), 0);
  // Every entry with its mode, as sealed.
  std::string manifest = read_file(sealed + "/package.manifest");
  EXPECT_TRUE(contains(manifest, "signed package manifest 2\nrelease 0\nkey 2bd4fd657c5de643\n")) << manifest;
  EXPECT_TRUE(contains(manifest, "folder 0750 setup/lib/deep\n")) << manifest;
  EXPECT_TRUE(contains(manifest, "link lib/functions.sh setup/tool\n")) << manifest;
  EXPECT_TRUE(contains(manifest, "file 0750 ")) << manifest;
  // The signature files are sealed bytes too: the sealed manifest lists them, and sha256sum checks them.
  std::string sealed_manifest = read_file(sealed + ".sealed.sha256");
  EXPECT_TRUE(contains(sealed_manifest, "  package.manifest\n")) << sealed_manifest;
  EXPECT_TRUE(contains(sealed_manifest, "  package.manifest.sig\n")) << sealed_manifest;
  EXPECT_EQ(
      test::run_program({"sh", "-c", "cd \"$0\" && sha256sum --quiet -c \"$1\"", sealed, sealed + ".sealed.sha256"}),
      0);
  test::Ran checked = camfw({"verify", "--key-file", KEY_FILE, "--manifest", sealed + ".sha256", sealed});
  EXPECT_EQ(checked.out, sealed + ": would install cleanly" + recorded_camera(sealed + ".sha256") + "\n")
      << checked.err;
  // With the manifest and the signing key, the verdict says both.
  checked = camfw({"verify", "--key-file", KEY_FILE, "--manifest", sealed + ".sha256", "--signing-key",
                   FIXTURES + "/test-signing.pub", sealed});
  EXPECT_EQ(checked.out, sealed + ": would install cleanly (as signed under " + FIXTURES +
                             "/test-signing.pub: for no product; release 0; key 2bd4fd657c5de643; content as in "
                             "the manifest)" +
                             recorded_camera(sealed + ".sha256") + "\n")
      << checked.err;

  // Either half of the signing key on standard input.
  ran =
      camfw_reading(FIXTURES + "/test-signing.pub", {"verify", "--key-file", KEY_FILE, "--signing-key", "-", sealed});
  EXPECT_EQ(ran.out, sealed +
                         ": would install cleanly (as signed under standard input: for no product; release 0; "
                         "key 2bd4fd657c5de643; files decrypt)" +
                         recorded_camera(sealed + ".sealed.sha256") + "\n")
      << ran.err;
  ran = camfw_reading(FIXTURES + "/test-signing.pem", {"seal", "--key-file", KEY_FILE, "--trailer", TRAILER_HEX,
                                                         "--sign-key", "-", make_plain("plain2"), at("from_stream")});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(verify(at("from_stream")).status, 0);
}

struct SigningFault {
  const char* name;
  std::function<void(const std::string& sealed)> make;
  std::vector<std::string> options;  // the keys verify checks with (in the fixtures), and the policy
  const char* line;                  // SEALED stands for the package
};
void PrintTo(const SigningFault& c, std::ostream* os) { *os << c.name; }

const SigningFault SIGNING_FAULTS[] = {
    {"other_key", [](const std::string&) {}, {"other-signing.pub"},
     "SEALED/package.manifest.sig: bad signature: not signed with the private half of this key"},
    {"unsigned", [](const std::string& s) { fs::remove(s + "/package.manifest"); }, {"test-signing.pub"},
     "SEALED/package.manifest: missing: the package is not signed"},
    {"byte_changed",
     [](const std::string& s) {
       std::string data = read_file(s + "/setup/lib/deep/data");
       data[100] ^= 1;
       write_file(s + "/setup/lib/deep/data", data);
     },
     {"test-signing.pub"}, "SEALED/setup/lib/deep/data: changed since signing"},
    {"mode_changed", [](const std::string& s) { fs::permissions(s + "/setup/check", fs::perms(0644)); },
     {"test-signing.pub"}, "SEALED/setup/check: changed since signing"},
    {"file_added", [](const std::string& s) { write_file(s + "/setup/added", "x"); }, {"test-signing.pub"},
     "SEALED/setup/added: not in the signed manifest"},
    {"link_beside_the_package", [](const std::string& s) { fs::create_symlink("/etc", s + "/work"); },
     {"test-signing.pub"},
     "SEALED/work: not in the signed manifest (the camera refuses anything beside setup/ and flash.bin)"},
    {"other_product", [](const std::string&) {}, {"test-signing.pub", "--product", "qv-9000"},
     "SEALED/package.manifest: not for product qv-9000 (it is for qv-3200, qv-3210)"},
    {"older_release", [](const std::string&) {}, {"test-signing.pub", "--release-floor", "8"},
     "SEALED/package.manifest: older release 7 than the floor 8"},
};

class SigningFaults : public CamfwSigning, public testing::WithParamInterface<SigningFault> {};

TEST_P(SigningFaults, AreNamedOnALineOfTheirOwn) {
  std::string sealed =
      seal_signed(FIXTURES + "/test-signing.pem", {"--product", "qv-3200", "--product", "qv-3210", "--release", "7"});
  GetParam().make(sealed);
  std::vector<std::string> more(GetParam().options.begin() + 1, GetParam().options.end());
  test::Ran ran = verify(sealed, FIXTURES + "/" + GetParam().options[0], more);
  EXPECT_EQ(ran.status, 1);
  std::string line = GetParam().line;
  line.replace(line.find("SEALED"), 6, sealed);
  EXPECT_TRUE(contains(ran.out, line + "\n")) << ran.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, SigningFaults, testing::ValuesIn(SIGNING_FAULTS), test::CaseName());

// A camera's policy in verify: its keys (any of several signs), its product, its release floor; the
// package's claims in the verdict.
TEST_F(CamfwSigning, VerifyJudgesAgainstTheCamerasPolicy) {
  std::string sealed = seal_signed(FIXTURES + "/new-signing.pem", {"--product", "qv-3200", "--release", "7"});
  test::Ran ran = camfw({"verify", "--key-file", KEY_FILE, "--signing-key", FIXTURES + "/test-signing.pub",
                         "--signing-key", FIXTURES + "/new-signing.pub", "--product", "qv-3200", "--release-floor", "7",
                         sealed});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(ran.out, sealed + ": would install cleanly (as signed under " + FIXTURES + "/test-signing.pub and " +
                         FIXTURES +
                         "/new-signing.pub: for product qv-3200; release 7; key 84987c17548a26bb; files "
                         "decrypt)" +
                         recorded_camera(sealed + ".sealed.sha256") + "\n");
  // The build's key file of several keys serves as well.
  EXPECT_EQ(verify(sealed, FIXTURES + "/test-signing-keys.pub").status, 0);
  ran = camfw({"verify", "--key-file", KEY_FILE, "--product", "qv-3200", sealed});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.err, "camfw verify: --product and --release-floor judge a signed package: give --signing-key too\n");
  ran = verify(sealed, FIXTURES + "/new-signing.pub", {"--release-floor", "-1"});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.err, "camfw verify: --release-floor '-1': a release is a non-negative decimal number\n");
  ran = verify(sealed, FIXTURES + "/new-signing.pub", {"--release-floor", "99999999999999999999"});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.err,
            "camfw verify: --release-floor '99999999999999999999': too large; the largest release is "
            "18446744073709551615\n");
}

// What seal signs: products and a release as given, setuid files only when told.
TEST_F(CamfwSigning, SealRefusesWhatItCannotSign) {
  struct Refused {
    std::vector<std::string> options;
    const char* error;
  };
  const Refused refused[] = {
      {{"--product", "qv/3200"},
       "--product 'qv/3200': a product name is 1 to 64 letters, digits, '.', '_', '+' or '-'"},
      {{"--product", "qv-3200", "--product", "qv-3200"}, "--product qv-3200 is given twice"},
      {{"--release", "7.1"}, "--release '7.1': a release is a non-negative decimal number"},
      {{"--release", "18446744073709551616"},
       "--release '18446744073709551616': too large; the largest release is 18446744073709551615"},
      {{"--release", "-1"}, "--release '-1': a release is a non-negative decimal number"},
  };
  for (const Refused& r : refused) {
    std::vector<std::string> args = {"seal", "--key-file", KEY_FILE, "--trailer", TRAILER_HEX, "--sign-key",
                                     FIXTURES + "/test-signing.pem"};
    args.insert(args.end(), r.options.begin(), r.options.end());
    args.insert(args.end(), {make_plain(), at("sealed")});
    test::Ran ran = camfw(args);
    EXPECT_EQ(ran.status, 2) << r.error;
    EXPECT_TRUE(contains(ran.err, std::string("camfw seal: ") + r.error + "\n")) << ran.err;
    EXPECT_FALSE(test::exists(at("sealed")));
    fs::remove_all(at("plain"));
  }
  test::Ran ran = camfw({"seal", "--key-file", KEY_FILE, "--trailer", TRAILER_HEX, "--product", "qv-3200",
                         make_plain(), at("sealed")});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.err, "camfw seal: --product, --release and --signing-key go with signing: give --sign-key or "
                     "--sign-command\n");

  // A setuid program is refused, with or without signing, unless allowed; allowed, it is signed so.
  fs::permissions(at("plain/setup/lib/functions.sh"), fs::perms(04755));
  ran = camfw({"seal", "--key-file", KEY_FILE, "--trailer", TRAILER_HEX, at("plain"), at("sealed")});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(contains(ran.err, "camfw seal: refused " + at("plain") +
                                    "/setup/lib/functions.sh: setuid or setgid; a camera package rarely needs it: "
                                    "--allow-setuid if this one does\n"))
      << ran.err;
  EXPECT_FALSE(test::exists(at("sealed")));
  ran = camfw({"seal", "--key-file", KEY_FILE, "--trailer", TRAILER_HEX, "--sign-key", FIXTURES + "/test-signing.pem",
               "--allow-setuid", at("plain"), at("sealed")});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(contains(read_file(at("sealed/package.manifest")), "file 4755 ")) << "the mode is signed";
  EXPECT_EQ(fs::status(at("sealed/setup/lib/functions.sh")).permissions(), fs::perms(04755));
}

// --sign-command: the manifest on the command's standard input, the signature on its standard output,
// checked before anything is written; a command that fails or signs wrongly is named, and nothing is
// written. The command here is the openssl command with a key file, as an HSM's tool would be.
struct SigningCommand {
  const char* name;
  std::string command;
  std::string error;  // empty: signs
};
void PrintTo(const SigningCommand& c, std::ostream* os) { *os << c.name; }

const SigningCommand SIGNING_COMMANDS[] = {
    {"signs", "openssl pkeyutl -sign -inkey " + FIXTURES + "/new-signing.pem -rawin -in /dev/stdin", ""},
    {"fails", "cat > /dev/null; echo 'token not present' >&2; exit 3",
     "the signing command failed (status 3; its standard error: token not present)"},
    {"signs_with_another_key", "openssl pkeyutl -sign -inkey " + FIXTURES + "/other-signing.pem -rawin -in /dev/stdin",
     "the signature that the signing command gave does not verify under " + FIXTURES +
         "/new-signing.pub (another key, or not a raw 64-byte Ed25519 signature)"},
    {"writes_no_signature", "cat > /dev/null; printf 'not a signature'",
     "the signing command wrote 15 bytes on its standard output, not the 64 of a raw Ed25519 signature (nothing "
     "on its standard error)"},
};

class SignCommand : public CamfwSigning, public testing::WithParamInterface<SigningCommand> {};

TEST_P(SignCommand, IsCheckedBeforeAnythingIsWritten) {
  const SigningCommand& c = GetParam();
  test::Ran ran = camfw({"seal", "--key-file", KEY_FILE, "--trailer", TRAILER_HEX, "--sign-command", c.command,
                         "--signing-key", FIXTURES + "/new-signing.pub", "--release", "3", make_plain(), at("sealed")});
  if (c.error.empty()) {
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_TRUE(contains(ran.out, "; signed by the signing command (for no product; release 3; key 84987c17548a26bb)"))
        << ran.out;
    EXPECT_FALSE(contains(ran.out + ran.err, c.command)) << "the command is never shown: it may hold a PIN";
    EXPECT_EQ(verify(at("sealed"), FIXTURES + "/new-signing.pub").status, 0);
    return;
  }
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "camfw seal: " + c.error + "\ncamfw seal: nothing written\n");
  EXPECT_FALSE(test::exists(at("sealed")));
  EXPECT_FALSE(test::exists(at("sealed.sha256")));
}

INSTANTIATE_TEST_SUITE_P(Cases, SignCommand, testing::ValuesIn(SIGNING_COMMANDS), test::CaseName());

// Sealed on one machine, signed on another: camfw sign signs a sealed package where it lies.
TEST_F(CamfwSigning, SignSignsASealedPackage) {
  std::string sealed = seal(make_plain(), at("sealed"));
  test::Ran ran = camfw({"sign", "--sign-key", TEST_SIGNING_KEY_COPY, "--product", "qv-3200", sealed});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "signed " + sealed + " with " + TEST_SIGNING_KEY_COPY +
                         " (for product qv-3200; release 0; key 2bd4fd657c5de643): package.manifest and "
                         "package.manifest.sig written\n");
  EXPECT_EQ(verify(sealed, FIXTURES + "/test-signing.pub", {"--product", "qv-3200"}).status, 0);
  ran = camfw({"sign", "--sign-key", TEST_SIGNING_KEY_COPY, sealed});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "camfw sign: " + sealed + " is signed already (package.manifest is there); nothing is overwritten\n");

  // What the camera would refuse is not signed.
  std::string other = seal(make_plain("plain2"), at("other"));
  fs::create_symlink("/etc", other + "/work");
  ran = camfw({"sign", "--sign-key", TEST_SIGNING_KEY_COPY, other});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "camfw sign: refused " + other +
                         "/work: not part of a package (the camera refuses anything beside setup/ and flash.bin)\n"
                         "camfw sign: nothing written\n");
  EXPECT_FALSE(test::exists(other + "/package.manifest"));
}

// info shows what a signed package claims; without a key, as not checked.
TEST_F(CamfwSigning, InfoShowsWhatASignedPackageClaims) {
  std::string sealed = seal_signed(FIXTURES + "/test-signing.pem", {"--product", "qv-3200", "--release", "12"});
  test::Ran ran = camfw({"info", sealed});
  EXPECT_TRUE(contains(ran.out, "package.manifest: signed for product qv-3200; release 12; key 2bd4fd657c5de643 "
                                "(not checked: no --signing-key)\n"))
      << ran.out;
  ran = camfw({"info", "--signing-key", FIXTURES + "/test-signing.pub", "--json", sealed});
  auto document = nlohmann::json::parse(ran.out);
  EXPECT_EQ(document["signed_for"]["products"], nlohmann::json::array({"qv-3200"}));
  EXPECT_EQ(document["signed_for"]["release"], 12);
  EXPECT_EQ(document["signed_for"]["key"], "2bd4fd657c5de643");
  EXPECT_EQ(document["signature"]["as_signed"], true);
}

TEST_F(CamfwSigning, SealRefusesAKeyThatIsNoSigningKeyBeforeWritingAnything) {
  test::Ran ran = camfw({"seal", "--key-file", KEY_FILE, "--trailer", TRAILER_HEX, "--sign-key",
                           FIXTURES + "/test-signing.pub", make_plain(), at("sealed")});
  EXPECT_EQ(ran.status, 2);
  EXPECT_TRUE(contains(ran.err, "not an Ed25519 private key")) << ran.err;
  EXPECT_FALSE(test::exists(at("sealed")));
}

// The tests' signing installer carries the test key (not the build's): packages for it are sealed
// with that key, for its product.
TEST_F(CamfwSigning, TryRunsAnInstallerThatChecksTheSameKey) {
  std::string sealed = at("sealed");
  test::Ran ran = camfw({"seal", "--key-file", TEST_KEY_FILE_COPY, "--trailer", TRAILER_HEX, "--sign-key",
                         FIXTURES + "/test-signing.pem", "--product", "test-camera", make_plain(), sealed});
  ASSERT_EQ(ran.status, 0) << ran.err;
  ran = camfw({"try", "--installer", SIGNED_INSTALLER, "--key-file", TEST_KEY_FILE_COPY, "--signing-key",
               FIXTURES + "/test-signing.pub", sealed});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_TRUE(contains(ran.out, "installed cleanly")) << ran.out;
  // So does the workstation installer, given the signing key, with the camera's policy.
  ran = camfw({"try", "--key-file", TEST_KEY_FILE_COPY, "--signing-key", FIXTURES + "/test-signing.pub", "--product",
               "test-camera", sealed});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  // An installer built without a signing key cannot stand for a signing camera.
  ran = camfw({"try", "--installer", BUILD_INSTALLER, "--key-file", TEST_KEY_FILE_COPY, "--signing-key",
               FIXTURES + "/test-signing.pub", sealed});
  EXPECT_EQ(ran.status, 2);
  EXPECT_TRUE(contains(ran.err, "does not check signatures")) << ran.err;
  // An unsigned package on the signing installer: the refusal is named as such.
  fs::remove(sealed + "/package.manifest.sig");
  ran = camfw({"try", "--installer", SIGNED_INSTALLER, "--key-file", TEST_KEY_FILE_COPY, sealed});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(contains(ran.out, "checks signatures and refused the package")) << ran.out;
}

// A signed package changed after signing where the installer would decrypt (a file's mode, a file added
// beside the signed ones): the signing installer refuses it whole before decrypting anything, and the
// verdict says so, as for an unsigned package, not that its files failed to decrypt.
TEST_F(CamfwSigning, TrySaysTheSigningInstallerRefusedAPackageChangedSinceSigning) {
  std::string sealed = at("sealed");
  ASSERT_EQ(camfw({"seal", "--key-file", TEST_KEY_FILE_COPY, "--trailer", TRAILER_HEX, "--sign-key",
                   FIXTURES + "/test-signing.pem", "--product", "test-camera", make_plain(), sealed})
                .status,
            0);
  const std::vector<std::pair<std::string, std::string>> changes = {
      {"flash_mode", "chmod 600 flash.bin"},
      {"check_mode", "chmod 700 setup/check"},
      {"file_added", "cp setup/lib/functions.sh setup/extra.sh"}};
  for (const auto& [name, change] : changes) {
    std::string copy = at(name);
    ASSERT_EQ(test::run_program({"sh", "-c", "cp -a \"$0\" \"$1\" && cd \"$1\" && " + change, sealed, copy}), 0);
    test::Ran ran = camfw({"try", "--installer", SIGNED_INSTALLER, "--key-file", TEST_KEY_FILE_COPY, copy});
    EXPECT_EQ(ran.status, 1) << name << ": " << ran.out << ran.err;
    EXPECT_TRUE(contains(ran.out, copy + ": NOT clean: " + SIGNED_INSTALLER +
                                      " checks signatures and refused the package before decrypting anything"))
        << name << ": " << ran.out;
  }
}

// A key that never leaves an HSM: SoftHSM2, with a token folder of the test's own (a copy of the one in
// the fixtures, whose public key the tests' signing installer trusts), signs through pkcs11-tool; the
// package installs on the workstation's signing installer and on the camera build's under qemu.
TEST_F(CamfwSigning, AnHsmSignsThroughTheSigningCommand) {
  if (geteuid() != 0) GTEST_SKIP() << "the simulated camera needs root";
  const std::string module = "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so";
  ASSERT_TRUE(test::exists(module)) << "tools/setup-machine installs softhsm2";
  fs::copy(FIXTURES + "/softhsm", at("hsm"), fs::copy_options::recursive);
  write_file(at("hsm/softhsm2.conf"), "directories.tokendir = " + at("hsm/tokens") +
                                          "\nobjectstore.backend = file\nlog.level = ERROR\n");
  std::string command = "SOFTHSM2_CONF='" + at("hsm/softhsm2.conf") + "' pkcs11-tool --module " + module +
                        " --login --pin 1234 --sign --mechanism EDDSA --id 01 -i /dev/stdin -o /dev/stdout";
  std::string sealed = at("sealed");
  test::Ran ran = camfw({"seal", "--key-file", TEST_KEY_FILE_COPY, "--trailer", TRAILER_HEX, "--sign-command", command,
                         "--signing-key", FIXTURES + "/hsm-signing.pub", "--product", "test-camera", "--release", "1",
                         make_plain(), sealed});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(openssl_verifies(sealed, FIXTURES + "/hsm-signing.pub"), 0);
  ran = camfw({"try", "--installer", SIGNED_INSTALLER, "--key-file", TEST_KEY_FILE_COPY, "--signing-key",
               FIXTURES + "/hsm-signing.pub", sealed});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_TRUE(contains(ran.out, "installed cleanly")) << ran.out;
  std::string device = std::string(DEVICE_BUILD_DIR) + "/tests-only/installer-test-signed";
  if (!test::exists(device)) GTEST_SKIP() << "no camera build at " << DEVICE_BUILD_DIR << " (tools/run-all-tests makes one)";
  ran = camfw({"try", "--device", "--installer", device, "--key-file", TEST_KEY_FILE_COPY, "--signing-key",
               FIXTURES + "/hsm-signing.pub", sealed});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_TRUE(contains(ran.out, "installed cleanly")) << ran.out;
}

}  // namespace signing
