/*
 * Builds signing policies from key texts and checks the package on the RAM disk against one,
 * printing the first difference it finds.
 */
#include "installer/signature_check.h"

#include <cstdio>

#include "camera/lines.h"
#include "camera/package.h"

SigningPolicy signing_policy(const std::vector<std::string>& keys, const std::string& product,
                             const std::string& release_file) {
  SigningPolicy policy;
  for (const std::string& text : keys) {
    SigningKey key;
    // A text that does not decode is dropped, so it takes nothing.
    if (signing_key_from_base64(text, key)) policy.keys.push_back(key);
  }
  policy.product = product;
  if (!release_file.empty()) {
    policy.floor = SigningPolicy::Floor::file;
    policy.release_file = release_file;
  }
  return policy;
}

bool package_as_signed(const SigningPolicy& policy) {
  std::vector<SignatureDifference> differences = check_signed_package(RAMDISK, policy, true);
  // Any difference refuses the package, and only the first is printed.
  if (differences.empty()) return true;
  fputs(signature_line(differences.front(), RAMDISK, policy.product).c_str(), stdout);
  return false;
}
