#pragma once

// Whether the package on the RAM disk is exactly as signed with `signing_key`, the base64 text of an
// Ed25519 public key. Nothing of the package has been decrypted yet, so a forged package learns
// nothing from what follows; the first difference is named on standard output, and that is all.
bool package_as_signed(const char* signing_key);
