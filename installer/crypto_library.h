#pragma once

// Sets up the crypto library before the first file is decrypted, loading its configuration file
// (the one OPENSSL_CONF names, else the library's default; a missing file is no error).
void crypto_library_init();

// Releases the crypto library after the last file.
void crypto_library_cleanup();
