#include "tools/pkgtool/problems.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "tools/pkgtool/messages.h"
#include "tools/pkgtool/pkgtool.h"
#include "tools/pkgtool/progress.h"

namespace {

// How decryption's lines begin, and the kind of problem each names. The file follows the opening;
// where a reason in brackets follows the file, it is not part of the name.
struct LineKind {
  const char* opening;
  const char* kind;
  bool reason_follows;
};
constexpr LineKind LINE_KINDS[] = {
    {"Will not decrypt ", KIND_WILL_NOT_DECRYPT, true},
    {"Empty file ", KIND_EMPTY, false},
    {"Not a regular file ", KIND_NOT_REGULAR, false},
    {"Outside the package ", KIND_OUTSIDE, false},
    {"Unable to stat file: ", KIND_UNREADABLE, false},
    {"File too large ", KIND_TOO_LARGE, false},
    {"Path too long ", KIND_PATH_TOO_LONG, false},
    {"Open file fail ", KIND_UNREADABLE, true},
    {"Bad length ", KIND_WILL_NOT_DECRYPT, true},
    {"Can't open ", KIND_UNREADABLE, false},
    {"Mmap file fail ", KIND_UNREADABLE, true},
    {"Plain file ", KIND_PLAIN_ELSEWHERE, false},
    {"No space for ", KIND_NO_SPACE, true},
    {"Unable to decrypt ", KIND_WILL_NOT_DECRYPT, false},
    {"Read fail ", KIND_UNREADABLE, true},
};

Problem problem_of(const std::string& line) {
  for (const LineKind& kind : LINE_KINDS) {
    if (line.rfind(kind.opening, 0) != 0) continue;
    std::string file = line.substr(strlen(kind.opening));
    if (kind.reason_follows) {
      auto reason = file.rfind(" (");
      if (reason != std::string::npos) file.erase(reason);
    }
    return {file, kind.kind, line};
  }
  return {"", KIND_OTHER, line};
}

// The crypto library's own error lines ("<hex digits>:error:..."): decryption names the file they are
// about on a line of its own before them, so they are no problem of their own.
bool is_library_line(const std::string& line) {
  std::size_t digits = line.find_first_not_of("0123456789abcdefABCDEF");
  return digits != 0 && digits != std::string::npos && line.compare(digits, 7, ":error:") == 0;
}

}  // namespace

void add_decryption_lines(const std::string& lines, std::vector<Problem>& problems) {
  std::istringstream stream(lines);
  std::string line;
  while (std::getline(stream, line)) {
    // Another name of a file done already: the installer's note, not a problem.
    if (!line.empty() && line.rfind(MSG_ALREADY_DONE_OPENING, 0) != 0 && !is_library_line(line)) {
      problems.push_back(problem_of(line));
    }
  }
}

std::string common_cause(const std::vector<Problem>& problems, int files_to_decrypt, const std::string& key_file) {
  int failed = 0;
  for (const Problem& problem : problems) failed += problem.kind == KIND_WILL_NOT_DECRYPT ? 1 : 0;
  if (files_to_decrypt < 2 || failed < 2 || 2 * failed < files_to_decrypt) return "";
  char hint[512];
  if (failed == files_to_decrypt) {
    snprintf(hint, sizeof hint, MSG_NONE_DECRYPTS, files_to_decrypt, key_file.c_str());
  } else {
    snprintf(hint, sizeof hint, MSG_MOST_DO_NOT_DECRYPT, failed, files_to_decrypt, key_file.c_str());
  }
  return hint;
}

nlohmann::json to_json(const std::vector<Problem>& problems) {
  nlohmann::json list = nlohmann::json::array();
  for (const Problem& problem : problems) {
    list.push_back({{"file", problem.file}, {"kind", problem.kind}, {"message", problem.message}});
  }
  return list;
}

void print_problems(const std::vector<Problem>& problems) {
  for (const Problem& problem : problems) printf("%s\n", problem.message.c_str());
}

void complain(const char* command, const std::string& message) {
  Progress::break_line();
  fprintf(stderr, "pkgtool %s: %s\n", command, message.c_str());
}
