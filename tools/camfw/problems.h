#pragma once

#include <string>
#include <vector>

#include "decrypt/decrypt_run.h"
#include "tools/camfw/camfw.h"

// A problem with a package, as verify, open, info and try name it: the file by its path in the
// package ("setup/check", "flash.bin"), a kind a script can match, and the line a person reads,
// "PATH: reason", PATH as the person named the package.
struct Problem {
  std::string file;
  std::string kind;
  std::string message;
};

// The problem of `file` (in the package) shown below the folder `shown` (none: the path alone).
Problem problem_at(const std::string& shown, const std::string& file, const char* kind, const std::string& reason);

// In the order of the paths, as info and the manifest list them, from the problem `from` on; a
// file's problems keep their order.
void sort_by_path(std::vector<Problem>& problems, size_t from = 0);

// One problem per file, its first: a package's signature problems come first, then what the
// installer would refuse or fail on, then the content, then the sealed bytes. A file has one cause
// to mend at a time, and one line.
void keep_first_per_file(std::vector<Problem>& problems);

// The problems among the records of a decryption run, one for each entry that was not decrypted (or,
// checking, would not be), each naming its file by the path it was reached by.
std::vector<Problem> problems_of(const std::vector<Record>& records);

// The hint for many files failing alike: "none of 40 files decrypts under K: ...". Empty when the
// failures do not look like one cause.
std::string common_cause(const std::vector<Problem>& problems, int files_to_decrypt, const std::string& key_file);

// One line per problem on standard output (none with -q).
void print_problems(const std::vector<Problem>& problems);

// A line as it may be printed: control characters (C1 as well), the marks that reorder text on screen,
// backslashes and bytes that are not part of a UTF-8 character as \xHH, so that no name or output from
// a package can pass for a line of its own, move the cursor, show itself other than it is, or make a
// JSON document invalid. The rule of the simulated camera's report (safe_line, safe_text.h).
std::string printable(const std::string& line);
// Prints the line on standard output, printable.
void print_line(const std::string& line);
// The verdict's pointer at the problem lines: MSG_NAMED_ABOVE in the text, MSG_NOT_NAMED_QUIET with
// -q, nothing in JSON.
const char* where_named(Output output);

// One line per hint on standard output (none with -q).
void print_hints(const std::vector<std::string>& hints);

// A file and what -v says of it when no problem names it ("decrypts", "encrypted", ...).
struct Passed {
  std::string file;  // in the package
  std::string said;
};
// The problems and, with -v, a line "SHOWN/FILE: said" for each file that passed, in path order.
std::vector<Problem> with_passed(const std::string& shown, const std::vector<Problem>& problems,
                                 const std::vector<Passed>& files);
