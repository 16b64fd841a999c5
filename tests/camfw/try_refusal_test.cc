// camfw try on the tests' signing installer: a package the camera refuses whole is named by the
// refusal's kind, as the simulated camera's fate table records it, in the verdict, in the JSON document
// (valid under the shipped schema) and its report, and not as files that failed to decrypt.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string CAMFW = CAMFW_PATH;
const std::string FIXTURES = TEST_FIXTURES_DIR;
const std::string SIGNED_INSTALLER = (fs::path(CAMFW_PATH).parent_path() / "tests-only/installer-test-signed").string();

struct Refused {
  const char* name;
  std::vector<std::string> seal;              // what seal is given beyond the key file and the trailer
  std::function<void(const std::string&)> after;  // done to the sealed package
  const char* refusal;
  const char* meaning;
};
void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class TryRefusal : public testing::TestWithParam<Refused> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the simulated camera needs root";
    // Keys kept as keys are: to their owner.
    test::write_file(dir_ / "test.key", test::read_file(FIXTURES + "/test.key"), 0600);
    for (const char* key : {"test-signing.pem", "other-signing.pem"}) {
      test::write_file(dir_ / key, test::read_file(FIXTURES + "/" + key), 0600);
    }
    fs::create_directories(dir_ / "plain/setup");
    test::write_file(dir_ / "plain/setup/check", "#!/bin/sh\necho check ran\n", 0755);
    test::write_file(dir_ / "plain/setup/patch", "#!/bin/sh\necho patch ran\n", 0755);
    test::write_file(dir_ / "plain/flash.bin", test::pseudo_random_bytes(5000, 9));
  }
  test::Ran camfw(std::vector<std::string> args) {
    args.insert(args.begin(), CAMFW);
    return test::run_capturing(args);
  }

  test::TempDir dir_;
};

const Refused CASES[] = {
    {"not_signed", {}, nullptr, "not_signed",
     "it is not signed: sign it (camfw sign, or seal --sign-key) with the private half of a key it was built with"},
    {"signed_with_another_key", {"--sign-key", "other-signing.pem", "--product", "test-camera"}, nullptr,
     "bad_signature", "not signed with a key it was built with"},
    {"for_another_product", {"--sign-key", "test-signing.pem", "--product", "qv-3200"}, nullptr, "not_for_product",
     "it is not for the camera's product"},
    {"changed_since_signing",
     {"--sign-key", "test-signing.pem", "--product", "test-camera"},
     [](const std::string& sealed) { chmod((sealed + "/setup/check").c_str(), 0700); },
     "changed_since_signing",
     "the package is not as signed (its line in the report names the entry): undo the change, or sign it again"},
};

TEST_P(TryRefusal, NamesTheCamerasRefusalByItsKind) {
  const Refused& c = GetParam();
  std::string sealed = dir_ / "sealed";
  std::vector<std::string> seal = {"seal", "-q", "--key-file", dir_ / "test.key", "--trailer", "0011223344556677"};
  for (const std::string& arg : c.seal) seal.push_back(arg.find(".pem") != std::string::npos ? dir_ / arg : arg);
  seal.insert(seal.end(), {dir_ / "plain", sealed});
  test::Ran ran = camfw(seal);
  ASSERT_EQ(ran.status, 0) << ran.err;
  if (c.after) c.after(sealed);

  ran = camfw({"try", "--installer", SIGNED_INSTALLER, "--key-file", dir_ / "test.key", sealed});
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_NE(ran.out.find(sealed + ": NOT clean: " + SIGNED_INSTALLER +
                         " checks signatures and refused the package before decrypting anything (" + c.refusal +
                         "): " + c.meaning),
            std::string::npos)
      << ran.out;

  ran = camfw({"try", "--json", "--installer", SIGNED_INSTALLER, "--key-file", dir_ / "test.key", sealed});
  EXPECT_EQ(ran.status, 1) << ran.err;
  nlohmann::json document = nlohmann::json::parse(ran.out);
  EXPECT_EQ(document["refusal"], c.refusal);
  EXPECT_EQ(document["report"]["refusal"], c.refusal);
  EXPECT_EQ(document["problems"], nlohmann::json::array()) << "the refusal is the problem, not each file";
  test::write_file(dir_ / "try.json", ran.out);
  test::Ran checked = test::run_capturing({CHECK_JSON_SCHEMA, CAMFW_SCHEMA, dir_ / "try.json"});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, TryRefusal, testing::ValuesIn(CASES), test::CaseName());

// The camera try plays is its build's: the note names the policy the build recorded beside the
// installer, and with the signing keys given the package is checked for the build's product before the
// run, as the camera would check it.
TEST_F(TryRefusal, PlaysTheCameraItsBuildNoted) {
  std::string sealed = dir_ / "sealed";
  ASSERT_EQ(camfw({"seal", "--key-file", dir_ / "test.key", "--trailer", "0011223344556677", "--sign-key",
                   dir_ / "test-signing.pem", "--product", "qv-3200", dir_ / "plain", sealed})
                .status,
            0);

  test::Ran ran = camfw({"try", "--installer", SIGNED_INSTALLER, "--key-file", dir_ / "test.key", sealed});
  EXPECT_NE(ran.err.find("camfw try: running " + SIGNED_INSTALLER + " on a copy of " + sealed +
                         " in the simulated camera, one of cameras without /usr/bin/sealcheck (trailer "
                         "0011223344556677), as " + sealed + ".sealed.sha256 records, which takes packages signed by "
                         "the keys 2bd4fd657c5de643, 84987c17548a26bb, 237659eacbd4bdd3 for product test-camera, of a "
                         "release no lower than /mnt/outside/release-floor holds (its build's notes)\n"),
            std::string::npos)
      << ran.err;

  ran = camfw({"try", "--installer", SIGNED_INSTALLER, "--key-file", dir_ / "test.key", "--signing-key",
               FIXTURES + "/test-signing.pub", sealed});
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.out.find(sealed + "/package.manifest: not for product test-camera (it is for qv-3200)\n"),
            std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find(sealed + ": not tried: "), std::string::npos) << ran.out;

  ran = camfw({"try", "--installer", SIGNED_INSTALLER, "--key-file", dir_ / "test.key", "--signing-key",
               FIXTURES + "/test-signing.pub", "--product", "qv-3200", sealed});
  EXPECT_EQ(ran.status, 2);
  EXPECT_NE(ran.err.find("--product qv-3200, but " + SIGNED_INSTALLER +
                         " was built for product test-camera (its build's notes)"),
            std::string::npos)
      << ran.err;
}

// An installer that carries another key: the hint to rebuild it carries its build's signing inputs, as
// its cache holds them (the presets clear them: without them, the rebuild takes packages unsigned).
TEST_F(TryRefusal, TheHintToRebuildCarriesTheBuildsSigningInputs) {
  // The build's installer, in a build folder whose cache has signing inputs (one with a blank in it).
  std::string build = dir_ / "build";
  fs::create_directories(build);
  fs::copy_file(fs::path(CAMFW_PATH).parent_path() / "installer", build + "/installer");
  test::write_file(build + "/CMakeCache.txt",
                   "INSTALLER_KEY_FILE:FILEPATH=/keys/team.key\n"
                   "INSTALLER_SIGNING_KEY:FILEPATH=/keys/team signing.pub\n"
                   "INSTALLER_PRODUCT:STRING=qv-3200\n"
                   "INSTALLER_RELEASE_FILE:STRING=/etc/firmware-release-floor\n");
  // A package sealed with a key that is not the one the build carries.
  const std::string other = test::key_from_file(FIXTURES + "/test.key").key == test::build_key().key
                                ? FIXTURES + "/test-openssl-p.key"
                                : FIXTURES + "/test.key";
  test::write_file(dir_ / "other.key", test::read_file(other), 0600);
  std::string sealed = dir_ / "sealed";
  ASSERT_EQ(camfw({"seal", "--key-file", dir_ / "other.key", "--trailer", "0011223344556677", dir_ / "plain", sealed})
                .status,
            0);

  test::Ran ran = camfw({"try", "--installer", build + "/installer", "--key-file", dir_ / "other.key", sealed});

  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.out.find("rebuild " + build + "/installer with -DINSTALLER_KEY_FILE=" + dir_ / "other.key" +
                         " '-DINSTALLER_SIGNING_KEY=/keys/team signing.pub' -DINSTALLER_PRODUCT=qv-3200 "
                         "-DINSTALLER_RELEASE_FILE=/etc/firmware-release-floor\n"),
            std::string::npos)
      << ran.out;
}

// The camera's release floor, laid before the run in the release file the installer's build noted: a
// package below it is refused as older, one at or above it installs, and the report says the floor
// before and after the run (the package's patch raises it).
TEST_F(TryRefusal, TriesTheReleaseFloorLaidInTheCamera) {
  test::write_file(dir_ / "plain/setup/patch",
                   "#!/bin/sh\necho 7 > /mnt/outside/release-floor.new && "
                   "mv /mnt/outside/release-floor.new /mnt/outside/release-floor\n",
                   0755);
  std::string sealed = dir_ / "sealed";
  ASSERT_EQ(camfw({"seal", "--key-file", dir_ / "test.key", "--trailer", "0011223344556677", "--sign-key",
                   dir_ / "test-signing.pem", "--product", "test-camera", "--release", "5", dir_ / "plain", sealed})
                .status,
            0);

  test::Ran ran = camfw({"try", "--installer", SIGNED_INSTALLER, "--key-file", dir_ / "test.key",
                         "--camera-release-floor", "6", sealed});
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.out.find("refused the package before decrypting anything (older_release)"), std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find("-- release floor in /mnt/outside/release-floor: 6 before the run, 6 after it\n"),
            std::string::npos)
      << ran.out;

  ran = camfw({"try", "--json", "--installer", SIGNED_INSTALLER, "--key-file", dir_ / "test.key",
               "--camera-release-floor", "5", sealed});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  nlohmann::json document = nlohmann::json::parse(ran.out);
  EXPECT_EQ(document["report"]["release_floor"],
            nlohmann::json({{"file", "/mnt/outside/release-floor"}, {"before", "5"}, {"after", "7"}}));
  test::write_file(dir_ / "try.json", ran.out);
  EXPECT_EQ(test::run_capturing({CHECK_JSON_SCHEMA, CAMFW_SCHEMA, dir_ / "try.json"}).status, 0);

  // An installer whose build has no release file, and a floor that is no number.
  ran = camfw({"try", "--installer", fs::path(CAMFW_PATH).parent_path() / "installer", "--key-file",
               dir_ / "test.key", "--camera-release-floor", "5", sealed});
  EXPECT_EQ(ran.status, 2);
  EXPECT_NE(ran.err.find("has no release file (its build noted none beside it"), std::string::npos) << ran.err;
  ran = camfw({"try", "--installer", SIGNED_INSTALLER, "--key-file", dir_ / "test.key", "--camera-release-floor",
               "-1", sealed});
  EXPECT_EQ(ran.status, 2);
  EXPECT_NE(ran.err.find("--camera-release-floor -1: a release number"), std::string::npos) << ran.err;
}

// The camera's state given as a folder (--camera-state) is what the package's scripts find.
TEST_F(TryRefusal, LaysTheCamerasStateGiven) {
  test::write_file(dir_ / "plain/setup/check", "#!/bin/sh\necho \"config $(cat /etc/qv/config)\"\n", 0755);
  std::string sealed = dir_ / "sealed";
  ASSERT_EQ(camfw({"seal", "--key-file", dir_ / "test.key", "--trailer", "0011223344556677", "--sign-key",
                   dir_ / "test-signing.pem", "--product", "test-camera", dir_ / "plain", sealed})
                .status,
            0);
  fs::create_directories(dir_ / "state/etc/qv");
  test::write_file(dir_ / "state/etc/qv/config", "mode=night");

  test::Ran ran = camfw({"try", "--installer", SIGNED_INSTALLER, "--key-file", dir_ / "test.key", "--camera-state",
                         dir_ / "state", sealed});

  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("   | config mode=night\n"), std::string::npos) << ran.out;
}

// The workstation installer takes the floor try hands it, read as a camera reads its release file: a
// package of the floor's release installs.
TEST_F(TryRefusal, TheWorkstationInstallerTakesAPackageAtTheFloor) {
  std::string sealed = dir_ / "sealed";
  ASSERT_EQ(camfw({"seal", "--key-file", dir_ / "test.key", "--trailer", "0011223344556677", "--sign-key",
                   dir_ / "test-signing.pem", "--product", "test-camera", "--release", "5", dir_ / "plain", sealed})
                .status,
            0);
  test::Ran ran = camfw({"try", "--key-file", dir_ / "test.key", "--signing-key", FIXTURES + "/test-signing.pub",
                         "--product", "test-camera", "--release-floor", "5", sealed});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_NE(ran.out.find(sealed + ": installed cleanly"), std::string::npos) << ran.out;
}

// A package the camera takes: no refusal, in the document and its report.
TEST(TryRefusalNone, ATakenPackageHasNoRefusal) {
  if (geteuid() != 0) GTEST_SKIP() << "the simulated camera needs root";
  test::TempDir dir;
  test::write_file(dir / "test.key", test::read_file(FIXTURES + "/test.key"), 0600);
  test::write_file(dir / "test-signing.pem", test::read_file(FIXTURES + "/test-signing.pem"), 0600);
  fs::create_directories(dir / "plain/setup");
  test::write_file(dir / "plain/setup/check", "#!/bin/sh\necho check ran\n", 0755);
  test::write_file(dir / "plain/setup/patch", "#!/bin/sh\necho patch ran\n", 0755);
  test::write_file(dir / "plain/flash.bin", test::pseudo_random_bytes(5000, 9));
  ASSERT_EQ(test::run_capturing({CAMFW, "seal", "-q", "--key-file", dir / "test.key", "--trailer", "0011223344556677",
                                 "--sign-key", dir / "test-signing.pem", "--product", "test-camera", dir / "plain",
                                 dir / "sealed"})
                .status,
            0);
  test::Ran ran = test::run_capturing(
      {CAMFW, "try", "--json", "--installer", SIGNED_INSTALLER, "--key-file", dir / "test.key", dir / "sealed"});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  nlohmann::json document = nlohmann::json::parse(ran.out);
  EXPECT_TRUE(document["refusal"].is_null());
  EXPECT_TRUE(document["report"]["refusal"].is_null());
}

}  // namespace
