#pragma once

#include <string>
#include <vector>

#include "camera/signed_package.h"
#include "tools/camfw/camfw.h"
#include "tools/camfw/problems.h"

// What verify finds in a package: its problems and, where they look like one cause, hints.
struct Findings {
  std::vector<Problem> problems;
  std::vector<std::string> hints;
  int files_to_decrypt = -1;    // -1: not counted (add_hints counts them where it needs the number)
  bool sealed_checked = false;  // against the sealed manifest beside the manifest
  PackageClaims claims;         // with signing keys: what the signed manifest says
};

// Checks the sealed package DIR under the loaded key, writing nothing. With a manifest, checks the
// content against it too, and the sealed bytes against the sealed manifest beside it. -1 when a
// manifest cannot be read (after a message).
int verify_package(const char* command, const VerifyOptions& options, Findings& findings);

// Adds the hints that problems of the decryption check call for, with what seal recorded of the key.
void add_hints(const std::string& dir, const std::string& key_file, Camera camera, const SealRecord& record,
               Findings& findings);
