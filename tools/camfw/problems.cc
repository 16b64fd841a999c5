/*
 * Turns the records of a decryption run into Problem values (file, a kind a script can match, a
 * readable line), then orders them, keeps one per file, and prints them with hints under the -q
 * and -v rules. Every diagnostic goes to standard error through complain, which also keeps the raw
 * message while --json is on. error_document can then describe a run that stops before json_text
 * makes its own document. json_text stamps the version, makes each string valid UTF-8 and records
 * that a document was written.
 */
#include "tools/camfw/problems.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "base/formatted.h"
#include "tools/camfw/camfw.h"
#include "tools/camfw/json.h"
#include "tools/camfw/messages.h"
#include "tools/camfw/progress.h"
#include "tools/simcam/safe_text.h"

namespace {

// The kind a script matches, for each finding of the decryption.
const char* kind_of(Finding finding) {
  switch (finding) {
    case Finding::folder_unreadable:
    case Finding::listing_failed:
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
    case Finding::close_failed:
    case Finding::already_decrypted:
      break;
  }
  // Reached by the findings that break out of the switch above: unmap, truncate and close failures
  // and already_decrypted share KIND_OTHER.
  return KIND_OTHER;
}

std::string with_error(const char* what, int error) { return std::string(what) + ": " + strerror(error); }

// camfw's own reason for a record, after the path: the camera's line says the same in the
// camera's form, which stays the installer's.
std::string reason_of(const Record& record) {
  switch (record.finding) {
    case Finding::folder_unreadable:
      return with_error("cannot be read as a folder", record.error);
    case Finding::listing_failed:
      return with_error("cannot be listed to its end", record.error);
    case Finding::unable_to_stat:
      return "cannot be examined (a link to nothing?)";
    case Finding::open_failed:
      return with_error("cannot be opened", record.error);
    case Finding::map_failed:
      return with_error("cannot be mapped", record.error);
    case Finding::read_failed:
      return with_error("cannot be read", record.error);
    case Finding::unmap_failed:
      return with_error("cannot be unmapped", record.error);
    case Finding::truncate_failed:
      return with_error("cannot be cut to its plaintext", record.error);
    case Finding::close_failed:
      return with_error("cannot be closed after writing", record.error);
    case Finding::bad_length:
      // For bad_length the record's error field carries the length itself, not an errno, so it is
      // printed as a number rather than through strerror.
      return "will not decrypt (bad length " + std::to_string(record.error) + ")";
    case Finding::cipher_failed:
      return "will not decrypt (" + record.reason + ")";
    case Finding::empty_file:
      return "empty file: nothing to decrypt";
    case Finding::not_regular:
      return "not a regular file";
    case Finding::outside_package:
      return "outside the package";
    case Finding::plain_file:
      return "a plain file under another name";
    case Finding::path_too_long:
      return "path too long on the camera (over 1023 characters)";
    case Finding::too_large:
      return "too large: the camera takes files under 2 GiB";
    case Finding::no_space:
      return with_error("no space", record.error);
    case Finding::already_decrypted:
      break;
  }
  // Only already_decrypted breaks out of the switch, so this is its reason; problems_of never asks
  // for it, since it skips that finding.
  return "decrypted already under another name";
}

}  // namespace

std::vector<Problem> problems_of(const std::vector<Record>& records) {
  std::vector<Problem> problems;
  for (const Record& record : records) {
    // Another name of a file done already: the installer's note, not a problem.
    if (record.finding != Finding::already_decrypted) {
      // The message leads with record.path, the path the entry was reached by, so two names of one
      // file give two separate problems.
      problems.push_back({record.path, kind_of(record.finding), record.path + ": " + reason_of(record)});
    }
  }
  return problems;
}

std::string common_cause(const std::vector<Problem>& problems, int files_to_decrypt, const std::string& key_file) {
  int failed = 0;
  // Only KIND_WILL_NOT_DECRYPT counts here: unreadable, empty or oversized files do not point to a
  // wrong key.
  for (const Problem& problem : problems) failed += problem.kind == KIND_WILL_NOT_DECRYPT ? 1 : 0;
  // A hint needs at least two files to decrypt, at least two failures, and failures making up half
  // or more. With 40 files and 20 failing, 2*20 = 40 is not below 40, so the hint is given; with
  // 19 failing it is not.
  if (files_to_decrypt < 2 || failed < 2 || 2 * failed < files_to_decrypt) return "";
  if (failed == files_to_decrypt) return formatted(MSG_NONE_DECRYPTS, files_to_decrypt, key_file.c_str());
  return formatted(MSG_MOST_DO_NOT_DECRYPT, failed, files_to_decrypt, key_file.c_str());
}

Problem problem_at(const std::string& shown, const std::string& file, const char* kind, const std::string& reason) {
  // With shown "pkg" and file "setup/check" the line reads "pkg/setup/check: reason"; with shown
  // empty it reads "setup/check: reason". The file field stays the package path either way.
  return {file, kind, (shown.empty() ? file : shown + "/" + file) + ": " + reason};
}

void sort_by_path(std::vector<Problem>& problems, size_t from) {
  // from is clamped to the size, so a start past the end sorts nothing instead of running out of
  // range. The stable sort keeps each file's problems in the order they were added.
  std::stable_sort(problems.begin() + static_cast<std::ptrdiff_t>(std::min(from, problems.size())), problems.end(),
                   [](const Problem& a, const Problem& b) { return a.file < b.file; });
}

void keep_first_per_file(std::vector<Problem>& problems) {
  std::set<std::string> named;
  // insert returns false for a file already in the set, so every later problem of that file is
  // erased and only its first stays.
  std::erase_if(problems, [&](const Problem& problem) { return !named.insert(problem.file).second; });
}

std::string printable(const std::string& line) { return safe_line(line); }

void print_line(const std::string& line) { printf("%s\n", printable(line).c_str()); }

void print_problems(const std::vector<Problem>& problems) {
  if (verbosity() == Verbosity::quiet) return;
  for (const Problem& problem : problems) print_line(problem.message);
}

const char* where_named(Output output) {
  if (output == Output::json) return "";
  return verbosity() == Verbosity::quiet ? MSG_NOT_NAMED_QUIET : MSG_NAMED_ABOVE;
}

void print_hints(const std::vector<std::string>& hints) {
  if (verbosity() == Verbosity::quiet) return;
  for (const std::string& hint : hints) print_line(hint);
}

std::vector<Problem> with_passed(const std::string& shown, const std::vector<Problem>& problems,
                                 const std::vector<Passed>& files) {
  // Outside -v the problems come back unchanged. With -v, a passed file gets a line only when no
  // problem names it, with an empty kind, and the whole list is re-sorted by path.
  if (verbosity() != Verbosity::verbose) return problems;
  std::vector<Problem> lines = problems;
  for (const Passed& file : files) {
    bool named = std::any_of(problems.begin(), problems.end(), [&](const Problem& p) { return p.file == file.file; });
    if (!named) lines.push_back(problem_at(shown, file.file, "", file.said));
  }
  sort_by_path(lines);
  return lines;
}

namespace {

// With --json: what the command said on standard error, for the document of a run that ends with
// status 2 before a document of its own; and whether a document was written.
struct JsonRun {
  bool on = false;
  bool written = false;
  std::vector<std::string> said;
};
JsonRun& json_run() {
  // One record shared by the whole run, made on its first use.
  static JsonRun run;
  return run;
}

}  // namespace

void complain(const char* command, const std::string& message) {
  Progress::break_line();
  fprintf(stderr, "camfw %s: %s\n", command, printable(message).c_str());
  // The raw message is kept, not the printable one; json_text later makes it valid UTF-8 with the
  // rest of the document.
  if (json_run().on) json_run().said.push_back(message);
}

void set_json_output() { json_run().on = true; }

bool json_document_written() { return json_run().written; }

nlohmann::json error_document(const std::string& command, const std::string& error) {
  const std::vector<std::string>& said = json_run().said;
  // An explicit error wins, then the last thing said, then a fixed text. messages falls back to a
  // list holding just that one text, so it is never empty.
  std::string last = !error.empty() ? error : said.empty() ? "the command did not run" : said.back();
  return {{"schema_version", JSON_SCHEMA_VERSION},
          {"command", command},
          {"status", 2},
          {"error", last},
          {"messages", said.empty() ? std::vector<std::string>{last} : said}};
}

void note(const char* command, const std::string& message) {
  // note is silenced by -q, warn always prints, and detail prints only with -v; all three reach
  // standard error through complain.
  if (verbosity() != Verbosity::quiet) complain(command, message);
}

void warn(const char* command, const std::string& message) { complain(command, message); }

void detail(const char* command, const std::string& message) {
  if (verbosity() == Verbosity::verbose) complain(command, message);
}

nlohmann::json to_json(const std::vector<Problem>& problems) {
  nlohmann::json list = nlohmann::json::array();
  for (const Problem& problem : problems) {
    list.push_back({{"file", problem.file}, {"kind", problem.kind}, {"message", problem.message}});
  }
  return list;
}

namespace {

// Every text of the document valid UTF-8: its backslashes and bytes that are no UTF-8 as \xHH (control
// characters are JSON's to escape).
void make_valid(nlohmann::json& value) {
  if (value.is_string()) value = valid_utf8(value.get<std::string>());
  // Iterating an object yields its values, so nested strings are escaped but object keys are left
  // as they are.
  if (value.is_structured()) {
    for (auto& inner : value) make_valid(inner);
  }
}

}  // namespace

std::string json_text(nlohmann::json document) {
  // The version is added to every document before escaping. written is set before the dump, so
  // json_document_written turns true once any document text has been made.
  document["camfw_version"] = CAMFW_VERSION;
  make_valid(document);
  json_run().written = true;
  return document.dump(2);
}
