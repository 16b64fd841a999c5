#pragma once

// Whether the package on the RAM disk is exactly as signed and the build's policy (its signing keys,
// its product, its release floor) takes it; it prints the one line that names the first difference.
// A build without INSTALLER_SIGNING_KEY takes packages unsigned and has no such check: null.
using SignatureCheck = bool (*)();
SignatureCheck package_signature_check();
