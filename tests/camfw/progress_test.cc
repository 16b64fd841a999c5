// Progress as camfw promises it: on a terminal only, for a big package, seal, verify with a manifest
// and open each show how far they are; on a pipe and with -q, nothing.
#include <string>
#include <vector>

#include "tests/camfw/camfw_fixture.h"

namespace camfw_test {
namespace {

class CamfwProgress : public CamfwCommand {
 protected:
  // camfw on a terminal of its own (script(1) gives it one): what the terminal showed, both streams.
  test::Ran on_a_terminal(const std::vector<std::string>& args) {
    std::string line = "'" + CAMFW + "'";
    for (const std::string& arg : args) line += " '" + arg + "'";
    return test::run_capturing({"script", "-qec", line, "/dev/null"});
  }
};

TEST_F(CamfwProgress, ShowsOnATerminalOnly) {
  const std::string key = at("package.key");
  ASSERT_EQ(camfw({"keygen", key}).status, 0);
  std::string plain = make_plain();
  // Over the 64 MiB from which progress is shown.
  ASSERT_EQ(test::run_program({"sh", "-c", "head -c 73400320 /dev/urandom > \"$0\"", plain + "/flash.bin"}), 0);

  test::Ran seal = on_a_terminal({"seal", "--key-file", key, "--trailer", TRAILER_HEX, plain, at("sealed")});
  EXPECT_EQ(seal.status, 0) << seal.out;
  // Each MiB as it is reached, the last included.
  EXPECT_TRUE(contains(seal.out, "\rcamfw seal: sealing 35 / 70 MiB")) << seal.out.substr(0, 500);
  EXPECT_TRUE(contains(seal.out, "\rcamfw seal: sealing 70 / 70 MiB")) << seal.out.substr(0, 500);

  const std::vector<std::string> verify = {"verify",     "--key-file",        key,
                                           "--manifest", at("sealed.sha256"), at("sealed")};
  test::Ran shown = on_a_terminal(verify);
  EXPECT_EQ(shown.status, 0) << shown.out;
  EXPECT_TRUE(contains(shown.out, "\rcamfw verify: reading the package 35 / 70 MiB")) << shown.out.substr(0, 500);
  EXPECT_TRUE(contains(shown.out, "\rcamfw verify: reading the package 70 / 70 MiB")) << shown.out.substr(0, 500);

  test::Ran open = on_a_terminal({"open", "--key-file", key, at("sealed"), at("opened")});
  EXPECT_EQ(open.status, 0) << open.out;
  EXPECT_TRUE(contains(open.out, "\rcamfw open: copying 70 / 70 MiB")) << open.out.substr(0, 500);
  EXPECT_TRUE(contains(open.out, "\rcamfw open: decrypting 35 / 70 MiB")) << open.out.substr(0, 500);

  // Piped, and quiet on a terminal: not a line of it.
  test::Ran piped = camfw(verify);
  EXPECT_EQ(piped.status, 0);
  EXPECT_FALSE(contains(piped.out + piped.err, "MiB")) << piped.err;
  std::vector<std::string> quiet = verify;
  quiet.insert(quiet.begin() + 1, "-q");
  test::Ran quietly = on_a_terminal(quiet);
  EXPECT_EQ(quietly.status, 0);
  EXPECT_FALSE(contains(quietly.out, "MiB")) << quietly.out;
}

}  // namespace
}  // namespace camfw_test
