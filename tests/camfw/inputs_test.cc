// What camfw reads and runs besides a package: key files, manifests and the signing command. A file
// that is no regular file is refused at once (a FIFO never hangs a run, a device is never read); the
// signing command's output is bounded and the command is ended after its time.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/camfw/camfw_fixture.h"

namespace camfw_test {
namespace {

const std::string SIGNING_KEY = private_copy(FIXTURES + "/test-signing.pem", "signing.pem");
const std::string SIGNING_PUB = FIXTURES + "/test-signing.pub";

class CamfwInputs : public CamfwCommand {
 protected:
  void SetUp() override {
    // ASSERT rather than EXPECT: if the FIFO cannot be made, gtest skips the test body, so no case
    // runs against a path that is missing.
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    key_ = at("package.key");
    ASSERT_EQ(camfw({"keygen", key_}).status, 0);
    // Every case below reads this package at at("sealed"). It is sealed with the fresh key and
    // TRAILER_HEX, so the only thing wrong in a run is the special file that the case points at.
    ASSERT_EQ(camfw({"seal", "--key-file", key_, "--trailer", TRAILER_HEX, make_plain(), at("sealed")}).status, 0);
  }
  // The path of the key made in SetUp, not the key itself; it stands for "KEY" in NOT_REGULAR.
  std::string key_;
};

struct Refused {
  std::string name;
  std::vector<std::string> args;  // FIFO, ZERO, KEY, SEALED and MANIFEST stand for the test's paths
  std::string error;              // FIFO and ZERO stand for the paths
};

// Each case points a key file, a manifest or a signing key at the fixture's FIFO or at /dev/zero.
// The error must name the kind of file, and camfw must refuse it before it opens the file, since
// opening a FIFO that has no writer would block.
const std::vector<Refused> NOT_REGULAR = {
    {"verify_key_fifo",
     {"verify", "--key-file", "FIFO", "SEALED"},
     "camfw verify: Installer key file FIFO: not a regular file (a FIFO); camfw reads only files\n"},
    {"verify_key_zero",
     {"verify", "--key-file", "/dev/zero", "SEALED"},
     "camfw verify: Installer key file /dev/zero: not a regular file (a device); camfw reads only files\n"},
    {"open_key_fifo",
     {"open", "--key-file", "FIFO", "SEALED", "OPENED"},
     "camfw open: Installer key file FIFO: not a regular file (a FIFO); camfw reads only files\n"},
    {"info_key_zero",
     {"info", "--key-file", "/dev/zero", "SEALED"},
     "camfw info: Installer key file /dev/zero: not a regular file (a device); camfw reads only files\n"},
    {"seal_key_fifo",
     {"seal", "--key-file", "FIFO", "--trailer", TRAILER_HEX, "PLAIN", "OUT"},
     "camfw seal: Installer key file FIFO: not a regular file (a FIFO); camfw reads only files\n"},
    {"try_key_fifo",
     {"try", "--key-file", "FIFO", "SEALED"},
     "camfw try: Installer key file FIFO: not a regular file (a FIFO); camfw reads only files\n"},
    {"verify_manifest_fifo",
     {"verify", "--key-file", "KEY", "--manifest", "FIFO", "SEALED"},
     "camfw verify: FIFO: not a regular file (a FIFO); camfw reads only files\n"},
    {"sign_key_fifo",
     {"sign", "--sign-key", "FIFO", "SEALED"},
     "camfw sign: FIFO: not a regular file (a FIFO); camfw reads only files\n"},
    {"sign_public_key_zero",
     {"sign", "--sign-command", "cat", "--signing-key", "/dev/zero", "SEALED"},
     "camfw sign: /dev/zero: not a regular file (a device); camfw reads only files\n"},
    {"verify_signing_key_fifo",
     {"verify", "--key-file", "KEY", "--signing-key", "FIFO", "SEALED"},
     "camfw verify: FIFO: not a regular file (a FIFO); camfw reads only files\n"},
};

class NotRegular : public CamfwInputs, public testing::WithParamInterface<Refused> {};

TEST_P(NotRegular, IsRefusedAtOnce) {
  // The lambda swaps a placeholder for a real path. A whole argument that equals a placeholder is
  // swapped outright: "FIFO" becomes at("fifo"). Inside longer text only "FIFO" is swapped, and
  // only its first occurrence, so "... key file FIFO: not a regular file" gets the FIFO's path and
  // "/dev/zero" passes through unchanged.
  auto path = [&](std::string text) {
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{"FIFO", at("fifo")},
                                                                                   {"KEY", key_},
                                                                                   {"SEALED", at("sealed")},
                                                                                   {"OPENED", at("opened")},
                                                                                   {"PLAIN", at("plain")},
                                                                                   {"OUT", at("out")}}) {
      if (text == from) return to;
      if (std::size_t where = text.find(from); where != std::string::npos && from == "FIFO") {
        text.replace(where, from.size(), to);
      }
    }
    return text;
  };
  std::vector<std::string> args;
  for (const std::string& arg : GetParam().args) args.push_back(path(arg));
  // A run that would hang on the FIFO is ended by timeout(1), and fails the test.
  args.insert(args.begin(), {"timeout", "20", CAMFW});
  // timeout(1) exits with 124 when it ends a run, so a hang shows up as a status mismatch rather
  // than a stuck test.
  test::Ran ran = test::run_capturing(args);
  EXPECT_EQ(ran.status, 2) << ran.err;
  // The whole of standard error must be this one line: nothing else was written before the
  // refusal.
  EXPECT_EQ(ran.err, path(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(Files, NotRegular, testing::ValuesIn(NOT_REGULAR), test::CaseName());

// sign refuses what seal refuses and the camera would: a FIFO, a socket.
TEST_F(CamfwInputs, SignRefusesSpecialFiles) {
  const std::string sealed = at("sealed");
  ASSERT_EQ(mkfifo((sealed + "/setup/pipe").c_str(), 0644), 0);
  int listening = socket(AF_UNIX, SOCK_STREAM, 0);
  // Zero-initialised, so the bytes after the copied path end it: std::string::copy writes no
  // terminator.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socket_path = sealed + "/setup/lib/socket";
  // Strictly less leaves room for that terminating zero in sun_path.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Closing the socket leaves the socket file that bind made in the package, and that file is what
  // sign must refuse.
  close(listening);
  test::Ran ran = test::run_capturing({"timeout", "20", CAMFW, "sign", "--sign-key", SIGNING_KEY, sealed});
  EXPECT_EQ(ran.status, 1);
  // Both refusals are reported, setup/lib/socket before setup/pipe, which is byte order of their
  // paths, and then the single "nothing written" line.
  EXPECT_EQ(ran.err, "camfw sign: refused " + sealed +
                         "/setup/lib/socket: a special file (a FIFO, a device or a socket), not a regular one; the "
                         "camera refuses it\n"
                         "camfw sign: refused " +
                         sealed +
                         "/setup/pipe: a special file (a FIFO, a device or a socket), not a regular one; the camera "
                         "refuses it\n"
                         "camfw sign: nothing written\n");
  // A refused sign leaves the package without a manifest.
  EXPECT_FALSE(test::exists(sealed + "/package.manifest"));
}

struct SigningCommand {
  std::string name;
  std::string command;
  std::vector<std::string> more;  // options after it
  std::string error;              // the first line of standard error
};

// 200000000 bytes is about 195312 KiB, nearly twice the 100 MiB limit at the end of the test, so a
// camfw that buffered this output would fail there.
const std::string BIG = "head -c 200000000 /dev/zero";
// leaves_a_program_holding_its_output has a background sleep that keeps a copy of the command's
// standard output open. camfw must report the 0 bytes once the shell exits, rather than wait for
// that output to close. endless_errors has no expected line; the test checks its error by its
// start and its tail instead.
const std::vector<SigningCommand> SIGNING_COMMANDS = {
    {"never_ends",
     "echo waiting >&2; exec sleep 1000",
     {"--sign-timeout", "1"},
     "camfw sign: the signing command did not finish within 1 seconds and was ended (its standard error: waiting); "
     "--sign-timeout SECONDS gives it longer\n"},
    {"leaves_a_program_holding_its_output",
     "sleep 1000 & echo 'gone' >&2; exit 0",
     {"--sign-timeout", "60"},
     "camfw sign: the signing command wrote 0 bytes on its standard output, not the 64 of a raw Ed25519 signature "
     "(its standard error: gone)\n"},
    {"endless_output",
     BIG,
     {},
     "camfw sign: the signing command wrote 200000000 bytes on its standard output, not the 64 of a raw Ed25519 "
     "signature (nothing on its standard error)\n"},
    {"endless_errors", "yes 'no token' | head -c 200000000 >&2; exit 1", {}, ""},
};

class SigningCommandOutput : public CamfwInputs, public testing::WithParamInterface<SigningCommand> {};

TEST_P(SigningCommandOutput, IsBoundedAndTimed) {
  // GNU time's %M writes camfw's peak resident size in KiB to the rss file, and -o keeps that
  // figure out of the captured standard error.
  std::vector<std::string> args = {"timeout",
                                   "60",
                                   "/usr/bin/time",
                                   "-f",
                                   "%M",
                                   "-o",
                                   at("rss"),
                                   CAMFW,
                                   "sign",
                                   "--sign-command",
                                   GetParam().command,
                                   "--signing-key",
                                   SIGNING_PUB};
  args.insert(args.end(), GetParam().more.begin(), GetParam().more.end());
  args.push_back(at("sealed"));
  test::Ran ran = test::run_capturing(args);
  EXPECT_EQ(ran.status, 1) << ran.err;
  // Even with 200 MB on the command's standard error, camfw's own messages stay below 20000 bytes.
  EXPECT_TRUE(ran.err.size() < 20000) << ran.err.size() << " bytes of messages";
  if (!GetParam().error.empty()) {
    EXPECT_EQ(ran.err, GetParam().error + "camfw sign: nothing written\n");
  } else {
    // The start of what the command wrote on standard error is quoted, "no token" repeated, and
    // then cut off with a total count.
    EXPECT_TRUE(contains(ran.err,
                         "camfw sign: the signing command failed (status 1; its standard error: no token no "
                         "token no token"))
        << ran.err.substr(0, 300);
    EXPECT_TRUE(contains(ran.err, " ... (200000000 bytes in all))\n")) << ran.err.substr(ran.err.size() - 200);
  }
  // What the command wrote was never held: camfw stays small (its peak in KiB, by time(1)).
  std::string peak = test::read_file(at("rss"));  // "Command exited with non-zero status 1", then the figure
  // The figure is the last line once trailing newlines are dropped. On a failing run GNU time
  // writes a status line before it.
  peak.erase(peak.find_last_not_of('\n') + 1);
  // 100 * 1024 KiB is 100 MiB, so holding even half of BIG's output would exceed it.
  EXPECT_LT(std::stol(peak.substr(peak.find_last_of('\n') + 1)), 100 * 1024) << peak;
  EXPECT_FALSE(test::exists(at("sealed/package.manifest")));
}

INSTANTIATE_TEST_SUITE_P(Commands, SigningCommandOutput, testing::ValuesIn(SIGNING_COMMANDS), test::CaseName());

}  // namespace
}  // namespace camfw_test
