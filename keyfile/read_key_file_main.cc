// read-key-file [--hex] FILE: reads an installer key file with the reader camfw links, for the build
// and the shell scripts, so that every reader of a key file is this one.
//
//   read-key-file FILE        says nothing and exits 0 when FILE is a key file the build takes;
//                             else "Installer key file FILE: <fault>" on standard error, exit 1.
//   read-key-file --hex FILE  the same, and "<key hex> <iv hex>" (lower case) on standard output,
//                             for the caller that needs them (the table generator, `openssl enc -K`).
//
// The key goes only to standard output with --hex, and never to a terminal, where it would stay on
// the screen and in its scrollback: a caller captures it.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "keyfile/key_file.h"

namespace {

constexpr int EXIT_REFUSED = 1;  // not a key file the build takes
constexpr int EXIT_TROUBLE = 2;  // a wrong call, or the values could not be handed over

int usage() {
  fputs("usage: read-key-file [--hex] FILE\n", stderr);
  return EXIT_TROUBLE;
}

}  // namespace

int main(int argc, char** argv) {
  bool hex = argc > 1 && strcmp(argv[1], "--hex") == 0;
  int first = hex ? 2 : 1;
  if (argc != first + 1 || argv[first][0] == '-') return usage();
  const char* path = argv[first];
  if (hex && isatty(STDOUT_FILENO)) {
    fputs("read-key-file: --hex writes the key for a program to read, never to a terminal\n", stderr);
    return EXIT_TROUBLE;
  }
  PackageKey key;
  std::string error;
  if (!read_key_file(path, key, error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return EXIT_REFUSED;
  }
  if (hex) {
    std::string line = key.key_hex + " " + key.iv_hex + "\n";
    if (fputs(line.c_str(), stdout) == EOF || fflush(stdout) != 0) {
      perror("read-key-file: standard output");
      return EXIT_TROUBLE;
    }
  }
  return 0;
}
