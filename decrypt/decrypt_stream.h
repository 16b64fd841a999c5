#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "decrypt/decrypt_run.h"

// Decryption that writes nothing: a file read piece by piece, its plaintext handed on, for a tool
// that looks at what a package holds. The camera decrypts in place (decrypt_file.h).

// What reading a file's plaintext came to.
enum class PlaintextRead {
  whole,          // every piece was handed on
  unreadable,     // the file cannot be opened or read, is no regular file, or changed its size on the way
  undecryptable,  // read, but it does not decrypt (length or padding)
  stopped,        // a taker said stop
};

// Hands `take` the plaintext of the file at `path`, piece by piece, in order: its content, or its
// decryption under `key_material` when `encrypted`, less its last `trailer_size` bytes, which are no
// ciphertext. `take_sealed`, when set, is handed every byte of the file as it lies, the trailer
// included, from the same reading: a caller that needs both reads the file once. A taker returns
// false to stop.
using TakePiece = std::function<bool(const unsigned char* data, std::size_t length)>;
PlaintextRead read_plaintext(const std::string& path, bool encrypted, const KeyMaterial& key_material,
                             std::size_t trailer_size, const TakePiece& take, const TakePiece& take_sealed = {});

// The first block of a file's plaintext (CBC's first block decrypts on its own, from the IV), or of
// the file itself when not `encrypted`: up to CIPHER_BLOCK_SIZE bytes into `head`. Their number, or -1.
int read_first_block(const std::string& path, bool encrypted, const KeyMaterial& key_material, unsigned char* head);
