// camfw sign: a package sealed without a key on one machine and signed on another passes every check
// of its content, whoever signs it: a key file, a command, an HSM.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/camfw/camfw_fixture.h"

namespace camfw_test {
namespace {

namespace fs = std::filesystem;

// The key and signing keys the tests' signing installer carries (tests-only/installer-test-signed).
const std::string TEST_KEY = private_copy(FIXTURES + "/test.key", "test.key");
const std::string TEST_SIGNING_KEY = private_copy(FIXTURES + "/test-signing.pem", "test-signing.pem");
const std::string SIGNED_INSTALLER = (fs::path(CAMFW).parent_path() / "tests-only/installer-test-signed").string();
const std::string SOFTHSM_MODULE = "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so";

struct Signing {
  std::string name;
  std::vector<std::string> options;  // "HSM" stands for the HSM's folder
  std::string public_key;
};

const std::vector<Signing> SIGNINGS = {
    {"key_file", {"--sign-key", TEST_SIGNING_KEY}, FIXTURES + "/test-signing.pub"},
    {"openssl_command",
     {"--sign-command", "openssl pkeyutl -sign -inkey '" + TEST_SIGNING_KEY + "' -rawin -in /dev/stdin",
      "--signing-key", FIXTURES + "/test-signing.pub"},
     FIXTURES + "/test-signing.pub"},
    {"softhsm2",
     {"--sign-command",
      "SOFTHSM2_CONF='HSM/softhsm2.conf' pkcs11-tool --module " + SOFTHSM_MODULE +
          " --login --pin 1234 --sign --mechanism EDDSA --id 01 -i /dev/stdin -o /dev/stdout 2>/dev/null",
      "--signing-key", FIXTURES + "/hsm-signing.pub"},
     FIXTURES + "/hsm-signing.pub"},
};

class SealThenSign : public CamfwCommand, public testing::WithParamInterface<Signing> {
 protected:
  // The signing options, the HSM's token folder a copy of the fixtures' own.
  std::vector<std::string> signing_options() {
    std::vector<std::string> options = GetParam().options;
    for (std::string& option : options) {
      std::size_t hsm = option.find("HSM/");
      if (hsm == std::string::npos) continue;
      EXPECT_TRUE(test::exists(SOFTHSM_MODULE)) << "tools/setup-machine installs softhsm2";
      fs::copy(FIXTURES + "/softhsm", at("hsm"), fs::copy_options::recursive);
      test::write_file(at("hsm/softhsm2.conf"), "directories.tokendir = " + at("hsm/tokens") +
                                                    "\nobjectstore.backend = file\nlog.level = ERROR\n");
      option.replace(hsm, 3, at("hsm"));
    }
    return options;
  }
};

TEST_P(SealThenSign, EveryCheckOfTheContentPasses) {
  std::string sealed = at("sealed");
  test::Ran ran = camfw({"seal", "--key-file", TEST_KEY, "--trailer", TRAILER_HEX, make_plain(), sealed});
  ASSERT_EQ(ran.status, 0) << ran.err;
  std::vector<std::string> sign = {"sign", "--product", "test-camera", "--release", "4"};
  for (const std::string& option : signing_options()) sign.push_back(option);
  sign.push_back(sealed);
  ran = camfw(sign);
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  ASSERT_TRUE(test::exists(sealed + "/package.manifest.sig"));
  const std::string manifest = at("sealed.sha256");
  const std::vector<std::string> policy = {"--signing-key", GetParam().public_key, "--product", "test-camera"};

  std::vector<std::string> verify = {"verify", "--key-file", TEST_KEY, "--manifest", manifest};
  verify.insert(verify.end(), policy.begin(), policy.end());
  verify.push_back(sealed);
  ran = camfw(verify);
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_FALSE(contains(ran.out + ran.err, "package.manifest")) << ran.out << ran.err;

  ran = camfw({"open", "--key-file", TEST_KEY, "--manifest", manifest, sealed, at("opened")});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(test::read_file(at("opened/setup/check")), "#!/bin/sh\necho check ran\n");

  // sha256sum -c in the package folder, as README shows it, still passes.
  EXPECT_EQ(
      test::run_program({"sh", "-c", "cd \"$0\" && sha256sum --quiet -c \"$1\"", sealed, at("sealed.sealed.sha256")}),
      0);

  if (geteuid() != 0) GTEST_SKIP() << "the simulated camera needs root";
  if (!test::exists(SIGNED_INSTALLER))
    GTEST_SKIP() << "no " << SIGNED_INSTALLER << " (INSTALLER_TEST_INSTALLERS makes one)";
  std::vector<std::string> try_args = {"try",           "--installer",         SIGNED_INSTALLER, "--key-file", TEST_KEY,
                                       "--signing-key", GetParam().public_key, "--manifest",     manifest,     sealed};
  ran = camfw(try_args);
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_TRUE(contains(ran.out, "installed cleanly")) << ran.out;
}

// The two files the signature added are the signature's only: a signature file changed after signing
// is still named, and so is any other file the sealed manifest does not list.
TEST_P(SealThenSign, WhatTheSignatureDoesNotCoverIsStillNamed) {
  std::string sealed = at("sealed");
  ASSERT_EQ(camfw({"seal", "--key-file", TEST_KEY, "--trailer", TRAILER_HEX, make_plain(), sealed}).status, 0);
  std::vector<std::string> sign = {"sign"};
  for (const std::string& option : signing_options()) sign.push_back(option);
  sign.push_back(sealed);
  ASSERT_EQ(camfw(sign).status, 0);
  std::string signature = test::read_file(sealed + "/package.manifest.sig");
  signature[0] = static_cast<char>(signature[0] ^ 1);
  test::write_file(sealed + "/package.manifest.sig", signature);
  put(sealed + "/setup/extra", "added after sealing\n");
  test::Ran ran = camfw({"verify", "--key-file", TEST_KEY, "--manifest", at("sealed.sha256"), "--signing-key",
                         GetParam().public_key, sealed});
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  EXPECT_TRUE(contains(ran.out, sealed + "/package.manifest.sig: bad signature")) << ran.out;
  EXPECT_TRUE(contains(ran.out, sealed + "/setup/extra: ")) << ran.out;
}

INSTANTIATE_TEST_SUITE_P(Signers, SealThenSign, testing::ValuesIn(SIGNINGS), test::CaseName());

}  // namespace
}  // namespace camfw_test
