// The signed manifest's text: what seal signs and the camera reads back.
#include "camera/signed_package.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

ListedEntry file(const std::string& path, std::uint64_t size, const std::string& sha256) {
  ListedEntry entry;
  entry.kind = ListedEntry::Kind::file;
  entry.path = path;
  entry.size = size;
  entry.sha256 = sha256;
  return entry;
}

const std::string SHA_A = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(SignedManifest, NamesAreEscapedSoThatNoNameCanPassForALineOrAField) {
  ListedEntry link;
  link.kind = ListedEntry::Kind::link;
  link.path = "setup/to other";
  link.target = "../x%y";
  ListedEntry folder;
  folder.kind = ListedEntry::Kind::folder;
  folder.path = "setup/new\nline";
  std::vector<ListedEntry> entries = {file("setup/a b\tc\xc3\xa9", 4, SHA_A), link, folder};

  std::string text = manifest_text(entries);

  EXPECT_EQ(text,
            "signed package manifest 1\n"
            "file 4 " +
                SHA_A +
                " setup/a%20b%09c%C3%A9\n"
                "link ../x%25y setup/to%20other\n"
                "folder setup/new%0Aline\n");
  std::vector<ListedEntry> read;
  ASSERT_TRUE(parse_manifest(text, read));
  ASSERT_EQ(read.size(), 3u);
  // Read back in the order of the paths.
  EXPECT_EQ(read[0].path, "setup/a b\tc\xc3\xa9");
  EXPECT_EQ(read[0].size, 4u);
  EXPECT_EQ(read[0].sha256, SHA_A);
  EXPECT_EQ(read[1].path, "setup/new\nline");
  EXPECT_EQ(read[1].kind, ListedEntry::Kind::folder);
  EXPECT_EQ(read[2].target, "../x%y");
}

struct BadManifest {
  const char* name;
  std::string text;
};
void PrintTo(const BadManifest& c, std::ostream* os) { *os << c.name; }

const BadManifest BAD_MANIFESTS[] = {
    {"empty", ""},
    {"another_version", "signed package manifest 2\nfolder setup\n"},
    {"unknown_kind", "signed package manifest 1\ndevice setup/x\n"},
    {"digest_too_short", "signed package manifest 1\nfile 4 9f86d0 setup/a\n"},
    {"digest_in_upper_case",
     "signed package manifest 1\nfile 4 9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08 setup/a\n"},
    {"size_not_a_number", "signed package manifest 1\nfile -4 " + SHA_A + " setup/a\n"},
    {"field_left_over", "signed package manifest 1\nfolder setup extra\n"},
    {"path_missing", "signed package manifest 1\nfolder\n"},
    {"escape_cut_short", "signed package manifest 1\nfolder setup/a%4\n"},
    {"escape_not_hex", "signed package manifest 1\nfolder setup/a%zz\n"},
    {"path_twice", "signed package manifest 1\nfolder setup\nfile 4 " + SHA_A + " setup\n"},
};

class SignedManifestRefused : public testing::TestWithParam<BadManifest> {};

TEST_P(SignedManifestRefused, IsNoManifest) {
  std::vector<ListedEntry> read;
  EXPECT_FALSE(parse_manifest(GetParam().text, read));
}

INSTANTIATE_TEST_SUITE_P(Cases, SignedManifestRefused, testing::ValuesIn(BAD_MANIFESTS), test::CaseName());

TEST(SigningKey, TheRawKeyComesFromAnEd25519PublicKeysText) {
  // The test key's PEM body, and its 32 bytes as `openssl pkey -pubin -text` shows them.
  unsigned char key[SIGNING_KEY_SIZE];
  ASSERT_TRUE(signing_key_from_base64("MCowBQYDK2VwAyEAcvlZQ2m+86ompaMUZfUOjHxEcH2uQNv1XRrvuu0C9io=", key));
  EXPECT_EQ(key[0], 0x72);
  EXPECT_EQ(key[31], 0x2a);
  // An RSA key's text, one cut short, and none.
  EXPECT_FALSE(signing_key_from_base64("MCowBQYDK2VwAyEAcvlZQ2m+86ompaMUZfUOjHxEcH2uQNv1XRrvuu0C9i", key));
  EXPECT_FALSE(signing_key_from_base64("MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAu1SU1LfVLPHCozMxH2Mo", key));
  EXPECT_FALSE(signing_key_from_base64(nullptr, key));
}

}  // namespace
