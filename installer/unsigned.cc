#include "installer/signing_key.h"

// A build without INSTALLER_SIGNING_KEY: packages are not signed, and no code to check a signature
// is linked.
SignatureCheck package_signature_check() { return nullptr; }
