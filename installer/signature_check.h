#pragma once

#include <string>
#include <vector>

#include "camera/signed_package.h"

// A policy from the base64 texts of Ed25519 public keys, the camera's product (empty: any) and the
// file holding its release floor (empty: no floor). The build stops on a key this reads as none
// (cmake/SigningKey.cmake holds the same rule); from elsewhere, a text that is no key is left out, so
// that nothing it would have signed is taken.
SigningPolicy signing_policy(const std::vector<std::string>& keys, const std::string& product,
                             const std::string& release_file);

// Whether the package on the RAM disk is exactly as signed and the policy takes it. The installer
// asks before it quiets the camera and again once it is quiet, before anything is decrypted, so a
// refused package changes nothing and a forged one learns nothing from what follows. The first
// difference is named on standard output, and that is all.
[[nodiscard]] bool package_as_signed(const SigningPolicy& policy);
