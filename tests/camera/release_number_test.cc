// The one reading of a release number: the camera's release file, the signed manifest's release line,
// camfw's --release and --release-floor, and the floor camfw hands the workstation installer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "camera/signed_package.h"
#include "tests/support/test_support.h"

namespace {

struct Number {
  std::string name;
  std::string text;
  bool taken;
  std::uint64_t value;
};

const std::vector<Number> NUMBERS = {
    {"zero", "0", true, 0},
    {"plain", "42", true, 42},
    {"leading_zeros", "0042", true, 42},
    {"largest", "18446744073709551615", true, UINT64_MAX},
    {"one_past_the_largest", "18446744073709551616", false, 0},
    {"twenty_one_digits", "000000000000000000001", false, 0},
    {"empty", "", false, 0},
    {"minus", "-1", false, 0},
    {"plus", "+1", false, 0},
    {"space_before", " 1", false, 0},
    {"space_after", "1 ", false, 0},
    {"line_break", "1\n", false, 0},
    {"hex", "0x10", false, 0},
    {"exponent", "1e3", false, 0},
};

class ReleaseNumber : public testing::TestWithParam<Number> {};

TEST_P(ReleaseNumber, IsReadStrictly) {
  std::uint64_t value = 7;
  EXPECT_EQ(parse_decimal(GetParam().text, value), GetParam().taken);
  EXPECT_EQ(value, GetParam().taken ? GetParam().value : 7u) << "a number refused leaves the value alone";
}

INSTANTIATE_TEST_SUITE_P(Texts, ReleaseNumber, testing::ValuesIn(NUMBERS), test::CaseName());

}  // namespace
