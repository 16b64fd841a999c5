#pragma once

#include <gtest/gtest.h>

#include <string>

#include "camera/lines.h"
#include "camera/package.h"
#include "decrypt/decrypt_file.h"
#include "decrypt/key_material.h"
#include "installer/crypto_library.h"
#include "tests/support/test_support.h"

// A run as the installer makes it: the build's key material (built already), the camera's lines
// printed as each record is made.
inline DecryptRun printing_run(const std::string& setup_tree = SETUP_TREE, Action action = Action::decrypt) {
  DecryptRun run = start_run({aes_key, aes_iv}, setup_tree, action);
  run.report = print_camera_line;
  return run;
}

// Decryption as the installer sets it up: the build's key material, the crypto library, a fresh run
// over a package in a temporary folder.
class DecryptTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (aes_key == nullptr) {
      ASSERT_EQ(build_key_material(&aes_key, &aes_iv), 0);
    }
    crypto_library_init();
  }

  // Decrypts a file of the temporary folder with this test's run, its last `trailer_size` bytes no
  // ciphertext.
  int decrypt(const std::string& path, std::size_t trailer_size = 0) {
    return decrypt_file_within(run_, boundary_of(dir_.path().c_str()), path.c_str(), trailer_size);
  }

  static std::string seal(const std::string& plaintext, test::Encryptor encryptor = test::Encryptor::our_code) {
    return test::encrypt(plaintext, test::build_key(), encryptor);
  }

  test::TempDir dir_;
  DecryptRun run_ = printing_run(dir_.path() + "/setup");
};
