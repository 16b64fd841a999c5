#include "tests/key_scan/key_scan.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

// The scan must see every form it looks for, wherever it stands in a binary.
TEST(KeyScan, FindsEveryPieceAnywhere) {
  const PackageKey& key = test::build_key();
  std::string filler = test::pseudo_random_bytes(4096, 5);
  for (const std::string& piece : key_needles(key)) {
    std::string data = filler.substr(0, 1000) + piece + filler.substr(1000);
    EXPECT_NE(find_key_material(data, key), "") << "a piece was missed";
  }
  EXPECT_EQ(find_key_material(filler, key), "");
}

}  // namespace
