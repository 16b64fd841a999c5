// camfw's --json documents: every command writes one (sign included), each names camfw's version, a
// run that ends with status 2 writes the error as one, and the keys and claims a signature is made
// for are in them. Each is checked against the shipped schema.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/camfw/camfw_fixture.h"

namespace camfw_test {
namespace {

const std::string SIGNING_KEY = private_copy(FIXTURES + "/test-signing.pem", "signing.pem");

class CamfwJson : public CamfwCommand {
 protected:
  // The document on standard output, checked against the schema; the run's status in `status`.
  nlohmann::json document(const std::vector<std::string>& args, int& status) {
    test::Ran ran = camfw(args);
    status = ran.status;
    std::string file = at("document-" + std::to_string(++documents_) + ".json");
    test::write_file(file, ran.out);
    test::Ran checked = test::run_capturing({CHECK_JSON_SCHEMA, CAMFW_SCHEMA, file});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err << ran.out;
    // With exceptions off, output that is not JSON parses to a discarded value rather than
    // throwing, and the EXPECT below reports it along with what camfw wrote.
    nlohmann::json parsed = nlohmann::json::parse(ran.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "not one JSON document: " << ran.out << ran.err;
    // value() yields "" when camfw_version is missing, so a missing field fails the comparison
    // instead of throwing.
    EXPECT_EQ(parsed.value("camfw_version", ""), PROJECT_VERSION_TEXT) << ran.out;
    return parsed;
  }
  // Numbers the saved files, so every document in a test keeps its own file.
  int documents_ = 0;
};

TEST_F(CamfwJson, SealSignAndKeygenNameTheKeyAndWhatWasSigned) {
  int status = 0;
  nlohmann::json keygen = document({"keygen", "--signing", "--json", at("team")}, status);
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(keygen.contains("fingerprint")) << keygen.dump();
  const std::string fingerprint = keygen["fingerprint"];
  // The test expects the key fingerprint to be 16 characters long.
  EXPECT_EQ(fingerprint.size(), 16u);

  ASSERT_EQ(camfw({"keygen", at("package.key")}).status, 0);
  nlohmann::json seal =
      document({"seal", "--json", "--key-file", at("package.key"), "--trailer", TRAILER_HEX, "--sign-key", at("team"),
                "--product", "qv-3200", "--release", "45", make_plain(), at("signed")},
               status);
  EXPECT_EQ(status, 0);
  // The release is a JSON number, not a string, and the key field must be the same fingerprint
  // that keygen reported.
  EXPECT_EQ(seal["signed_for"],
            nlohmann::json::parse(R"({"products": ["qv-3200"], "release": 45, "key": ")" + fingerprint + R"("})"));

  ASSERT_EQ(
      camfw({"seal", "--key-file", at("package.key"), "--trailer", TRAILER_HEX, make_plain("plain2"), at("unsigned")})
          .status,
      0);
  // Two --product options give both products, in the order given.
  nlohmann::json sign = document({"sign", "--json", "--sign-key", at("team"), "--product", "qv-3200", "--product",
                                  "qv-3300", "--release", "46", at("unsigned")},
                                 status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(sign["command"], "sign");
  EXPECT_EQ(sign["written"], true);
  EXPECT_EQ(sign["signed_by"], "key_file");
  EXPECT_EQ(
      sign["signed_for"],
      nlohmann::json::parse(R"({"products": ["qv-3200", "qv-3300"], "release": 46, "key": ")" + fingerprint + R"("})"));
  EXPECT_EQ(sign["files"], nlohmann::json::parse(R"(["package.manifest", "package.manifest.sig"])"));
  EXPECT_EQ(sign["verdict"], "signed " + at("unsigned") + " with " + at("team") +
                                 " (for products qv-3200, qv-3300; "
                                 "release 46; key " +
                                 fingerprint + "): package.manifest and package.manifest.sig written");

  // Signed already: refused with status 1, sign's own document saying nothing was written.
  nlohmann::json again = document({"sign", "--json", "--sign-key", at("team"), at("unsigned")}, status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(again["command"], "sign");
  EXPECT_EQ(again["written"], false);
  // A status-1 refusal is sign's ordinary document: the error field is kept for status-2 runs.
  EXPECT_FALSE(again.contains("error"));
  EXPECT_FALSE(again.contains("signed_for"));
  EXPECT_EQ(again["verdict"],
            at("unsigned") + " is signed already (package.manifest is there); nothing is overwritten");
}

TEST_F(CamfwJson, SignThatFailsSaysNothingWasWritten) {
  ASSERT_EQ(camfw({"keygen", at("package.key")}).status, 0);
  ASSERT_EQ(
      camfw({"seal", "--key-file", at("package.key"), "--trailer", TRAILER_HEX, make_plain(), at("sealed")}).status, 0);
  // A stray file at the package's top, beside setup/, is enough to make sign refuse with status 1.
  put(at("sealed/stray"), "beside setup/\n");
  int status = 0;
  nlohmann::json sign = document({"sign", "--json", "--sign-key", SIGNING_KEY, at("sealed")}, status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(sign["written"], false);
  EXPECT_EQ(sign["verdict"], at("sealed") + ": nothing written");
  EXPECT_FALSE(sign.contains("signed_for"));
}

struct UsageError {
  std::string name;
  std::vector<std::string> args;  // DIR stands for a sealed package
  std::string command;
  std::string error;  // DIR stands for it
};

// Cases with an empty error check only that an error is present and not empty, not its wording.
// keygen_over_a_file names the sealed package's existing flash.bin.
const std::vector<UsageError> USAGE_ERRORS = {
    {"unknown_option",
     {"verify", "--json", "--bogus", "DIR"},
     "verify",
     "no option --bogus (see 'camfw verify --help')"},
    {"unparsed_value", {"verify", "--json", "--trailer", "xyz", "DIR"}, "verify", ""},
    {"missing_key_file",
     {"verify", "--json", "--key-file", "/nonexistent/k", "DIR"},
     "verify",
     "Installer key file /nonexistent/k: cannot be read (No such file or directory)"},
    {"key_file_is_a_device",
     {"open", "--key-file", "/dev/zero", "--json", "DIR", "OUT"},
     "open",
     "Installer key file /dev/zero: not a regular file (a device); camfw reads only files"},
    {"no_folder", {"info", "--json", "/nonexistent/package"}, "info", "/nonexistent/package: not a folder"},
    {"sign_without_a_key",
     {"sign", "--json", "DIR"},
     "sign",
     "say how to sign: --sign-key FILE, or --sign-command CMD --signing-key FILE.pub"},
    {"keygen_over_a_file", {"keygen", "--json", "DIR/flash.bin"}, "keygen", ""},
};

class StatusTwo : public CamfwJson, public testing::WithParamInterface<UsageError> {};

TEST_P(StatusTwo, WritesTheErrorAsADocument) {
  ASSERT_EQ(camfw({"keygen", at("package.key")}).status, 0);
  ASSERT_EQ(
      camfw({"seal", "--key-file", at("package.key"), "--trailer", TRAILER_HEX, make_plain(), at("sealed")}).status, 0);
  // Only the first "DIR" in an argument or message is swapped; "OUT" must be the whole argument.
  auto placed = [&](std::string text) {
    if (std::size_t where = text.find("DIR"); where != std::string::npos) text.replace(where, 3, at("sealed"));
    if (text == "OUT") text = at("opened");
    return text;
  };
  std::vector<std::string> args;
  for (const std::string& arg : GetParam().args) args.push_back(placed(arg));
  int status = 0;
  nlohmann::json error = document(args, status);
  EXPECT_EQ(status, 2);
  // The error document carries the status too, so a reader of standard output alone sees it.
  EXPECT_EQ(error["status"], 2);
  EXPECT_EQ(error["command"], GetParam().command);
  if (!GetParam().error.empty()) {
    EXPECT_EQ(error["error"], placed(GetParam().error)) << error.dump();
  }
  EXPECT_FALSE(error.value("error", "").empty());
  // The messages array must hold at least one entry beside the single error field.
  EXPECT_TRUE(error["messages"].is_array() && !error["messages"].empty()) << error.dump();
}

INSTANTIATE_TEST_SUITE_P(Runs, StatusTwo, testing::ValuesIn(USAGE_ERRORS), test::CaseName());

// The fields of these documents are in the --json section of camfw's documents, as every other document's are.
TEST_F(CamfwJson, NewFieldsAreInTheReadme) {
  // Same section bounds as EveryJsonFieldIsInTheReadme. These fields appear only in documents that
  // the other test's runs do not all produce.
  std::string readme = test::read_file(README_PATH);
  std::string section = readme.substr(readme.find("## Machine-readable reports (--json)"));
  section = section.substr(0, section.find("\n## "));
  for (const char* field : {"camfw_version", "fingerprint", "signed_by", "signed_for", "status", "error", "messages"}) {
    EXPECT_TRUE(contains(section, "`" + std::string(field) + "`")) << field;
  }
}

}  // namespace
}  // namespace camfw_test
