// camfw with signed packages: keygen --signing, seal --sign-key and --sign-command, sign, and verify, info
// and try judging the signature.
#include "tests/camfw/camfw_test_support.h"

using namespace camfw_tests;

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
