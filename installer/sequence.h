#pragma once

#include "installer/signing_key.h"

// The whole installation, in its fixed order: with a signature check (null: packages are not signed),
// check the package against it first; quiet the camera, remount the RAM disk, pass the guard, build
// the key material, check the package again (it cannot have changed since the camera was quieted),
// decrypt the setup tree and the flash image, hand over to check and patch (only when both were
// decrypted in this run). Returns 0 (no hand-over asked)
// or -1 (refused, a package not as signed, no hand-over to programs that were not decrypted, or the
// hand-over failed); a hand-over never returns.
// Where the key material comes from: the build's tables (build_key_material) on every camera.
using KeySource = int (*)(unsigned char** key_out, unsigned char** iv_out);
int run_installation(int argc, char** argv, SignatureCheck signature_check, KeySource key_source);
