#pragma once

#include <gtest/gtest.h>

#include <string>

#include "decrypt/key_material.h"
#include "decrypt/run_record.h"
#include "installer/crypto_library.h"
#include "tests/support/test_support.h"

// Decryption as the installer sets it up: the build's key material, the crypto library, a fresh run.
class DecryptTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (aes_key == nullptr) {
      ASSERT_EQ(build_key_material(&aes_key, &aes_iv), 0);
    }
    crypto_library_init();
  }
  void SetUp() override { forget_run_record(); }

  static std::string seal(const std::string& plaintext, test::Encryptor encryptor = test::Encryptor::our_code) {
    return test::encrypt(plaintext, test::build_key(), encryptor);
  }

  test::TempDir dir_;
};
