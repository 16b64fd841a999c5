#pragma once

#include <cstddef>

#include "decrypt/format.h"

// The key material: the AES-256 key and the CBC IV, built once per run and never released. The
// installation sequence owns the two pointers (installer/sequence.cc).
extern unsigned char* aes_key;
extern unsigned char* aes_iv;

inline constexpr int DIGIT_COUNT = 16;
inline constexpr int KEY_ROW_WIDTH = 64;  // count byte + at most 63 positions in the 64-digit key text
inline constexpr int IV_ROW_WIDTH = 32;   // count byte + at most 31 positions in the 32-digit IV text
// Every position in the tables is one byte, so a text written into a buffer of this size stays inside
// it whatever the tables hold; the size is the one the camera's key buffers have always had.
inline constexpr std::size_t KEY_MATERIAL_BUFFER_SIZE = 1025;
inline constexpr unsigned char POSITION_ZERO = 255;  // a zero entry ends a list, so position 0 is 255

using KeyPositionTable = unsigned char[DIGIT_COUNT][KEY_ROW_WIDTH];
using IvPositionTable = unsigned char[DIGIT_COUNT][IV_ROW_WIDTH];

// What key_material_from_tables takes from the C library: the two rules that no input can reach
// otherwise (a failed allocation leaves nothing behind; the key does not depend on the seed) are
// tested by replacing these.
struct KeyMaterialHooks {
  void* (*allocate)(std::size_t count, std::size_t size);
  void (*release)(void* block);
  unsigned (*seed)();
};
extern const KeyMaterialHooks DEFAULT_KEY_MATERIAL_HOOKS;

// Builds the key and IV from the build's position tables. 0 on success; -1 when a buffer cannot be
// allocated, with both out-pointers null. Prints nothing.
int build_key_material(unsigned char** key_out, unsigned char** iv_out);

// The count pre-pass of one table row: sets the count byte to the length of the row's list (which ends
// at its first zero entry, or at the row's end) and turns each 255 of the list into 0. A row whose
// list is empty is left as it is.
void count_positions(unsigned char* row, int width);

// Turns the 2 * byte_count hex digits at the start of `buffer` into bytes, in place, and ends them
// with a zero byte.
void hex_text_to_bytes(unsigned char* buffer, int byte_count);

// Everything build_key_material does after writing the tables: the count pre-pass (which rewrites
// the tables), the digit draw, the texts and their conversion to bytes.
int key_material_from_tables(KeyPositionTable& key_position_table, IvPositionTable& iv_position_table,
                             unsigned char** key_out, unsigned char** iv_out,
                             const KeyMaterialHooks& hooks = DEFAULT_KEY_MATERIAL_HOOKS);
