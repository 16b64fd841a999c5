// camfw info: what a package holds, whether it is sealed, and its trailer.
#include "tests/camfw/camfw_test_support.h"

using namespace camfw_tests;

namespace {

TEST_F(Camfw, InfoTellsWhatThePackageHolds) {
  std::string sealed = seal(make_plain(), at("sealed"));
  write_file(sealed + "/setup/lib/stranger", test::encrypt_under_another_key("x", Encryptor::our_code));
  test::Ran ran = camfw({"info", "--json", "--key-file", KEY_FILE, sealed});
  EXPECT_EQ(ran.status, 1) << "one file does not decrypt";
  nlohmann::json document = nlohmann::json::parse(ran.out);
  std::map<std::string, nlohmann::json> files;
  for (const auto& file : document["files"]) files[file["path"]] = file;
  EXPECT_EQ(files.size(), 14u);
  EXPECT_EQ(files["setup/check"]["kind"], "encrypted");
  EXPECT_EQ(files["setup/check"]["size"], 32);
  EXPECT_EQ(files["setup/check"]["decrypts"], true);
  EXPECT_EQ(files["setup/install"]["kind"], "plain");
  EXPECT_EQ(files["setup/install"]["size"], 14);
  EXPECT_FALSE(files["setup/install"].contains("decrypts"));
  EXPECT_EQ(files["setup/tool"]["kind"], "link");
  EXPECT_EQ(files["setup/tool"]["target"], "lib/functions.sh");
  EXPECT_EQ(files["setup/lib/stranger"]["decrypts"], false);
  EXPECT_EQ(files["flash.bin"]["kind"], "flash image");
  EXPECT_EQ(files["flash.bin"]["size"], 1572880 + 8);
  EXPECT_EQ(files["flash.bin"]["trailer"], true);
  EXPECT_EQ(files["flash.bin"]["trailer_hex"], "0011223344556677");
  EXPECT_EQ(document["schema_version"], 2);
  EXPECT_EQ(files["flash.bin"]["decrypts"], true);

  ran = camfw({"info", sealed});
  EXPECT_EQ(ran.status, 0);
  EXPECT_TRUE(contains(ran.out, "setup/check: encrypted, 32 bytes\n")) << ran.out;
  EXPECT_TRUE(contains(ran.out, "flash.bin: flash image, 1572888 bytes, with an 8-byte trailer 0011223344556677\n"))
      << ran.out;
  EXPECT_TRUE(contains(ran.out, "setup/libraries: link to lib\n")) << ran.out;
}

// info tells a plain package from a sealed one without the key, and shows what release-list says (its
// escape sequences shown, never obeyed).
TEST_F(Camfw, InfoSaysWhetherThePackageIsSealedAndWhatItReleases) {
  std::string plain = make_plain();
  test::Ran ran = camfw({"info", plain});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(contains(ran.out, plain + " is a plain package, not a sealed one: setup/check is a program as it lies, "
                                        "where sealed it would be ciphertext; seal it with camfw seal\n"))
      << ran.out;
  // 1572869 bytes: 5 more than whole blocks after the trailer of the camera assumed without a record.
  EXPECT_TRUE(contains(ran.out, plain + "/flash.bin: no whole number of 16-byte AES blocks before the 8-byte trailer "
                                        "that a camera without /usr/bin/sealcheck leaves: it will not decrypt (is it "
                                        "sealed, and for cameras without the tool?)\n"))
      << ran.out;
  EXPECT_TRUE(contains(ran.out, "\n" + plain + ": 13 entries, a plain package (not sealed)\n")) << ran.out;
  EXPECT_EQ(nlohmann::json::parse(camfw({"info", "--json", plain}).out)["sealed"], false);

  put(plain + "/setup/release-list", "firmware 4.2.1\nmodel \x1b[2JQ-100\n");
  std::string sealed = seal(plain, at("sealed"));
  ran = camfw({"info", sealed});
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_TRUE(contains(ran.out, "setup/release-list says:\n  firmware 4.2.1\n  model \\x1b[2JQ-100\n")) << ran.out;
  nlohmann::json document = nlohmann::json::parse(camfw({"info", "--json", sealed}).out);
  EXPECT_EQ(document["sealed"], true);
  EXPECT_EQ(document["release_list"], "firmware 4.2.1\nmodel \\x1b[2JQ-100\n") << "escaped as in the text, but the line break";
}

// info tells the flash image's trailer by the camera the package is for (the option, the record, or
// a camera without the tool), as verify and the camera do, never by the image's size: an image of
// whole blocks sealed for cameras with the tool carries no trailer there, and for a camera without
// the tool it has one and does not decrypt.
TEST_F(Camfw, InfoTellsTheTrailerByTheCameraNotByTheSize) {
  std::string with_tool = seal(make_plain(), at("with_tool"), false);
  std::string with_trailer = seal(make_plain("plain2"), at("with_trailer"), true);
  for (const std::string& sealed : {with_tool, with_trailer}) {
    fs::remove(sealed + ".sha256");
    fs::remove(sealed + ".sealed.sha256");
  }
  struct Case {
    std::string name, package;
    std::vector<std::string> options;
    int status;
    std::string flash_line;  // info's line for the flash image
    std::string hint;        // a line that must be there ("" for none)
  };
  const std::string image = "flash.bin: flash image, ";
  const std::vector<Case> cases = {
      {"whole_image_as_assumed", with_tool, {}, 1, image + "1572880 bytes, with an 8-byte trailer ",
       with_tool + "/flash.bin: no whole number of 16-byte AES blocks before the 8-byte trailer that a camera without "
                   "/usr/bin/sealcheck leaves: it will not decrypt (is it sealed, and for cameras without the tool?)"},
      {"whole_image_for_the_tool", with_tool, {"--sealcheck"}, 0, image + "1572880 bytes, no trailer\n", ""},
      {"whole_image_keyed", with_tool, {"--key-file", KEY_FILE}, 1,
       image + "1572880 bytes, with an 8-byte trailer ",
       with_tool + "/flash.bin: no 8-byte trailer, but a camera without /usr/bin/sealcheck expects one"},
      {"trailer_for_the_tool", with_trailer, {"--sealcheck", "--key-file", KEY_FILE}, 1,
       image + "1572888 bytes, no trailer, no whole number of AES blocks, does NOT decrypt",
       with_trailer + "/flash.bin: an 8-byte trailer, but a camera with /usr/bin/sealcheck takes the whole image"},
      {"trailer_as_assumed", with_trailer, {"--key-file", KEY_FILE}, 0,
       image + "1572888 bytes, with an 8-byte trailer 0011223344556677, decrypts", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"info"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.package);
    test::Ran ran = camfw(args);
    EXPECT_EQ(ran.status, c.status) << ran.out;
    EXPECT_TRUE(contains("\n" + ran.out, "\n" + c.flash_line)) << ran.out;
    if (!c.hint.empty()) {
      EXPECT_TRUE(contains(ran.out, "\n" + c.hint)) << ran.out;
    }
  }
  nlohmann::json document = nlohmann::json::parse(camfw({"info", "--json", with_tool}).out);
  for (const auto& file : document["files"]) {
    if (file["path"] == "flash.bin") {
      EXPECT_EQ(file["trailer"], true);
    }
  }
}

}  // namespace
