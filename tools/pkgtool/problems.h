#pragma once

#include <string>
#include <vector>

#include "decrypt/decrypt_run.h"

// A problem with a package, as verify, open, info and try name it: the file, a kind a script can
// match, and the line a person reads.
struct Problem {
  std::string file;
  std::string kind;
  std::string message;
};

// The problems among the records of a decryption run, one for each entry that was not decrypted (or,
// checking, would not be), each naming its file.
std::vector<Problem> problems_of(const std::vector<Record>& records);

// The hint for many files failing alike: "none of 40 files decrypts under K: ...". Empty when the
// failures do not look like one cause.
std::string common_cause(const std::vector<Problem>& problems, int files_to_decrypt, const std::string& key_file);

// One line per problem on standard output.
void print_problems(const std::vector<Problem>& problems);
