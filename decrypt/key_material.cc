#include "decrypt/key_material.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/hex.h"
#include "decrypt/position_tables.h"

namespace {

unsigned seed_from_clock() { return static_cast<unsigned>(time(nullptr)); }

char digit_character(int value) { return static_cast<char>(value < 10 ? '0' + value : 'a' + (value - 10)); }

// Draws the sixteen digit characters in a random order. Whatever the order, digit_order at
// digit_index[v] is the character of v: the draw cancels out of the result, and only the way the
// characters are looked up differs from run to run, so no fixed table of digits stands in memory.
void draw_digits(char (&digit_order)[DIGIT_COUNT], int (&digit_index)[DIGIT_COUNT]) {
  int drawn = 0;
  while (drawn < DIGIT_COUNT) {
    int value = rand() % DIGIT_COUNT;
    char character = digit_character(value);
    if (memchr(digit_order, character, drawn) != nullptr) continue;
    digit_order[drawn] = character;
    digit_index[value] = drawn;
    ++drawn;
  }
}

template <int Width>
void fill_text(const unsigned char (&table)[DIGIT_COUNT][Width], const char (&digit_order)[DIGIT_COUNT],
               const int (&digit_index)[DIGIT_COUNT], unsigned char* text) {
  for (int value = 0; value < DIGIT_COUNT; ++value) {
    const unsigned char* row = table[value];
    char character = digit_order[digit_index[value]];
    for (int entry = 1; entry <= row[0]; ++entry) text[row[entry]] = static_cast<unsigned char>(character);
  }
}

// A character that is no hex digit gives its own byte value: the camera's conversion, kept as it is.
unsigned nibble(unsigned char character) {
  int value = hex_digit_value(static_cast<char>(character));
  return value >= 0 ? static_cast<unsigned>(value) : character;
}

}  // namespace

// The walk stays inside the row: it never reads the next row's count byte.
void count_positions(unsigned char* row, int width) {
  if (row[1] == 0) return;
  int count = 0;
  for (int entry = 1; entry < width && row[entry] != 0; ++entry) {
    if (row[entry] == POSITION_ZERO) row[entry] = 0;
    ++count;
  }
  row[0] = static_cast<unsigned char>(count);
}

// Byte k is written after characters 2k and 2k + 1 were read, so the conversion can run in place.
void hex_text_to_bytes(unsigned char* buffer, int byte_count) {
  for (int k = 0; k < byte_count; ++k) {
    buffer[k] = static_cast<unsigned char>((nibble(buffer[2 * k]) << 4 | nibble(buffer[2 * k + 1])) & 0xff);
  }
  buffer[byte_count] = 0;
}

const KeyMaterialHooks DEFAULT_KEY_MATERIAL_HOOKS = {calloc, free, seed_from_clock};

int key_material_from_tables(KeyPositionTable& key_position_table, IvPositionTable& iv_position_table,
                             unsigned char** key_out, unsigned char** iv_out, const KeyMaterialHooks& hooks) {
  *key_out = nullptr;
  *iv_out = nullptr;
  auto* key = static_cast<unsigned char*>(hooks.allocate(KEY_MATERIAL_BUFFER_SIZE, 1));
  if (key == nullptr) return -1;
  auto* iv = static_cast<unsigned char*>(hooks.allocate(KEY_MATERIAL_BUFFER_SIZE, 1));
  if (iv == nullptr) {
    hooks.release(key);
    return -1;
  }
  srand(hooks.seed());

  for (int value = 0; value < DIGIT_COUNT; ++value) {
    count_positions(key_position_table[value], KEY_ROW_WIDTH);
    count_positions(iv_position_table[value], IV_ROW_WIDTH);
  }
  char digit_order[DIGIT_COUNT] = {};
  int digit_index[DIGIT_COUNT] = {};
  draw_digits(digit_order, digit_index);

  fill_text(key_position_table, digit_order, digit_index, key);
  fill_text(iv_position_table, digit_order, digit_index, iv);
  hex_text_to_bytes(key, KEY_SIZE);
  hex_text_to_bytes(iv, IV_SIZE);

  *key_out = key;
  *iv_out = iv;
  return 0;
}

int build_key_material(unsigned char** key_out, unsigned char** iv_out) {
  KeyPositionTable key_position_table;
  IvPositionTable iv_position_table;
  memset(key_position_table, 0, sizeof key_position_table);
  memset(iv_position_table, 0, sizeof iv_position_table);
  write_position_tables(&key_position_table[0][0], &iv_position_table[0][0]);
  return key_material_from_tables(key_position_table, iv_position_table, key_out, iv_out);
}
