// camfw try: the installer run on a copy in the simulated camera, and its verdicts.
#include "tests/camfw/camfw_test_support.h"

using namespace camfw_tests;

namespace {

// The key file a camera build in `build` was made with, as its build noted it.
std::string key_file_of(const std::string& build) {
  std::string noted = read_file(build + "/installer-key-file");
  return noted.substr(0, noted.find('\n'));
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
  std::string device_key = key_file_of(device);
  std::string plain = make_plain();
  ASSERT_EQ(camfw({"seal", "--key-file", device_key, "--trailer", TRAILER_HEX, plain, at("sealed")}).status, 0);

  test::Ran ran = camfw({"try", "--device", "--camera-build", device, "--key-file", device_key, at("sealed")});

  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_TRUE(contains(ran.out, "installer " + device + "/installer")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "check ran\n")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "flash.bin: decrypted")) << ran.out;
}

// The same camera build in the emulated ARM camera (--vm), a machine with a kernel of its own: the same
// report and verdict, named as that camera's, the content checked against the manifest with the
// machine's own digests; and a panic of its kernel is the verdict's cause, in text and JSON.
TEST_F(Camfw, TryRunsTheCameraBuildInTheEmulatedCamera) {
  const std::string device = DEVICE_BUILD_DIR;
  if (!test::exists(device + "/simcam-vm-init") || !test::exists(device + "/installer-key-file")) {
    GTEST_SKIP() << "no camera build with simcam-vm-init in " << device;
  }
  std::string device_key = key_file_of(device);
  std::string plain = make_plain();
  ASSERT_EQ(camfw({"seal", "--key-file", device_key, "--trailer", TRAILER_HEX, plain, at("sealed")}).status, 0);

  test::Ran ran = camfw({"try", "--vm", "--camera-build", device, "--key-file", device_key, "--manifest",
                         at("sealed.sha256"), at("sealed")});

  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_TRUE(contains(ran.err, "camfw try: running " + device + "/installer on a copy of " + at("sealed") +
                                    " in the emulated ARM camera (qemu-system-arm, a kernel of its own), one of "))
      << ran.err;
  EXPECT_EQ(occurrences(ran.out, "== emulated ARM camera: installer " + device + "/installer\n"), 1) << ran.out;
  EXPECT_TRUE(contains(ran.out, "check ran\n")) << ran.out;
  EXPECT_TRUE(contains(ran.out, at("sealed") + ": installed cleanly in the emulated ARM camera (7 files decrypted, "
                                               "check && patch succeeded)\n"))
      << ran.out;

  // A camera build whose machine's init panics its kernel (a package that took the machine's kernel over
  // would; the camera's root cannot): the panic is the verdict's cause.
  if (std::string(VM_HOSTILE_INIT).empty()) return;
  std::string panicking = at("panicking-build");
  fs::create_directories(panicking);
  for (const char* file : {"installer", "installer-key-file", "installer-policy", "installer-signing-key"}) {
    if (test::exists(device + "/" + file)) fs::copy_file(device + "/" + file, panicking + "/" + file);
  }
  fs::copy_file(VM_HOSTILE_INIT, panicking + "/simcam-vm-init");
  put(plain + "/setup/install", "vm-hostile-init: panic\n");  // a plain file: the machine's init reads it as it is
  ASSERT_EQ(camfw({"seal", "--key-file", device_key, "--trailer", TRAILER_HEX, plain, at("panics")}).status, 0);
  const std::string panic =
      "NOT clean: kernel_panic: the emulated camera's kernel panicked while the package ran (Kernel panic - not "
      "syncing: sysrq triggered crash), and the camera ended";
  ran = camfw({"try", "--vm", "--camera-build", panicking, "--key-file", device_key, at("panics")});
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  EXPECT_TRUE(contains(ran.out, at("panics") + ": " + panic + "\n")) << ran.out;
  EXPECT_TRUE(contains(ran.out,
                       "-- the camera's kernel reported:\n   | Kernel panic - not syncing: sysrq triggered "
                       "crash\n"))
      << ran.out;

  ran = camfw({"try", "--json", "--vm", "--camera-build", panicking, "--key-file", device_key, at("panics")});
  EXPECT_EQ(ran.status, 1) << ran.err;
  nlohmann::json document = nlohmann::json::parse(ran.out);
  EXPECT_EQ(document["verdict"], at("panics") + ": " + panic);
  EXPECT_EQ(document["report"],
            (nlohmann::json{{"ending", "kernel_panic"},
                            {"reported", false},
                            {"kernel_reports", {"Kernel panic - not syncing: sysrq triggered crash"}}}));
  write_file(at("panics.json"), ran.out);
  test::Ran checked = test::run_capturing({CHECK_JSON_SCHEMA, CAMFW_SCHEMA, at("panics.json")});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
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
  EXPECT_TRUE(contains(
      ran.out, "; rebuild " + std::string(BUILD_INSTALLER) + " with -DINSTALLER_KEY_FILE=" + at("other.key") + "\n"))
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
         "-DINSTALLER_KEY_FILE=" +
         OTHER_KEY_FILE},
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
  put(at("bogus/installer"),
      "\x7f"
      "ELF, but for no machine here",
      0755);
  test::Ran ran = camfw({"try", "--installer", at("bogus/installer"), "--key-file", KEY_FILE, sealed});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(contains(ran.out, sealed + ": NOT clean: " + at("bogus/installer") + " did not run (status ")) << ran.out;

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
      "message": ")" + expected.substr(0, expected.size() - 1) +
                                                        R"("}])"));
}

// The sealed bytes, which simcam hashes as it streams the package in, stand for the content only where
// the camera's plaintext agrees with the manifest: with a sealed manifest of this very package beside
// the manifest of another, the file that differs is decrypted from the package folder and named as the
// package's own content, never as changed in the camera.
TEST_F(Camfw, TryNamesThePackagesOwnContentWhereTheSealedManifestIsAnothers) {
  seal(make_plain("team"), at("sealed"));
  std::string plain = make_plain("other-plain");
  put(plain + "/setup/patch", "#!/bin/sh\necho another patch\n", 0750);
  std::string other = seal(plain, at("other"));
  fs::copy_file(at("other.sealed.sha256"), at("sealed.sealed.sha256"), fs::copy_options::overwrite_existing);

  test::Ran ran = camfw({"try", "--key-file", KEY_FILE, "--manifest", at("sealed.sha256"), "-d", other});
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  EXPECT_TRUE(contains(ran.out, other + "/setup/patch: content differs from the manifest\n" + other +
                                    ": NOT clean: 1 file differs from the manifest\n"))
      << ran.out;
  EXPECT_FALSE(contains(ran.out, "changed after it was decrypted")) << ran.out;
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
                                    "rebuild " +
                                    build + "/installer with -DINSTALLER_KEY_FILE=" + key_file + "\n"))
      << ran.out;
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
  test::Ran ran = test::run_capturing(
      {"script", "-qec",
       CAMFW + " try --key-file " + KEY_FILE + " --manifest " + at("sealed.sha256") + " " + at("sealed"), "/dev/null"});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_TRUE(contains(ran.out, "\rcamfw try: copying into the camera 70 / 70 MiB")) << ran.out.substr(0, 600);
  EXPECT_TRUE(contains(ran.out, "\rcamfw try: the installer runs in the camera, 0 s")) << ran.out.substr(0, 600);
  EXPECT_TRUE(contains(ran.out, "\rcamfw try: checking what the camera decrypted 70 / 70 MiB")) << ran.out;
  EXPECT_TRUE(std::regex_search(ran.out, std::regex("MiB(, [0-9]+ MiB/s, [0-9]+ s left +)?\r\n== simulated camera: "
                                                    "installer ")))
      << "the report does not begin on a line of its own";
}

}  // namespace
