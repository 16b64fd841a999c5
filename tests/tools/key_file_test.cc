/*
 * Writes key files into a fresh temporary folder and hands them to read_key_file. Accepted files
 * may use either layout: one line with the key and IV, or openssl-style key= and iv = lines, in
 * any letter case. Each rejected file must yield an error that starts with the file's path and
 * names the fault. The error must also contain no 16-digit stretch of the key.
 */
#include "tools/key_file.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"

namespace {

// Made-up values, so that the cases can be read; no test prints them.
const std::string KEY = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";
// KEY is 64 hex digits (32 bytes) and IV is 32 (16 bytes). KEY's second byte is 0x11 and IV's
// first byte is 0xf0, which the byte checks below expect.
const std::string IV = "f0e1d2c3b4a5968778695a4b3c2d1e0f";

// Goes through unsigned char so that toupper never receives a negative value.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

struct Good {
  const char* name;
  std::string content;
};

TEST(KeyFile, ReadsBothForms) {
  const Good cases[] = {
      {"one_line", KEY + " " + IV + "\n"},
      {"tabs_no_newline", KEY + "\t" + IV},
      {"upper_case", upper(KEY) + " " + upper(IV) + "\r\n"},
      {"openssl_p", "salt=0011223344556677\nkey=" + KEY + "\niv =" + IV + "\n"},
      {"openssl_p_no_salt", "key=" + upper(KEY) + "\niv =" + IV + "\n"},
  };
  for (const Good& c : cases) {
    // A fresh folder per case, so no file written by one case is seen by the next.
    test::TempDir dir;
    test::write_file(dir / "key", c.content);
    PackageKey key;
    std::string error;
    // ASSERT ends the test at the first rejected case, since the field checks after it would read
    // an unset key.
    ASSERT_TRUE(read_key_file(dir / "key", key, error)) << c.name << ": " << error;
    EXPECT_TRUE(key.key_hex == KEY) << c.name;
    EXPECT_TRUE(key.iv_hex == IV) << c.name;
    // Checks the decoded bytes as well as the hex text: KEY's digits "11" at positions 2 and 3
    // give key[1] == 0x11.
    EXPECT_EQ(key.key[1], 0x11) << c.name;
    EXPECT_EQ(key.iv[0], 0xf0) << c.name;
  }
}

struct Bad {
  const char* name;
  std::string content;
  const char* fault;
};

TEST(KeyFile, NamesTheFaultWithoutShowingTheContent) {
  const Bad cases[] = {
      {"empty", "", "is empty"},
      {"iv_missing", KEY + "\n", "the IV is missing"},
      {"iv_line_missing", "key=" + KEY + "\n", "the IV is missing"},
      {"key_short", KEY.substr(2) + " " + IV, "the key has 62 hex digits, not 64"},
      {"iv_long", KEY + " " + IV + "00", "the IV has 34 hex digits, not 32"},
      {"not_hex", KEY.substr(1) + "g " + IV, "the key is not hexadecimal"},
      {"three_fields", KEY + " " + IV + " " + IV, "a line has 3 fields, not 2 (key and IV)"},
      {"two_lines", KEY + " " + IV + "\n" + KEY + " " + IV, "has 2 lines, not one line of key and IV"},
      {"mixed", "key=" + KEY + "\n" + IV + "\n", "mixes key=/iv = lines with other text"},
      {"one_digit_everywhere", std::string(64, 'a') + " " + IV, "one hex digit stands 64 times in the key"},
  };
  for (const Bad& c : cases) {
    test::TempDir dir;
    test::write_file(dir / "key", c.content);
    PackageKey key;
    std::string error;
    EXPECT_FALSE(read_key_file(dir / "key", key, error)) << c.name;
    EXPECT_EQ(error.rfind("Installer key file " + (dir / "key") + ": ", 0), 0u) << c.name;
    EXPECT_NE(error.find(c.fault), std::string::npos) << c.name << ": " << error;
    // Slides a 16-digit window over every offset of KEY (0 to 48) and compares upper-cased text.
    // No stretch of the key may appear in the message in either case.
    for (size_t at = 0; at + 16 <= KEY.size(); ++at) {
      EXPECT_EQ(upper(error).find(upper(KEY.substr(at, 16))), std::string::npos) << c.name;
    }
  }
  PackageKey key;
  std::string error;
  // A path that cannot be opened gets one fixed message, with no further detail.
  EXPECT_FALSE(read_key_file("/nonexistent/key", key, error));
  EXPECT_EQ(error, "Installer key file /nonexistent/key: cannot be read");
}

}  // namespace
