#include "installer/signature_check.h"

#include <cstdio>
#include <string>
#include <vector>

#include "camera/lines.h"
#include "camera/package.h"
#include "camera/signed_package.h"

bool package_as_signed(const char* signing_key) {
  unsigned char public_key[SIGNING_KEY_SIZE];
  if (!signing_key_from_base64(signing_key, public_key)) {
    printf(MSG_BAD_SIGNATURE, (std::string(RAMDISK) + "/" + SIGNATURE_NAME).c_str());
    return false;
  }
  std::vector<SignatureDifference> differences = check_signed_package(RAMDISK, public_key, true);
  if (differences.empty()) return true;
  fputs(signature_line(differences.front(), RAMDISK).c_str(), stdout);
  return false;
}
