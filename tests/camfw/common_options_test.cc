// What every camfw command shares: the command line, help, key files, standard input, -q/-v, escaped
// names and progress on a terminal.
#include "tests/camfw/camfw_test_support.h"

using namespace camfw_tests;

namespace {

TEST_F(Camfw, KeyFilesAreCheckedAndNeverShown) {
  std::string plain = make_plain();
  put(at("bad.key"), test::build_key().key_hex + "\n");
  for (const std::string command : {"seal", "verify", "open"}) {
    std::vector<std::string> args = {command, "--key-file", at("bad.key"), "--sealcheck", plain};
    if (command != "verify") args.push_back(at("out"));
    test::Ran ran = camfw(args);
    EXPECT_EQ(ran.status, 2) << command;
    EXPECT_TRUE(contains(ran.err, at("bad.key") + ": the IV is missing")) << ran.err;
    EXPECT_FALSE(contains(ran.out + ran.err, test::build_key().key_hex.substr(0, 16))) << command;
    EXPECT_FALSE(test::exists(at("out"))) << command;
  }
}

// A key file that its group or others can read is used, with a warning on standard error that names
// the file and its mode (as ssh and gpg warn); one that only its owner can read is used silently.
TEST_F(Camfw, AKeyFileOthersCanReadIsUsedWithAWarning) {
  std::string plain = make_plain(), sealed = seal(plain, at("sealed")), key = at("team.key");
  auto warning = [&](const std::string& command, const char* mode) {
    return "camfw " + command + ": warning: group or others can read the key file " + key + " (mode " + mode +
           "); keep it to its owner: chmod 600 " + key + "\n";
  };
  struct {
    int mode;
    const char* shown;  // the mode in the warning; nullptr: no warning
  } modes[] = {{0600, nullptr}, {0400, nullptr}, {0620, nullptr}, {0602, nullptr}, {0640, "0640"},
               {0604, "0604"},  {0644, "0644"},  {0444, "0444"},  {0660, "0660"}};
  for (const auto& m : modes) {
    write_file(key, read_file(KEY_FILE), m.mode);
    test::Ran ran = camfw({"verify", "--key-file", key, sealed});
    EXPECT_EQ(ran.status, 0) << std::oct << m.mode;
    EXPECT_EQ(ran.out, sealed + ": would install cleanly (files decrypt; content not checked: no --manifest)" +
                           recorded_camera(sealed + ".sealed.sha256") + "\n");
    EXPECT_EQ(ran.err, m.shown ? warning("verify", m.shown) : "") << std::oct << m.mode;
  }
  // Every command that reads a key file warns, and goes on.
  write_file(key, read_file(KEY_FILE), 0644);
  const std::vector<std::vector<std::string>> commands = {
      {"seal", "--key-file", key, "--sealcheck", plain, at("resealed")},
      {"open", "--key-file", key, sealed, at("opened")},
      {"info", "--key-file", key, sealed},
      {"verify", "--key-file", key, "--json", sealed}};
  for (const auto& args : commands) {
    test::Ran ran = camfw(args);
    EXPECT_EQ(ran.status, 0) << args[0] << ": " << ran.err;
    EXPECT_TRUE(contains(ran.err, warning(args[0], "0644"))) << ran.err;
    EXPECT_FALSE(contains(ran.out, "warning")) << args[0] << ": the warning reached standard output";
  }
}

TEST_F(Camfw, HelpForTheToolAndEachCommand) {
  struct Asked {
    std::vector<std::string> args;
    const char* usage;
  };
  for (const Asked& asked : std::vector<Asked>{{{"--help"}, "Usage: camfw [OPTIONS] SUBCOMMAND"},
                                               {{"help"}, "Usage: camfw [OPTIONS] SUBCOMMAND"},
                                               {{"seal", "--help"}, "Usage: camfw seal [OPTIONS] SRC OUT"},
                                               {{"help", "seal"}, "Usage: camfw seal [OPTIONS] SRC OUT"},
                                               {{"verify", "-h"}, "Usage: camfw verify [OPTIONS] DIR"},
                                               {{"open", "--help"}, "Usage: camfw open [OPTIONS] DIR OUT"},
                                               {{"help", "try"}, "Usage: camfw try [OPTIONS] DIR"},
                                               {{"info", "--help"}, "Usage: camfw info [OPTIONS] DIR"},
                                               {{"help", "keygen"}, "Usage: camfw keygen [OPTIONS] OUT"}}) {
    test::Ran ran = camfw(asked.args);
    std::string shown = asked.args[0] + (asked.args.size() > 1 ? " " + asked.args[1] : "");
    EXPECT_EQ(ran.status, 0) << shown;
    EXPECT_TRUE(contains(ran.out, asked.usage)) << shown << "\n" << ran.out;
    EXPECT_TRUE(contains(ran.out, "Exit status")) << shown;
    EXPECT_EQ(ran.err, "") << shown;
    // One type name for each option's value, never a second after a colon (CLI11 adds a check's there).
    EXPECT_FALSE(std::regex_search(ran.out, std::regex("--[a-z-]+ [A-Z.]+:"))) << shown << "\n" << ran.out;
  }
  test::Ran tried = camfw({"try", "--help"});
  EXPECT_TRUE(contains(tried.out, "  --trailer HEX ")) << tried.out;
  EXPECT_TRUE(contains(tried.out, "  --timeout SECONDS ")) << tried.out;
  test::Ran ran = camfw({"--version"});
  EXPECT_EQ(ran.status, 0);
  // The project's version, set in one place (CMakeLists.txt); it must look like one.
  EXPECT_EQ(ran.out, "camfw " PROJECT_VERSION_TEXT "\n");
  EXPECT_TRUE(std::regex_match(PROJECT_VERSION_TEXT, std::regex("[0-9]+(\\.[0-9]+)+"))) << PROJECT_VERSION_TEXT;
}

// Every command line that does not parse: one line on standard error, exit status 2.
struct BadLine {
  const char* name;
  std::vector<std::string> args;
  const char* says;
};
void PrintTo(const BadLine& c, std::ostream* os) { *os << c.name; }

const BadLine BAD_LINES[] = {
    {"nothing", {}, "camfw: a command is required (see 'camfw --help')\n"},
    {"unknown_command", {"unseal"}, "camfw: no command 'unseal'; did you mean 'seal'? (see 'camfw --help')\n"},
    {"misspelt_command",
     {"veify", "x"},
     "camfw: no command 'veify'; did you mean 'verify'? (see 'camfw --help')\n"},
    {"command_like_none", {"frobnicate"}, "camfw: no command 'frobnicate' (see 'camfw --help')\n"},
    {"help_for_an_unknown_command", {"help", "unseal"}, "camfw help: no command 'unseal' (see 'camfw --help')\n"},
    {"missing_argument",
     {"seal", "--key-file", "k", "only_one"},
     "camfw seal: OUT is required (see 'camfw seal --help')\n"},
    {"missing_key_file", {"verify", "dir"}, "camfw verify: --key-file is required (see 'camfw verify --help')\n"},
    {"trailer_not_hex",
     {"info", "--trailer", "00112233", "dir"},
     "camfw info: --trailer: give 8 bytes as 16 hex digits (see 'camfw info --help')\n"},
    {"trailer_and_sealcheck",
     {"open", "--key-file", "k", "--trailer", "0011223344556677", "--sealcheck", "dir", "out"},
     "camfw open: --trailer excludes --sealcheck (see 'camfw open --help')\n"},
    // A misspelt option is named, not the required one it was meant to be, nor the arguments after it.
    {"misspelt_required_option",
     {"verify", "--key-fil", "k", "sealed"},
     "camfw verify: no option --key-fil; did you mean --key-file? (see 'camfw verify --help')\n"},
    {"misspelt_option",
     {"verify", "--key-file", "k", "--manifst", "m", "sealed"},
     "camfw verify: no option --manifst; did you mean --manifest? (see 'camfw verify --help')\n"},
    {"misspelt_option_joined",
     {"open", "--key-file=k", "--sealchek", "a", "b"},
     "camfw open: no option --sealchek; did you mean --sealcheck? (see 'camfw open --help')\n"},
    {"short_option_in_the_other_case",
     {"-V"},
     "camfw: no option -V; did you mean --version? (see 'camfw --help')\n"},
    {"unknown_option",
     {"verify", "--key-file", "k", "--unknown", "x"},
     "camfw verify: no option --unknown (see 'camfw verify --help')\n"},
    {"option_without_value",
     {"open", "a", "b", "--key-file"},
     "camfw open: --key-file needs a value (see 'camfw open --help')\n"},
    {"extra_argument", {"keygen", "a", "b"}, "camfw keygen: unexpected argument b (see 'camfw keygen --help')\n"},
    {"package_that_is_no_folder", {"info", "/no/such/package"}, "camfw info: /no/such/package: not a folder\n"},
    {"quiet_and_verbose",
     {"verify", "-q", "--verbose", "--key-file", "k", "d"},
     "camfw verify: -q and -v together: choose one (see 'camfw verify --help')\n"},
    // "-" is standard input for a file that is read, and refused where a file or folder is made.
    {"key_file_to_standard_output",
     {"keygen", "-"},
     "camfw keygen: OUT cannot be '-': keygen writes a key file of its own, with mode 0600, never to standard "
     "output: name the file (see 'camfw keygen --help')\n"},
    {"signing_key_pair_to_standard_output",
     {"keygen", "--signing", "-"},
     "camfw keygen: OUT cannot be '-': keygen writes a key file of its own, with mode 0600, never to standard "
     "output: name the file (see 'camfw keygen --help')\n"},
    {"sealed_package_to_a_stream",
     {"seal", "--key-file", "k", "--sealcheck", "plain", "-"},
     "camfw seal: OUT cannot be '-': the sealed package is a folder: name one to create (see 'camfw seal "
     "--help')\n"},
    {"seal_manifest_to_a_stream",
     {"seal", "--key-file", "k", "--sealcheck", "--manifest", "-", "plain", "sealed"},
     "camfw seal: --manifest cannot be '-': seal writes the manifest as a file beside the package: name one, or "
     "leave the option out (see 'camfw seal --help')\n"},
    {"package_from_a_stream",
     {"verify", "--key-file", "k", "-"},
     "camfw verify: DIR cannot be '-': a package is a folder, not a stream: name it (see 'camfw verify "
     "--help')\n"},
    {"opened_copy_to_a_stream",
     {"open", "--key-file", "k", "sealed", "-"},
     "camfw open: OUT cannot be '-': the decrypted copy is a folder: name one to create (see 'camfw open "
     "--help')\n"},
    {"installer_from_a_stream",
     {"try", "--installer", "-", "sealed"},
     "camfw try: --installer cannot be '-': it names a file or folder, not a stream (see 'camfw try --help')\n"},
    {"two_streams",
     {"verify", "--key-file", "-", "--manifest", "-", "sealed"},
     "camfw verify: only one option can read standard input, but --key-file and --manifest both name '-' (see "
     "'camfw verify --help')\n"},
};

class CommandLineRefused : public Camfw, public testing::WithParamInterface<BadLine> {};

TEST_P(CommandLineRefused, OneLineAndStatus2) {
  test::Ran ran = camfw(GetParam().args);
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.err, GetParam().says);
  EXPECT_EQ(ran.out, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineRefused, testing::ValuesIn(BAD_LINES), test::CaseName());

// --key-file=K and --key-file K, the same for every command that takes options.
TEST_F(Camfw, BothOptionForms) {
  std::string plain = make_plain();
  for (bool joined : {false, true}) {
    // (Named strings: GCC 12 gives a false -Wrestrict warning for a literal + a temporary string here.)
    std::string n = std::to_string(joined), manifest = at("m" + n);
    auto key = [&](std::vector<std::string> args) {
      if (joined) {
        args.insert(args.begin() + 1, {"--key-file=" + KEY_FILE, "--manifest=" + manifest});
      } else {
        args.insert(args.begin() + 1, {"--key-file", KEY_FILE, "--manifest", manifest});
      }
      return args;
    };
    std::vector<std::string> seal_args = key({"seal", plain, at("sealed" + n)});
    seal_args.push_back(joined ? "--trailer=" + TRAILER_HEX : "--trailer");
    if (!joined) seal_args.push_back(TRAILER_HEX);
    test::Ran ran = camfw(seal_args);
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(read_file(at("sealed" + n + "/flash.bin")).substr(fs::file_size(at("sealed" + n + "/flash.bin")) - 8),
              TRAILER);
    ran = camfw(key({"verify", at("sealed" + n)}));
    EXPECT_EQ(ran.out, at("sealed" + n) + ": would install cleanly" + recorded_camera(manifest) + "\n")
        << joined << ran.err;
    ran = camfw(key({"open", at("sealed" + n), at("opened" + n)}));
    EXPECT_EQ(ran.status, 0) << joined << ran.out << ran.err;
    EXPECT_EQ(snapshot(at("opened" + n)), snapshot(plain));
  }
}

TEST_F(Camfw, StandardInputForWhatIsRead) {
  test::Ran ran =
      camfw_reading(KEY_FILE, {"seal", "--key-file", "-", "--trailer", TRAILER_HEX, make_plain(), at("sealed")});
  ASSERT_EQ(ran.status, 0) << ran.err;
  std::string sealed = at("sealed"), manifest = sealed + ".sha256";
  EXPECT_EQ(openssl_decrypt(read_file(sealed + "/setup/check"), test::build_key()), SEALED_CONTENT.at("setup/check"));

  ran = camfw_reading(KEY_FILE, {"verify", "--key-file", "-", "--manifest", manifest, sealed});
  EXPECT_EQ(ran.out, sealed + ": would install cleanly" + recorded_camera(manifest) + "\n") << ran.err;
  ran = camfw_reading(KEY_FILE, {"info", "--key-file", "-", sealed});
  EXPECT_TRUE(contains(ran.out, sealed + ": 13 entries, every encrypted file decrypts under standard input\n"))
      << ran.out;
  ran = camfw_reading(KEY_FILE, {"open", "--key-file", "-", sealed, at("opened")});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_EQ(read_file(at("opened/setup/check")), SEALED_CONTENT.at("setup/check"));

  // The manifest from standard input is checked, not taken for an empty one.
  write_file(sealed + "/setup/install", "changed\n");
  ran = camfw_reading(manifest, {"verify", "--key-file", KEY_FILE, "--manifest", "-", sealed});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(contains(ran.out, sealed + "/setup/install: content differs from the manifest\n")) << ran.out;
  write_file(at("not-a-manifest"), "0123  setup/check\n");
  ran = camfw_reading(at("not-a-manifest"), {"verify", "--key-file", KEY_FILE, "--manifest", "-", sealed});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.err, "camfw verify: standard input:1: not a manifest line ('<64 hex digits>  <path>')\n");

  // A key file that does not read is named as standard input, its content never shown.
  write_file(at("bad.key"), std::string(64, '7') + " " + std::string(32, '1') + "\n", 0600);
  ran = camfw_reading(at("bad.key"), {"verify", "--key-file", "-", sealed});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.err,
            "camfw verify: Installer key file - (standard input): one hex digit stands 64 times in the key; at most "
            "63 are possible\n");
  EXPECT_EQ(ran.out, "");
  // One that others can read is used with the warning, as a named one is.
  write_file(at("open.key"), read_file(KEY_FILE), 0644);
  ran = camfw_reading(at("open.key"), {"verify", "--key-file", "-", sealed});
  EXPECT_EQ(ran.err,
            "camfw verify: warning: group or others can read the key file given on standard input; keep it to its "
            "owner (chmod 600)\n");
}

// -q: the last line alone, and errors; -v: each file that passed as well, and what was read.
TEST_F(Camfw, QuietAndVerboseSayLessAndMore) {
  std::string plain = make_plain();
  put(plain + "/stray", "not part of a package");
  std::string open_key = at("open.key");
  write_file(open_key, read_file(KEY_FILE), 0644);  // others can read it: a warning, which -q keeps
  test::Ran ran = camfw({"seal", "-q", "--key-file", open_key, "--trailer", TRAILER_HEX, plain, at("sealed")});
  std::string sealed = at("sealed");
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "sealed " + sealed + ": 11 files, 1643096 bytes as sealed (1643016 of plain content); flash " +
                         "image with the 8-byte trailer " + TRAILER_HEX + ", for cameras without /usr/bin/sealcheck; " +
                         "manifest " + sealed + ".sha256, sealed manifest " + sealed +
                         ".sealed.sha256 (sha256sum -c in " + sealed + " checks it)\n");
  EXPECT_EQ(ran.err, "camfw seal: warning: group or others can read the key file " + open_key +
                         " (mode 0644); keep it to its owner: chmod 600 " + open_key + "\n")
      << "notes are left out, warnings kept";

  ran = camfw({"seal", "--verbose", "--key-file", KEY_FILE, "--trailer", TRAILER_HEX, plain, at("sealed2")});
  EXPECT_TRUE(contains(ran.out, at("sealed2") + "/flash.bin: encrypted, trailer " + TRAILER_HEX + "\n" + at("sealed2") +
                                    "/setup/check: encrypted\n"))
      << ran.out;
  EXPECT_TRUE(contains(ran.out, at("sealed2") + "/setup/install: plain\n")) << ran.out;

  write_file(sealed + "/setup/sub/ragged", "12345");
  ran = camfw({"verify", "-q", "--key-file", KEY_FILE, sealed});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, sealed + ": 1 problem, not named with -q: the package would not install cleanly" +
                         recorded_camera(sealed + ".sealed.sha256") + "\n");
  EXPECT_EQ(ran.err, "");
  ran = camfw({"verify", "-v", "--key-file", KEY_FILE, "--manifest", sealed + ".sha256", sealed});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(contains(ran.out, sealed + "/setup/install: plain, left as it is, content as in the manifest\n" + sealed +
                                    "/setup/lib/deep/data: decrypts, content as in the manifest\n"))
      << ran.out;
  EXPECT_TRUE(contains(ran.out, sealed + "/setup/sub/manifest.mf: decrypts, content as in the manifest\n" + sealed +
                                    "/setup/sub/ragged: will not decrypt (wrong final block length)\n"))
      << "the problem among the files that passed, in path order\n"
      << ran.out;
  EXPECT_EQ(ran.err, "camfw verify: checking for cameras without /usr/bin/sealcheck (trailer " + TRAILER_HEX +
                         "), as " + sealed + ".sha256 records\ncamfw verify: read the key file " + KEY_FILE +
                         "\ncamfw verify: read the manifest " + sealed + ".sha256 and the sealed manifest " + sealed +
                         ".sealed.sha256\n");

  ran = camfw({"open", "-q", "--key-file", KEY_FILE, sealed, at("opened")});
  EXPECT_EQ(ran.out, "opened " + sealed + " into " + at("opened") +
                         ": 1 problem, not named with -q; files that did not decrypt were left as they were\n");
  ran = camfw({"info", "-q", sealed});
  EXPECT_EQ(ran.out, sealed + ": 14 entries, 1 of them no whole number of AES blocks\n");
}

// Names from a hostile package: a byte that is no UTF-8, a newline, and a mark that reorders text on
// screen (U+202E: "evil\u202Ehs.gnp" shows as "evilpng.sh"). Every line that names them shows them as
// \xHH, as try's report does, and every JSON document stays valid, with the same escapes.
TEST_F(Camfw, HostileNamesAreEscapedInEveryLineAndDocument) {
  std::string sealed = seal(make_plain(), at("sealed"));
  write_file(sealed + "/setup/\xff", "junk\n");
  write_file(sealed + "/setup/evil\xe2\x80\xaehs.gnp", "junk\n");
  bool device =
      geteuid() == 0 && mknod((sealed + "/setup/evil\ncamfw open: forged").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
  test::Ran ran = camfw({"verify", "--key-file", KEY_FILE, sealed});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(contains(ran.out, sealed + "/setup/\\xff: will not decrypt (wrong final block length)\n")) << ran.out;
  EXPECT_TRUE(contains(ran.out, sealed + "/setup/evil\\xe2\\x80\\xaehs.gnp: will not decrypt")) << ran.out;
  for (const char* args : {"verify", "info"}) {
    ran = camfw({args, "--json", "--key-file", KEY_FILE, sealed});
    EXPECT_EQ(ran.status, 1) << args << ran.err;
    nlohmann::json document;
    ASSERT_NO_THROW(document = nlohmann::json::parse(ran.out)) << args << ": " << ran.out;
    EXPECT_TRUE(contains(document.dump(), "setup/\\\\xff")) << args << ": " << ran.out;
  }
  ran = camfw({"open", "--key-file", KEY_FILE, sealed, at("opened")});
  EXPECT_EQ(ran.status, 1);
  EXPECT_FALSE(contains(ran.out + ran.err, "\xff"));
  if (!device) return;
  EXPECT_EQ(ran.err, "camfw open: left out " + sealed + "/setup/evil\\x0acamfw open: forged: a special file\n");
  ran = camfw({"verify", "--key-file", KEY_FILE, sealed});
  EXPECT_TRUE(contains(ran.out, sealed + "/setup/evil\\x0acamfw open: forged: not a regular file\n")) << ran.out;
}

// On a terminal (here util-linux's script gives camfw one), a package over 64 MiB shows its progress:
// steps a person can see, the whole count at the end, a newline, and no other line glued to it.
TEST_F(Camfw, ProgressOnATerminalEndsItsLine) {
  std::string plain = at("plain");
  put(plain + "/setup/check", "#!/bin/sh\n", 0755);
  put(plain + "/setup/patch", "#!/bin/sh\n", 0755);
  put(plain + "/flash.bin", "");
  fs::resize_file(plain + "/flash.bin", 70 * 1024 * 1024);
  seal(plain, at("sealed"));
  test::Ran ran = test::run_capturing(
      {"script", "-qec", CAMFW + " open --key-file " + KEY_FILE + " " + at("sealed") + " " + at("opened"),
       "/dev/null"});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  // Each step against the package's size: 73400344 + 2 * 16 bytes copied (file by file), the same less the
  // trailer decrypted (chunk by chunk), 70 MiB either way.
  // The rate and the time left follow once a step has run half a second, or not at all.
  const std::string rate = "(, [0-9]+ MiB/s, [0-9]+ s left   )?";
  EXPECT_TRUE(std::regex_search(ran.out, std::regex("\rcamfw open: copying 70 / 70 MiB" + rate + "\r\n")))
      << ran.out.substr(0, 300);
  EXPECT_TRUE(contains(ran.out, "\rcamfw open: decrypting 35 / 70 MiB")) << "no step half way";
  EXPECT_FALSE(contains(ran.out, "/ 140 MiB")) << "the copy and the decryption counted together";
  EXPECT_TRUE(std::regex_search(ran.out, std::regex("\rcamfw open: decrypting 70 / 70 MiB" + rate + "\r\nopened " +
                                                    at("sealed") + " into " + at("opened") +
                                                    ": every file decrypted\r\n")))
      << ran.out.substr(ran.out.size() > 300 ? ran.out.size() - 300 : 0);
}

}  // namespace
