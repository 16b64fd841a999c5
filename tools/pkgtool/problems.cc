/*
 * Turns the records of a decryption run into Problems, each with its file, a kind scripts can
 * match and a line a person reads, which print_problems writes one per line and to_json lists as
 * objects. Records of files that were already decrypted are dropped as notes. common_cause weighs
 * the failures to decrypt against the number of files meant to decrypt, to point at the key file
 * when most fail alike.
 */
#include "tools/pkgtool/problems.h"

#include "tools/pkgtool/json.h"

#include <cstdio>
#include <cstring>

#include "camera/lines.h"
#include "tools/pkgtool/messages.h"
#include "tools/pkgtool/pkgtool.h"
#include "tools/pkgtool/progress.h"

namespace {

// The kind a script matches, for each finding of the decryption.
const char* kind_of(Finding finding) {
  // Findings with no kind of their own, namely failures to unmap or truncate and already-decrypted
  // files, fall out of the switch to KIND_OTHER.
  switch (finding) {
    case Finding::folder_unreadable:
    case Finding::unable_to_stat:
    case Finding::open_failed:
    case Finding::map_failed:
    case Finding::read_failed:
      return KIND_UNREADABLE;
    case Finding::bad_length:
    case Finding::cipher_failed:
      return KIND_WILL_NOT_DECRYPT;
    case Finding::empty_file:
      return KIND_EMPTY;
    case Finding::not_regular:
      return KIND_NOT_REGULAR;
    case Finding::outside_package:
      return KIND_OUTSIDE;
    case Finding::plain_file:
      return KIND_PLAIN_ELSEWHERE;
    case Finding::path_too_long:
      return KIND_PATH_TOO_LONG;
    case Finding::too_large:
      return KIND_TOO_LARGE;
    case Finding::no_space:
      return KIND_NO_SPACE;
    case Finding::unmap_failed:
    case Finding::truncate_failed:
    case Finding::already_decrypted:
      break;
  }
  return KIND_OTHER;
}

// The line for a record: the camera's own, but where the camera has only the library's lines (which
// name no file) or no line at all.
std::string message_of(const Record& record) {
  std::string line;
  // A cipher failure gets its own line naming the file and the library's reason, which the
  // camera's own line would not name.
  if (record.finding == Finding::cipher_failed) {
    line = std::string(MSG_WILL_NOT_DECRYPT) + record.path + " (" + record.reason + ")";
  } else if (record.finding == Finding::empty_file) {
    line = MSG_EMPTY_FILE + record.path;
  } else {
    line = camera_line(record);
  }
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

}  // namespace

std::vector<Problem> problems_of(const std::vector<Record>& records) {
  std::vector<Problem> problems;
  for (const Record& record : records) {
    // Another name of a file done already: the installer's note, not a problem.
    if (record.finding != Finding::already_decrypted) {
      problems.push_back({record.path, kind_of(record.finding), message_of(record)});
    }
  }
  return problems;
}

std::string common_cause(const std::vector<Problem>& problems, int files_to_decrypt, const std::string& key_file) {
  int failed = 0;
  for (const Problem& problem : problems) failed += problem.kind == KIND_WILL_NOT_DECRYPT ? 1 : 0;
  // A hint needs at least two files, at least two failures, and failures in at least half the
  // files: 3 failed of 6 gives 6, not below 6, so a hint; 2 of 5 gives 4, below 5, so none.
  if (files_to_decrypt < 2 || failed < 2 || 2 * failed < files_to_decrypt) return "";
  char hint[512];
  // When every file failed the message names only the total; otherwise it names both counts.
  // snprintf cuts anything longer than the 512-byte buffer.
  if (failed == files_to_decrypt) {
    snprintf(hint, sizeof hint, MSG_NONE_DECRYPTS, files_to_decrypt, key_file.c_str());
  } else {
    snprintf(hint, sizeof hint, MSG_MOST_DO_NOT_DECRYPT, failed, files_to_decrypt, key_file.c_str());
  }
  return hint;
}

void print_problems(const std::vector<Problem>& problems) {
  for (const Problem& problem : problems) printf("%s\n", problem.message.c_str());
}

void complain(const char* command, const std::string& message) {
  Progress::break_line();
  fprintf(stderr, "pkgtool %s: %s\n", command, message.c_str());
}

// An empty list of problems gives an empty JSON array, not null.
nlohmann::json to_json(const std::vector<Problem>& problems) {
  nlohmann::json list = nlohmann::json::array();
  for (const Problem& problem : problems) {
    list.push_back({{"file", problem.file}, {"kind", problem.kind}, {"message", problem.message}});
  }
  return list;
}
