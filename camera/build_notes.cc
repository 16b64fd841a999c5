/*
 * Reads the build's note beside an installer, one "WORD VALUE" line at a time, into a BuildPolicy.
 * A line with no space gets an empty value.
 */
#include "camera/build_notes.h"

#include <fstream>

BuildPolicy build_policy_of(const std::string& program) {
  BuildPolicy policy;
  std::ifstream note(program + "-policy");
  for (std::string line; std::getline(note, line);) {
    std::string::size_type space = line.find(' ');
    std::string what = line.substr(0, space), value = space == std::string::npos ? "" : line.substr(space + 1);
    // Any line, even one with an unknown word, marks the note as present.
    policy.noted = true;
    if (what == "unsigned") policy.is_unsigned = true;
    if (what == "key") policy.keys.push_back(value);
    if (what == "product") policy.product = value;
    if (what == "release-file") policy.release_file = value;
  }
  return policy;
}
