/*
 * Checks find_key_material on a key read from a file by read_key_file. Each parameter puts one
 * hand-written piece into the same 4096 bytes of seeded filler, at offsets from the very start to
 * just past the end, and expects the kind reported. A last test expects nothing from the filler
 * alone, and nothing from pieces one byte or one digit shorter than a window.
 */
#include "tests/key_scan/key_scan.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"

namespace {

// A made-up key and IV, and pieces of them written out by hand, each as it could stand in a binary.
const std::string KEY_HEX = "3f9a0c7e51b2d48e6a17c03f9e5d2b81c4a7f06e3d9b15a2e8c06f47b1d93a5c";
const std::string IV_HEX = "9c2e71a4f05b3d86e1a7c94b20f3d85e";

struct Piece {
  const char* name;
  std::string bytes;
  size_t offset;  // where it stands in the filler
  const char* kind;
};
void PrintTo(const Piece& c, std::ostream* os) { *os << c.name; }

class KeyScan : public testing::TestWithParam<Piece> {
 protected:
  // ASSERT_TRUE cannot stand in a function that returns a value, so a failed read is only recorded
  // and the key comes back as read_key_file left it.
  static PackageKey made_up_key() {
    test::TempDir dir;
    test::write_file(dir / "key", KEY_HEX + " " + IV_HEX + "\n");
    PackageKey key;
    std::string error;
    EXPECT_TRUE(read_key_file(dir / "key", key, error)) << error;
    return key;
  }
  // Seed 5 gives the same bytes that AFileWithoutAPieceIsClean finds free of any piece, so a kind
  // found here comes from the inserted piece.
  const std::string filler_ = test::pseudo_random_bytes(4096, 5);
};

TEST_P(KeyScan, FindsThePieceWhereverItStands) {
  const Piece& c = GetParam();
  std::string data = filler_;
  // An offset of 4096, the filler's size, appends the piece at the end.
  data.insert(c.offset, c.bytes);
  EXPECT_EQ(find_key_material(data, made_up_key()), c.kind);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, KeyScan,
    testing::Values(
        Piece{"key_bytes_at_an_odd_offset", "\x7e\x51\xb2\xd4\x8e\x6a\x17\xc0", 1001, "key bytes"},
        Piece{"first_key_bytes_at_the_start", "\x3f\x9a\x0c\x7e\x51\xb2\xd4\x8e", 0, "key bytes"},
        Piece{"last_key_bytes_at_the_end", "\xe8\xc0\x6f\x47\xb1\xd9\x3a\x5c", 4096, "key bytes"},
        Piece{"iv_bytes", "\xe1\xa7\xc9\x4b\x20\xf3\xd8\x5e", 777, "IV bytes"},
        Piece{"key_hex", "c4a7f06e3d9b15a2", 2049, "key hex text"},
        Piece{"key_hex_upper_case", "51B2D48E6A17C03F9E", 3, "key hex text (upper case)"},
        Piece{"iv_hex", "1a4f05b3d86e1a7c", 4000, "IV hex text"},
        Piece{"iv_hex_upper_case", "E1A7C94B20F3D85E", 2500, "IV hex text (upper case)"}),
    test::CaseName());

TEST(KeyScanOf, AFileWithoutAPieceIsClean) {
  test::TempDir dir;
  test::write_file(dir / "key", KEY_HEX + " " + IV_HEX + "\n");
  PackageKey key;
  std::string error;
  ASSERT_TRUE(read_key_file(dir / "key", key, error)) << error;
  std::string data = test::pseudo_random_bytes(4096, 5);
  EXPECT_EQ(find_key_material(data, key), "");
  // Shorter than a piece: 7 bytes of the key, 15 digits of its text.
  EXPECT_EQ(find_key_material(data + "\x7e\x51\xb2\xd4\x8e\x6a\x17" + "c4a7f06e3d9b15a", key), "");
}

}  // namespace
