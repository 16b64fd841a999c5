// camfw seal: what it writes, what it refuses, the manifests it records, and what it leaves when stopped.
#include "tests/camfw/camfw_test_support.h"

using namespace camfw_tests;

namespace {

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

}  // namespace
