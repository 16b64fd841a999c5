#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "decrypt/decrypt_file.h"
#include "decrypt/decrypt_run.h"

// Decryption that writes nothing: a file read piece by piece, its plaintext handed on, for a tool
// that looks at what a package holds. The camera decrypts in place (decrypt_file.h).

// Hands `take` the plaintext of the file at `path`, piece by piece, in order: its content, or its
// decryption under `key_material` when `encrypted` (less the trailer when there is one). False when
// it cannot be read, does not decrypt, or `take` says stop.
using TakePiece = std::function<bool(const unsigned char* data, std::size_t length)>;
bool read_plaintext(const std::string& path, bool encrypted, const KeyMaterial& key_material, Trailer trailer,
                    const TakePiece& take);

// The first block of a file's plaintext (CBC's first block decrypts on its own, from the IV), or of
// the file itself when not `encrypted`: up to CIPHER_BLOCK_SIZE bytes into `head`. Their number, or -1.
int read_first_block(const std::string& path, bool encrypted, const KeyMaterial& key_material, unsigned char* head);
