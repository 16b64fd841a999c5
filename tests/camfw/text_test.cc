// One rule for showing a package's text: whatever bytes a package's names hold, every line and every
// --json document of every command shows C0, DEL, C1, bytes that are not UTF-8, the bidirectional
// marks and U+2028/U+2029 escaped as \xHH, never raw.
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/camfw/camfw_fixture.h"

namespace camfw_test {
namespace {

struct HostileName {
  std::string name;
  std::string bytes;      // the file's name
  std::string shown;      // as a line shows it
  std::string json_file;  // as the parsed document holds it
};

const std::vector<HostileName> NAMES = {
    {"clear_screen", "esc\x1b[2J", "esc\\x1b[2J", "esc\\x1b[2J"},
    {"tab", "tab\there", "tab\\x09here", "tab\\x09here"},
    {"delete", "del\x7f", "del\\x7f", "del\\x7f"},
    {"c1_next_line", "c1\xc2\x85", "c1\\xc2\\x85", "c1\\xc2\\x85"},
    {"not_utf8", "bad\xff", "bad\\xff", "bad\\xff"},
    {"right_to_left_override", "rlo\xe2\x80\xaetxt", "rlo\\xe2\\x80\\xaetxt", "rlo\\xe2\\x80\\xaetxt"},
    {"first_strong_isolate", "fsi\xe2\x81\xa8", "fsi\\xe2\\x81\\xa8", "fsi\\xe2\\x81\\xa8"},
    {"arabic_letter_mark", "alm\xd8\x9c", "alm\\xd8\\x9c", "alm\\xd8\\x9c"},
    {"line_separator", "ls\xe2\x80\xa8", "ls\\xe2\\x80\\xa8", "ls\\xe2\\x80\\xa8"},
    {"paragraph_separator", "ps\xe2\x80\xa9", "ps\\xe2\\x80\\xa9", "ps\\xe2\\x80\\xa9"},
};

class HostileNames : public CamfwCommand, public testing::WithParamInterface<HostileName> {
 protected:
  void SetUp() override {
    ASSERT_EQ(camfw({"seal", "--key-file", key_, "--trailer", TRAILER_HEX, make_plain(), at("sealed")}).status, 0);
    // Not sealed: every command that checks decryption names it.
    put(at("sealed/setup/") + GetParam().bytes, "12345");
  }
  void expect_shown(const test::Ran& ran, const std::string& what) {
    EXPECT_FALSE(contains(ran.out + ran.err, GetParam().bytes)) << what << ": the name went out raw";
    EXPECT_TRUE(contains(ran.out, "setup/" + GetParam().shown)) << what << ": " << ran.out;
  }
  void expect_in_json(const test::Ran& ran, const std::string& what) {
    EXPECT_FALSE(contains(ran.out, GetParam().bytes)) << what << ": the name went out raw";
    nlohmann::json document = nlohmann::json::parse(ran.out, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << what << ": " << ran.out;
    bool named = false;
    for (const auto& problem : document["problems"])
      named = named || problem["file"] == "setup/" + GetParam().json_file;
    EXPECT_TRUE(named) << what << ": " << ran.out;
  }
  // The build's key, which its own installer carries: try runs that installer without a key file.
  const std::string key_ = private_copy(TEST_KEY_FILE, "build.key");
  const std::string installer_ = (std::filesystem::path(CAMFW).parent_path() / "installer").string();
};

TEST_P(HostileNames, AreEscapedByEveryCommand) {
  const std::string sealed = at("sealed");
  expect_shown(camfw({"verify", "--key-file", key_, sealed}), "verify");
  expect_in_json(camfw({"verify", "--json", "--key-file", key_, sealed}), "verify --json");
  expect_shown(camfw({"open", "--key-file", key_, sealed, at("opened")}), "open");
  expect_in_json(camfw({"open", "--json", "--key-file", key_, sealed, at("opened-json")}), "open --json");
  test::Ran info = camfw({"info", "--key-file", key_, sealed});
  EXPECT_FALSE(contains(info.out + info.err, GetParam().bytes)) << "info: the name went out raw";
  EXPECT_TRUE(contains(info.out, GetParam().shown)) << info.out;
  test::Ran info_json = camfw({"info", "--json", "--key-file", key_, sealed});
  EXPECT_FALSE(contains(info_json.out, GetParam().bytes)) << "info --json: the name went out raw";
  EXPECT_FALSE(nlohmann::json::parse(info_json.out, nullptr, false).is_discarded()) << info_json.out;
  if (geteuid() != 0) GTEST_SKIP() << "the simulated camera needs root";
  // try without the verification first: the camera names it as not decrypted.
  expect_shown(camfw({"try", "--installer", installer_, sealed}), "try");
  expect_in_json(camfw({"try", "--json", "--installer", installer_, sealed}), "try --json");
}

INSTANTIATE_TEST_SUITE_P(Names, HostileNames, testing::ValuesIn(NAMES), test::CaseName());

// try's verdict line names the package folder: a folder named to clear the screen shows escaped, and
// try's document spells a byte that is not UTF-8 as verify's does (\xff), never as U+FFFD.
TEST_F(CamfwCommand, TrysVerdictEscapesTheFolderName) {
  if (geteuid() != 0) GTEST_SKIP() << "the simulated camera needs root";
  const std::string key = at("package.key");
  ASSERT_EQ(camfw({"keygen", key}).status, 0);
  const std::string folder = at("pkg\x1b[2J\xff");
  ASSERT_EQ(camfw({"seal", "--key-file", key, "--trailer", TRAILER_HEX, make_plain(), folder}).status, 0);
  test::Ran ran = camfw({"try", "--key-file", key, folder});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_FALSE(contains(ran.out + ran.err, "\x1b[2J")) << "the folder's name went out raw";
  EXPECT_TRUE(contains(ran.out, at("pkg\\x1b[2J\\xff: installed cleanly"))) << ran.out;
  ran = camfw({"try", "--json", "--key-file", key, folder});
  nlohmann::json document = nlohmann::json::parse(ran.out, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << ran.out;
  EXPECT_EQ(document["package"], at("pkg\\x1b[2J\\xff"));
  EXPECT_FALSE(contains(ran.out, "\xef\xbf\xbd")) << "U+FFFD stands for a byte";
}

}  // namespace
}  // namespace camfw_test
