// pkgtool verify: finds, without changing anything, what the camera's installer would refuse, skip
// or fail to decrypt in a package.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "decrypt/decrypt_file.h"
#include "tools/pkgtool/arguments.h"
#include "tools/pkgtool/package.h"
#include "tools/pkgtool/pkgtool.h"

namespace {

constexpr const char* USAGE = R"(usage: pkgtool verify --key-file K [--sealcheck] DIR

Checks the encrypted package DIR (setup/ and flash.bin) as the camera's installer would see it, and
changes nothing. For every file the installer would decrypt: that it will decrypt under the key file's
key (its length and its padding), with the flash image's 8-byte trailer as on a camera without the
verification tool (with --sealcheck: as on a camera that has it, where the whole image is ciphertext).
Also what the installer would refuse or skip: links out of the tree, special files, over-long paths,
files of 2 GiB or more, empty files; and whether setup/check and setup/patch exist and are executable.

One line per problem, naming the path, then a summary line.
Exit status: 0 the package would install cleanly; 1 problems found; 2 bad arguments or key file.
)";

// The hand-over runs setup/check, then setup/patch: both must be there and executable.
int check_handover_programs(const std::string& setup) {
  // Each missing or non-executable program counts as one problem, so both missing gives 2.
  int problems = 0;
  for (const char* name : HANDOVER_PROGRAMS) {
    std::string path = setup + "/" + name;
    struct stat status;
    // stat follows links, so a link to an executable regular file passes.
    if (stat(path.c_str(), &status) != 0) {
      printf("Missing %s (the hand-over runs it)\n", path.c_str());
      ++problems;
    } else if (!S_ISREG(status.st_mode) || (status.st_mode & 0111) == 0) {
      printf("Not executable %s (the hand-over runs it)\n", path.c_str());
      ++problems;
    }
  }
  return problems;
}

}  // namespace

int verify_main(const std::vector<std::string>& args) {
  Arguments arguments;
  PackageKey key;
  // A non-negative result means the arguments or the key file ended the command, with that status.
  int ended = begin_command({"verify", USAGE, {"--key-file"}, {"--sealcheck"}, 1, true}, args, arguments, key);
  if (ended >= 0) return ended;
  std::string dir = arguments.positional[0];
  struct stat status;
  // stat follows a link to a folder, so a linked DIR is accepted.
  if (stat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return complain("verify", dir + " is not a folder"), EXIT_USAGE;
  }

  // The walk prints its own problem lines; its result is added to the count with the hand-over
  // check's.
  int problems = install_like_the_camera(dir, arguments.has("--sealcheck"), Action::check);
  problems += check_handover_programs(dir + "/" + SETUP_NAME);
  // A clean package needs both checks to find nothing.
  if (problems == 0) {
    printf("%s: would install cleanly\n", dir.c_str());
    return EXIT_CLEAN;
  }
  // One problem reads "1 problem", three read "3 problems".
  printf("%s: %d problem%s\n", dir.c_str(), problems, problems == 1 ? "" : "s");
  return EXIT_PROBLEMS;
}
