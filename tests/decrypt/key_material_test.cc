#include "decrypt/key_material.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/test_support.h"

namespace {

int digit_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Position tables for a key text and an IV text, laid out as the build's generator lays them out.
struct Tables {
  KeyPositionTable key;
  IvPositionTable iv;

  Tables(const std::string& key_text, const std::string& iv_text) {
    memset(key, 0, sizeof key);
    memset(iv, 0, sizeof iv);
    fill(key_text, &key[0][0], KEY_ROW_WIDTH);
    fill(iv_text, &iv[0][0], IV_ROW_WIDTH);
  }

  static void fill(const std::string& text, unsigned char* table, int width) {
    int entries[DIGIT_COUNT] = {};
    for (size_t position = 0; position < text.size(); ++position) {
      int value = digit_value(text[position]);
      table[value * width + ++entries[value]] = position == 0 ? POSITION_ZERO : static_cast<unsigned char>(position);
    }
  }
};

std::string hex_of(const unsigned char* bytes, size_t count) {
  static const char* HEX = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < count; ++i) text += {HEX[bytes[i] >> 4], HEX[bytes[i] & 15]};
  return text;
}

struct Built {
  int result = -1;
  unsigned char* key = reinterpret_cast<unsigned char*>(1);  // not null: the routine must clear it
  unsigned char* iv = reinterpret_cast<unsigned char*>(1);
  ~Built() {
    if (result == 0) {
      free(key);
      free(iv);
    }
  }
  std::string key_hex() const { return hex_of(key, KEY_SIZE); }
  std::string iv_hex() const { return hex_of(iv, IV_SIZE); }
};

unsigned fixed_seed_value = 0;
unsigned fixed_seed() { return fixed_seed_value; }

void build_from(Tables& tables, Built& built, unsigned seed = 1) {
  fixed_seed_value = seed;
  KeyMaterialHooks hooks = DEFAULT_KEY_MATERIAL_HOOKS;
  hooks.seed = fixed_seed;
  built.result = key_material_from_tables(tables.key, tables.iv, &built.key, &built.iv, hooks);
}

const std::string KEY_TEXT = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";
const std::string IV_TEXT = "f0e1d2c3b4a5968778695a4b3c2d1e0f";

TEST(KeyMaterial, TheBuildYieldsItsKeyFileExactlyOnEveryRun) {
  for (int run = 0; run < 3; ++run) {
    Built built;
    built.result = build_key_material(&built.key, &built.iv);
    ASSERT_EQ(built.result, 0);
    // Compared as bytes, never printed.
    EXPECT_TRUE(memcmp(built.key, test::build_key().key.data(), KEY_SIZE) == 0) << "key differs";
    EXPECT_TRUE(memcmp(built.iv, test::build_key().iv.data(), IV_SIZE) == 0) << "IV differs";
    EXPECT_EQ(built.key[KEY_SIZE], 0);
    EXPECT_EQ(built.iv[IV_SIZE], 0);
  }
}

TEST(KeyMaterial, TheSeedDoesNotMatter) {
  for (unsigned seed : {0u, 1u, 42u, 0xdeadbeefu, 4294967295u}) {
    Tables tables(KEY_TEXT, IV_TEXT);
    Built built;
    build_from(tables, built, seed);
    ASSERT_EQ(built.result, 0);
    EXPECT_EQ(built.key_hex(), KEY_TEXT) << "seed " << seed;
    EXPECT_EQ(built.iv_hex(), IV_TEXT) << "seed " << seed;
    EXPECT_EQ(built.key[KEY_SIZE], 0);
    EXPECT_EQ(built.iv[IV_SIZE], 0);
  }
}

TEST(KeyMaterial, PositionZeroIsWrittenAs255) {
  // Row 0 names position 0 of the key text (255) and more; row 5 names position 0 of the IV text only.
  const std::string iv_text = "5" + std::string(31, 'c');
  Tables tables(KEY_TEXT, iv_text);
  ASSERT_EQ(tables.key[0][1], 255);
  ASSERT_EQ(tables.iv[5][1], 255);
  ASSERT_EQ(tables.iv[5][2], 0);
  Built built;
  build_from(tables, built);
  EXPECT_EQ(tables.iv[5][0], 1);
  EXPECT_EQ(tables.iv[5][1], 0);
  EXPECT_EQ(built.key_hex(), KEY_TEXT);
  EXPECT_EQ(built.iv_hex(), iv_text);
}

// A full row never reaches into the next: 255 as the next row's count byte would be turned into 0
// and counted by a walk one entry too long.
TEST(KeyMaterial, AFullRowLeavesTheNextRowAlone) {
  struct Case {
    int width;
    int entries;
  };
  for (Case c : {Case{KEY_ROW_WIDTH, 63}, Case{IV_ROW_WIDTH, 31}}) {
    unsigned char rows[2][KEY_ROW_WIDTH] = {};
    unsigned char* row = &rows[0][0];
    unsigned char* next_row = row + c.width;
    for (int entry = 1; entry <= c.entries; ++entry) row[entry] = static_cast<unsigned char>(entry);
    next_row[0] = 255;
    count_positions(row, c.width);
    EXPECT_EQ(row[0], c.entries);
    EXPECT_EQ(next_row[0], 255);
  }
  // The same through the whole routine: a digit at 63 places of the key text, 31 of the IV text.
  std::string key_text = "1" + std::string(63, 'a');
  std::string iv_text = std::string(31, 'b') + "2";
  Tables tables(key_text, iv_text);
  Built built;
  build_from(tables, built);
  EXPECT_EQ(tables.key[10][0], 63);
  EXPECT_EQ(tables.iv[11][0], 31);
  EXPECT_EQ(built.key_hex(), key_text);
  EXPECT_EQ(built.iv_hex(), iv_text);
}

TEST(KeyMaterial, ARowListEndsAtItsFirstZero) {
  unsigned char row[IV_ROW_WIDTH] = {0, 5, 255, 0, 255, 7};
  count_positions(row, IV_ROW_WIDTH);
  EXPECT_EQ(row[0], 2);
  EXPECT_EQ(row[2], 0);    // in the list: position 0
  EXPECT_EQ(row[4], 255);  // after the end: untouched
  EXPECT_EQ(row[5], 7);

  unsigned char empty[IV_ROW_WIDTH] = {0, 0, 3, 255};
  count_positions(empty, IV_ROW_WIDTH);
  EXPECT_EQ(empty[0], 0);
  EXPECT_EQ(empty[3], 255);
}

TEST(KeyMaterial, UnnamedAndTwiceNamedPositions) {
  Tables tables(KEY_TEXT, IV_TEXT);
  // Position 2 of the key text ('1') is named by no row: it keeps its zero byte, nibble 0.
  for (int entry = 1; entry < KEY_ROW_WIDTH; ++entry) {
    if (tables.key[1][entry] == 2) tables.key[1][entry] = 200;  // beyond the text: never reaches the key
  }
  // Position 4 of the IV text ('d') is named again by row 14 ('e'): the later row wins.
  int entry = 1;
  while (tables.iv[14][entry] != 0) ++entry;
  tables.iv[14][entry] = 4;
  // Entries after a row's first zero are ignored, whatever they hold.
  tables.iv[3][30] = 1;
  Built built;
  build_from(tables, built);
  std::string key_expected = KEY_TEXT;
  key_expected[2] = '0';
  std::string iv_expected = IV_TEXT;
  iv_expected[4] = 'e';
  EXPECT_EQ(built.key_hex(), key_expected);
  EXPECT_EQ(built.iv_hex(), iv_expected);
}

// The conversion rule: a character that is no hex digit gives its own byte value as its nibble, and
// the pair becomes (high << 4 | low) cut to 8 bits. (A position that no row names holds byte 0, which
// so gives nibble 0.)
TEST(KeyMaterial, ConvertsDigitsOfEitherCase) {
  struct Case {
    const char* text;
    unsigned char byte;
  } cases[] = {{"00", 0x00}, {"9f", 0x9f}, {"AB", 0xab}, {"aB", 0xab}, {"Fe", 0xfe},
               {"g1", 0x71},   // 'g' is 0x67: 0x670 | 0x1 = 0x671, cut to 0x71
               {"1g", 0x77},   // 0x10 | 0x67: the whole byte is ORed in, over the high nibble
               {"gg", 0x77}};  // 0x670 | 0x67 = 0x677, cut to 0x77
  for (const Case& c : cases) {
    unsigned char buffer[3] = {static_cast<unsigned char>(c.text[0]), static_cast<unsigned char>(c.text[1]), 'x'};
    hex_text_to_bytes(buffer, 1);
    EXPECT_EQ(buffer[0], c.byte) << c.text;
    EXPECT_EQ(buffer[1], 0) << c.text;
  }
}

// An allocator that fails its n-th call and keeps count of what was released.
int calls_until_failure = 0;
int released = 0;
void* failing_calloc(size_t count, size_t size) { return --calls_until_failure == 0 ? nullptr : calloc(count, size); }
void counting_free(void* block) {
  ++released;
  free(block);
}

TEST(KeyMaterial, AFailedAllocationLeavesNothing) {
  for (int failing_call : {1, 2}) {
    calls_until_failure = failing_call;
    released = 0;
    Tables tables(KEY_TEXT, IV_TEXT);
    Built built;
    KeyMaterialHooks hooks = DEFAULT_KEY_MATERIAL_HOOKS;
    hooks.allocate = failing_calloc;
    hooks.release = counting_free;
    built.result = key_material_from_tables(tables.key, tables.iv, &built.key, &built.iv, hooks);
    EXPECT_EQ(built.result, -1);
    EXPECT_EQ(built.key, nullptr);
    EXPECT_EQ(built.iv, nullptr);
    EXPECT_EQ(released, failing_call - 1) << "failing call " << failing_call;
  }
}

}  // namespace
