#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// A problem with a package, as verify, open, info and try name it: the file, a kind a script can
// match, and the line a person reads.
struct Problem {
  std::string file;
  std::string kind;
  std::string message;
};

// Turns the lines that decryption printed into problems, one a line, each naming its file.
void add_decryption_lines(const std::string& lines, std::vector<Problem>& problems);

// The hint for many files failing alike: "none of 40 files decrypts under K: ...". Empty when the
// failures do not look like one cause.
std::string common_cause(const std::vector<Problem>& problems, int files_to_decrypt, const std::string& key_file);

nlohmann::json to_json(const std::vector<Problem>& problems);

// One line per problem on standard output.
void print_problems(const std::vector<Problem>& problems);
