#pragma once

#include <cstddef>

// The sizes of the package's file format: AES-256-CBC with PKCS#7 padding, no header, every file a
// stream of its own from the same key and IV.

inline constexpr int KEY_SIZE = 32;  // AES-256
inline constexpr int IV_SIZE = 16;
inline constexpr int CIPHER_BLOCK_SIZE = 16;
inline constexpr int DECRYPT_CHUNK_SIZE = 1024 * 1024;  // the most ciphertext one cipher update takes
// A joined path of the walk holds at most this many bytes with its terminating NUL.
inline constexpr std::size_t PATH_BUFFER_SIZE = 1024;
// Lengths are 32-bit signed throughout the format; a file of this size or more is refused.
inline constexpr long long MAX_FILE_SIZE = 0x80000000LL;
