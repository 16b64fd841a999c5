// pkgtool: seal, verify, open and try camera firmware packages on a workstation.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/pkgtool/pkgtool.h"

namespace {

struct Subcommand {
  const char* name;
  int (*run)(const std::vector<std::string>& args);
  const char* summary;
};

// The table main searches by exact name, in this order; usage lists the commands in the same
// order.
constexpr Subcommand SUBCOMMANDS[] = {
    {"seal", seal_main, "make an encrypted package from a plain one"},
    {"verify", verify_main, "check, read-only, that a package would install cleanly"},
    {"open", open_main, "decrypt a copy of a package as the installer would"},
    {"try", try_main, "run the built installer on a copy of a package in the simulated camera"},
};

int usage(FILE* stream) {
  fputs("usage: pkgtool COMMAND [OPTIONS] ...\n\n", stream);
  // %-7s pads each name to seven columns so the summaries line up under one another.
  for (const Subcommand& subcommand : SUBCOMMANDS) fprintf(stream, "  %-7s %s\n", subcommand.name, subcommand.summary);
  fputs("\n'pkgtool COMMAND --help' tells more. Key files hold the key and IV as the installer's build takes\n"
        "them: '<64 hex digits> <32 hex digits>', or the key=/iv = lines of 'openssl enc -P'.\n"
        "Exit status: 0 done (clean); 1 the package has problems; 2 bad arguments or set-up.\n",
        stream);
  // Help that was asked for goes to standard output and succeeds; usage printed after a mistake
  // goes to standard error and ends with the bad-arguments status.
  return stream == stdout ? EXIT_CLEAN : EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage(stderr);
  std::string command = argv[1];
  // A help word is only recognised as the command itself; after a command, --help is that
  // subcommand's to answer.
  if (command == "-h" || command == "--help" || command == "help") return usage(stdout);
  for (const Subcommand& subcommand : SUBCOMMANDS) {
    // The vector starts at argv[1], so each subcommand sees its own name as args[0].
    if (command == subcommand.name) return subcommand.run(std::vector<std::string>(argv + 1, argv + argc));
  }
  fprintf(stderr, "pkgtool: unknown command '%s'\n", command.c_str());
  return usage(stderr);
}
