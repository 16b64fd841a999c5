// camfw's JSON documents: each command's, every field in the README, every document against the schema.
#include "tests/camfw/camfw_test_support.h"

using namespace camfw_tests;

namespace {

TEST_F(Camfw, VerifyJsonNamesEachProblem) {
  std::string sealed = seal(make_plain(), at("sealed"));
  // Five bytes is not a whole 16-byte AES block, which gives will_not_decrypt, "wrong final block
  // length".
  write_file(sealed + "/setup/sub/ragged", "12345");
  // The link resolves to the flash image beside setup/, and verify counts that as outside the
  // package.
  fs::create_symlink("../flash.bin", sealed + "/setup/escape");
  // The trailing slash is kept on purpose: "package" must echo the argument exactly as given.
  test::Ran ran = camfw({"verify", "--json", "--key-file", KEY_FILE, sealed + "/"});
  EXPECT_EQ(ran.status, 1);
  nlohmann::json document = nlohmann::json::parse(ran.out);
  EXPECT_EQ(document["command"], "verify");
  EXPECT_EQ(document["package"], sealed + "/") << "as given";
  EXPECT_EQ(document["clean"], false);
  // Without --manifest, verify cannot compare content, so content_checked stays false even when
  // other checks run.
  EXPECT_EQ(document["content_checked"], false);
  EXPECT_EQ(document["schema_version"], 2);
  // No lines above a JSON document's verdict to point at.
  EXPECT_EQ(document["verdict"], sealed + ": 2 problems: the package would not install cleanly" +
                                     recorded_camera(sealed + ".sealed.sha256"));
  // Problems are compared as a set of (file, kind, message), so the order in which verify lists
  // them does not matter.
  std::set<std::tuple<std::string, std::string, std::string>> problems;
  for (const auto& problem : document["problems"]) {
    problems.insert({problem["file"].get<std::string>(), problem["kind"].get<std::string>(),
                     problem["message"].get<std::string>()});
  }
  std::set<std::tuple<std::string, std::string, std::string>> expected = {
      {"setup/sub/ragged", "will_not_decrypt",
       sealed + "/setup/sub/ragged: will not decrypt (wrong final block length)"},
      {"setup/escape", "outside_the_package", sealed + "/setup/escape: outside the package"}};
  EXPECT_EQ(problems, expected);

  // The manifest recorded for the first package checks a second package sealed from
  // make_plain("p2"), and the run must come out clean with content checked.
  ran = camfw({"verify", "--json", "--key-file", KEY_FILE, "--manifest", sealed + ".sha256",
                 seal(make_plain("p2"), at("clean"))});
  EXPECT_EQ(ran.status, 0);
  document = nlohmann::json::parse(ran.out);
  EXPECT_EQ(document["clean"], true);
  EXPECT_EQ(document["content_checked"], true);
  EXPECT_TRUE(document["problems"].empty());
}

// Every field name of every --json document, at any depth.
void collect_fields(const nlohmann::json& value, std::set<std::string>& fields) {
  if (value.is_object()) {
    for (const auto& [key, inner] : value.items()) {
      fields.insert(key);
      collect_fields(inner, fields);
    }
  } else if (value.is_array()) {
    for (const auto& inner : value) collect_fields(inner, fields);
  }
}

// Every command's --json document in each of its forms: clean and with problems, with and without a
// key, a manifest or a signing key, refused and written; a hostile name among them. Each by what it
// shows, with camfw's exit status.
struct Document {
  // A label for failure messages, then camfw's exit status, standard output (the JSON document)
  // and standard error.
  std::string what;
  int status;
  std::string text, err;
};
// The order of runs matters. The first seal writes at("sealed") and its .sha256 manifest, which
// the later runs read. "seal, refused" seals that already sealed package a second time. The damage
// made afterwards turns the later verify, open, info and try runs into their problem forms.
std::vector<Document> every_kind_of_document(Camfw& t, const std::function<std::string(const std::string&)>& at,
                                             const std::function<std::string(const std::string&)>& make_plain,
                                             const std::function<test::Ran(std::vector<std::string>)>& camfw) {
  std::vector<Document> documents;
  // Records every run whatever its status, so a refusal is kept as one of the documents.
  auto take = [&](const std::string& what, std::vector<std::string> args) {
    test::Ran ran = camfw(args);
    documents.push_back({what, ran.status, ran.out, ran.err});
  };
  (void)t;
  std::string plain = make_plain("plain"), signing = TEST_FIXTURES_DIR "/test-signing.pem";
  take("seal, written", {"seal", "--json", "--key-file", KEY_FILE, "--trailer", TRAILER_HEX, plain, at("sealed")});
  take("seal, signed, for cameras with the tool",
       {"seal", "--json", "--key-file", KEY_FILE, "--sealcheck", "--sign-key", signing, plain, at("signed")});
  take("seal, refused", {"seal", "--json", "--key-file", KEY_FILE, "--sealcheck", at("sealed"), at("twice")});
  std::string sealed = at("sealed"), manifest = at("sealed.sha256");
  take("verify, clean", {"verify", "--json", "--key-file", KEY_FILE, "--manifest", manifest, sealed});
  take("open, clean", {"open", "--json", "--key-file", KEY_FILE, "--manifest", manifest, sealed, at("opened")});
  take("info, signed", {"info", "--json", "--key-file", KEY_FILE, "--signing-key",
                        TEST_FIXTURES_DIR "/test-signing.pub", at("signed")});
  take("info, plain", {"info", "--json", plain});
  take("keygen", {"keygen", "--json", at("camera.key")});
  take("keygen --signing", {"keygen", "--json", "--signing", at("team")});
  // try runs clean only as root (effective user 0); otherwise only its "not tried" form appears,
  // further down.
  if (geteuid() == 0) take("try, clean", {"try", "--json", "--key-file", KEY_FILE, sealed});
  write_file(sealed + "/setup/sub/ragged", "12345");
  // A name with byte 0xff, which is not valid UTF-8, so the JSON writer must handle a path it
  // cannot carry as it stands.
  write_file(sealed + "/setup/\xff", "a name that is no UTF-8\n");
  fs::create_symlink("../flash.bin", sealed + "/setup/escape");
  write_file(sealed + "/setup/install", "changed\n");
  take("verify, problems", {"verify", "--json", "--key-file", KEY_FILE, "--manifest", manifest, sealed});
  // A different key and a different trailer, plus a signing key, give verify's key-mismatch form
  // of the document.
  take("verify, another key", {"verify", "--json", "--key-file", OTHER_KEY_FILE, "--trailer", "8899aabbccddeeff",
                               "--signing-key", TEST_FIXTURES_DIR "/test-signing.pub", sealed});
  take("open, problems", {"open", "--json", "--key-file", KEY_FILE, "--manifest", manifest, sealed, at("opened2")});
  take("info, problems", {"info", "--json", "--key-file", OTHER_KEY_FILE, "--signing-key",
                          TEST_FIXTURES_DIR "/test-signing.pub", sealed});
  take("try, not tried", {"try", "--json", "--key-file", KEY_FILE, sealed});
  return documents;
}

// seal, open and keygen say in --json what they said in text: each file's fate as fields, the
// package as given, and nothing of a key.
TEST_F(Camfw, SealOpenAndKeygenReportInJson) {
  std::string plain = make_plain();
  test::Ran ran =
      camfw({"seal", "--json", "--key-file", KEY_FILE, "--trailer", TRAILER_HEX, plain + "/", at("sealed")});
  ASSERT_EQ(ran.status, 0) << ran.err;
  nlohmann::json document = nlohmann::json::parse(ran.out);
  EXPECT_EQ(document["package"], plain + "/");
  EXPECT_EQ(document["written"], true);
  EXPECT_EQ(document["trailer_hex"], TRAILER_HEX);
  // Sealing adds 80 bytes in total over the plain package: 1643096 against 1643016.
  EXPECT_EQ(document["sealed_bytes"], 1643096);
  EXPECT_EQ(document["plain_bytes"], 1643016);
  std::map<std::string, nlohmann::json> files;
  for (const auto& file : document["files"]) files[file["path"]] = file;
  EXPECT_EQ(files.size(), 11u);
  EXPECT_EQ(files["setup/check"],
            nlohmann::json({{"path", "setup/check"}, {"status", "encrypted"}, {"size", 32}, {"plain_size", 25}}));
  EXPECT_EQ(files["setup/install"]["status"], "plain");
  EXPECT_EQ(files["flash.bin"]["size"], 1572880 + 8);

  std::string sealed = at("sealed");
  // Encrypted under a different key, so open cannot decrypt it. It is kept at its sealed size of
  // 16, with a reason instead of a decrypted size.
  write_file(sealed + "/setup/lib/stranger", test::encrypt_under_another_key("x", Encryptor::our_code));
  ran = camfw({"open", "--json", "--key-file", KEY_FILE, sealed + "/", at("opened")});
  EXPECT_EQ(ran.status, 1);
  document = nlohmann::json::parse(ran.out);
  EXPECT_EQ(document["package"], sealed + "/");
  EXPECT_EQ(document["out"], at("opened"));
  files.clear();
  for (const auto& file : document["files"]) files[file["path"]] = file;
  // After open, the size is the 25 plain bytes that seal reported as plain_size.
  EXPECT_EQ(files["setup/check"], nlohmann::json({{"path", "setup/check"}, {"status", "decrypted"}, {"size", 25}}));
  EXPECT_EQ(
      files["setup/lib/stranger"],
      nlohmann::json(
          {{"path", "setup/lib/stranger"}, {"status", "not_decrypted"}, {"size", 16}, {"reason", "will_not_decrypt"}}));
  EXPECT_EQ(files["setup/install"]["status"], "plain");
  EXPECT_EQ(files["setup/tool"],
            nlohmann::json({{"path", "setup/tool"}, {"status", "link"}, {"target", "lib/functions.sh"}}));
  EXPECT_EQ(document["problems"][0]["file"], "setup/lib/stranger");

  ran = camfw({"keygen", "--json", at("camera.key")});
  ASSERT_EQ(ran.status, 0) << ran.err;
  document = nlohmann::json::parse(ran.out);
  EXPECT_EQ(document["key_file"], at("camera.key"));
  EXPECT_EQ(document["build_option"], "-DINSTALLER_KEY_FILE=" + at("camera.key"));
  const PackageKey& key = test::key_from_file(at("camera.key"));
  // Every 8-character slice of the key and the IV hex, taken at steps of 8, must be absent from
  // both output streams. A tail shorter than 8 characters is not checked.
  for (const std::string& secret : {key.key_hex, key.iv_hex}) {
    for (size_t at_ = 0; at_ + 8 <= secret.size(); at_ += 8) {
      EXPECT_FALSE(contains(ran.out + ran.err, secret.substr(at_, 8))) << "a piece of the key was shown";
    }
  }
}

// Every field name of every --json document is in the --json section of camfw's documents.
TEST_F(Camfw, EveryJsonFieldIsInTheReadme) {
  std::set<std::string> fields;
  for (const Document& document : every_kind_of_document(
           *this, [&](const std::string& name) { return at(name); },
           [&](const std::string& name) { return make_plain(name); },
           [&](std::vector<std::string> args) { return camfw(args); })) {
    // Status 2 would mean a usage error document in place of the form this run is meant to
    // produce, and that would hide fields.
    ASSERT_NE(document.status, 2) << document.what << ": " << document.err;
    collect_fields(nlohmann::json::parse(document.text), fields);
  }
  // Fields that only some forms write, deep in the documents. If any goes missing,
  // every_kind_of_document no longer reaches every form, and the README check below would pass
  // without checking them.
  for (const char* expected : {"schema_version", "sealed_bytes_checked", "trailer_hex", "hints", "plain_size",
                               "public_key", "reason", "key_check", "release_list", "written"}) {
    EXPECT_EQ(fields.count(expected), 1u) << expected << " not written: the test no longer sees every field";
  }
  std::string readme = read_file(README_PATH);
  // The section runs from this heading up to the next "\n## ". If the heading is missing, find
  // returns npos and substr throws std::out_of_range.
  std::string section = readme.substr(readme.find("## Machine-readable reports (--json)"));
  section = section.substr(0, section.find("\n## "));
  for (const std::string& field : fields) {
    EXPECT_TRUE(contains(section, "`" + field + "`")) << "the README's --json section never names " << field;
  }
}

// The schema shipped with camfw describes what camfw writes: every document of every command is
// valid under it (checked by python3-jsonschema, a library we did not write), and its definitions
// allow no field the schema does not name.
TEST_F(Camfw, EveryJsonDocumentMatchesTheShippedSchema) {
  // One checker run validates every document; each document is a file argument.
  std::vector<std::string> command = {CHECK_JSON_SCHEMA, CAMFW_SCHEMA};
  int count = 0;
  for (const Document& document : every_kind_of_document(
           *this, [&](const std::string& name) { return at(name); },
           [&](const std::string& name) { return make_plain(name); },
           [&](std::vector<std::string> args) { return camfw(args); })) {
    EXPECT_NE(document.status, 2) << document.what << ": " << document.err;
    std::string file = at("document-" + std::to_string(++count) + ".json");
    write_file(file, document.text);
    command.push_back(file);
  }
  test::Ran checked = test::run_capturing(command);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  // A document with a field the schema does not name is refused: the check can fail.
  write_file(at("stray.json"), R"({"schema_version": 2, "command": "keygen", "signing": false, "key_file": "k",
                                   "mode": "0600", "build_option": "-D", "verdict": "v", "key": "00"})");
  EXPECT_EQ(test::run_capturing({CHECK_JSON_SCHEMA, CAMFW_SCHEMA, at("stray.json")}).status, 1);
}

}  // namespace
