#pragma once

// Sets up the crypto library before the first file is decrypted, loading its configuration file
// (the one OPENSSL_CONF names, else the library's default; a missing file is no error).
void crypto_library_init();

// The release after the last file. OpenSSL 3 releases itself when the process ends, so there is
// nothing left to call; the sequence keeps the step in its place.
void crypto_library_cleanup();
