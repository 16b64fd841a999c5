#pragma once

// The public key the installer checks a package's signature with: the base64 text of an Ed25519
// public key as PEM holds it, compiled in from the build input INSTALLER_SIGNING_KEY. Null in a build
// without it, which takes packages unsigned.
const char* package_signing_key();
