// camfw verify: a sound package passes; each fault, hostile layout and wrong key is named.
#include "tests/camfw/camfw_test_support.h"

using namespace camfw_tests;

namespace {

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

}  // namespace
