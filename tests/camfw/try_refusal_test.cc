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

// CAMFW_PATH and TEST_FIXTURES_DIR come from the build; the tests only read fixtures, copying them
// into each test's own folder.
const std::string CAMFW = CAMFW_PATH;
const std::string FIXTURES = TEST_FIXTURES_DIR;
// The installer is found beside the camfw binary: for /build/camfw this gives
// /build/tests-only/installer-test-signed.
const std::string SIGNED_INSTALLER = (fs::path(CAMFW_PATH).parent_path() / "tests-only/installer-test-signed").string();

// One way a package is refused: how it is sealed, what is done to it after sealing, and the
// refusal kind and its meaning that try must report.
struct Refused {
  const char* name;
  std::vector<std::string> seal;              // what seal is given beyond the key file and the trailer
  std::function<void(const std::string&)> after;  // done to the sealed package
  // The refusal's kind, expected in the text verdict and as "refusal" in both the JSON document
  // and its report.
  const char* refusal;
  const char* meaning;
};
// Lets gtest name a case by its name alone rather than print the whole struct with its
// std::function.
void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class TryRefusal : public testing::TestWithParam<Refused> {
 protected:
  void SetUp() override {
    // The skip comes first, so an unprivileged run writes nothing.
    if (geteuid() != 0) GTEST_SKIP() << "the simulated camera needs root";
    // Keys kept as keys are: to their owner.
    test::write_file(dir_ / "test.key", test::read_file(FIXTURES + "/test.key"), 0600);
    // Both signing keys are copied so each case can name either by file name; the test resolves
    // such names into dir_.
    for (const char* key : {"test-signing.pem", "other-signing.pem"}) {
      test::write_file(dir_ / key, test::read_file(FIXTURES + "/" + key), 0600);
    }
    // The plain package: two executable scripts in setup and a 5000-byte flash image of
    // pseudo-random content.
    fs::create_directories(dir_ / "plain/setup");
    test::write_file(dir_ / "plain/setup/check", "#!/bin/sh\necho check ran\n", 0755);
    test::write_file(dir_ / "plain/setup/patch", "#!/bin/sh\necho patch ran\n", 0755);
    test::write_file(dir_ / "plain/flash.bin", test::pseudo_random_bytes(5000, 9));
  }
  // args is taken by value, so putting the binary's path first leaves the caller's vector as it
  // was.
  test::Ran camfw(std::vector<std::string> args) {
    args.insert(args.begin(), CAMFW);
    return test::run_capturing(args);
  }

  test::TempDir dir_;
};

// not_signed gives no signing options at all; changed_since_signing signs properly and then
// changes only the mode of setup/check, so the signature no longer matches.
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
  // An argument containing ".pem" becomes a path in dir_, so "other-signing.pem" turns into
  // dir_/other-signing.pem, while "--product" and "qv-3200" pass through unchanged.
  for (const std::string& arg : c.seal) seal.push_back(arg.find(".pem") != std::string::npos ? dir_ / arg : arg);
  seal.insert(seal.end(), {dir_ / "plain", sealed});
  test::Ran ran = camfw(seal);
  // ASSERT ends the case here, since try would have no package to judge.
  ASSERT_EQ(ran.status, 0) << ran.err;
  // The change is made after sealing, so it falls outside what the signature covers.
  if (c.after) c.after(sealed);

  // Every case must fail with status 1 and say why, first as text and then as JSON.
  ran = camfw({"try", "--installer", SIGNED_INSTALLER, "--key-file", dir_ / "test.key", sealed});
  EXPECT_EQ(ran.status, 1) << ran.err;
  // For not_signed this expects "<sealed>: NOT clean: <installer> checks signatures and refused
  // the package before decrypting anything (not_signed): it is not signed: …".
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
  // An empty array shows the refusal was not also reported as one problem per file that did not
  // decrypt.
  EXPECT_EQ(document["problems"], nlohmann::json::array()) << "the refusal is the problem, not each file";
  // The output goes to a file so the schema checker can validate it against the shipped schema.
  test::write_file(dir_ / "try.json", ran.out);
  test::Ran checked = test::run_capturing({CHECK_JSON_SCHEMA, CAMFW_SCHEMA, dir_ / "try.json"});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

// ValuesIn makes one test per entry of CASES, four in all.
INSTANTIATE_TEST_SUITE_P(Cases, TryRefusal, testing::ValuesIn(CASES), test::CaseName());

// A package the camera takes: no refusal, in the document and its report.
TEST(TryRefusalNone, ATakenPackageHasNoRefusal) {
  // The package is sealed as in the fixture, but signed with the right key for test-camera, so the
  // camera accepts it.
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
  // Operator[] on a non-const json adds a null for a missing key, so this passes whether "refusal"
  // is null or absent.
  EXPECT_TRUE(document["refusal"].is_null());
  EXPECT_TRUE(document["report"]["refusal"].is_null());
}

}  // namespace
