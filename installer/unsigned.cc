#include "installer/signing_key.h"

// A build without INSTALLER_SIGNING_KEY: packages are not signed.
const char* package_signing_key() { return nullptr; }
