// key_scan KEY-FILE BINARY...: fails when any binary holds a piece of the key or IV. It names the
// binary and the kind of piece found, never the piece.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "keyfile/key_file.h"
#include "tests/key_scan/key_scan.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: key_scan KEY-FILE BINARY...\n");
    return 2;
  }
  if (argc == 2) {
    fprintf(stderr, "key_scan: no executable to scan\n");
    return 2;
  }
  PackageKey key;
  std::string error;
  if (!read_key_file(argv[1], key, error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  int found = 0;
  for (int i = 2; i < argc; ++i) {
    std::ifstream file(argv[i], std::ios::binary);
    if (!file) {
      fprintf(stderr, "key_scan: cannot read %s\n", argv[i]);
      return 2;
    }
    std::stringstream content;
    content << file.rdbuf();
    std::string kind = find_key_material(content.str(), key);
    if (!kind.empty()) {
      printf("key material (%s) in %s\n", kind.c_str(), argv[i]);
      ++found;
    } else {
      printf("clean: %s\n", argv[i]);
    }
  }
  return found == 0 ? 0 : 1;
}
