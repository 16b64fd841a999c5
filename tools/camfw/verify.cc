// camfw verify: finds, without changing anything, what the camera's installer would refuse, skip
// or fail to decrypt in a package.
#include "tools/camfw/verify.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "base/formatted.h"
#include "camera/package.h"
#include "tools/camfw/camera_view.h"
#include "tools/camfw/content.h"
#include "tools/camfw/input.h"
#include "tools/camfw/json.h"
#include "tools/camfw/messages.h"
#include "tools/camfw/seal_record.h"
#include "tools/camfw/signing.h"
#include "tools/camfw/survey.h"

namespace {

// True when some problem's file string equals `file` exactly; it compares names as stored, and
// with no problems it is false.
bool named(const std::vector<Problem>& problems, const std::string& file) {
  for (const Problem& problem : problems) {
    if (problem.file == file) return true;
  }
  return false;
}

// The hand-over runs setup/check, then setup/patch: both must be there, executable, and decrypt to
// a program the camera can run.
void check_handover_programs(const std::string& dir, std::vector<Problem>& problems) {
  // New findings wait in their own list until the loop ends, so named() below sees only the
  // problems passed in and not those this loop adds.
  std::vector<Problem> found;
  for (const char* name : HANDOVER_PROGRAM_NAMES) {
    // `file` is the name relative to the package (such as "setup/check") that goes into the
    // problem, and `path` is where the file is read.
    std::string file = std::string(SETUP_NAME) + "/" + name, path = dir + "/" + file;
    struct stat status;
    // stat follows links, so a link to a regular executable passes the next test, and a link with
    // no target counts as missing.
    if (stat(path.c_str(), &status) != 0) {
      found.push_back(problem_at(dir, file, KIND_HANDOVER_MISSING, MSG_HANDOVER_MISSING));
    } else if (!S_ISREG(status.st_mode) || (status.st_mode & 0111) == 0) {
      found.push_back(problem_at(dir, file, KIND_NOT_EXECUTABLE, MSG_NOT_EXECUTABLE));
    } else if (!named(problems, file) && !is_camera_program(path, true)) {
      // When the file is a program as it stands, without decryption, the message gets
      // MSG_SEALED_ALREADY as its reason; otherwise the reason is empty.
      std::string why = is_camera_program(path, false) ? MSG_SEALED_ALREADY : "";
      found.push_back(problem_at(dir, file, KIND_NOT_A_PROGRAM, formatted(MSG_NOT_A_PROGRAM, why.c_str())));
    }
  }
  // Appended at the end unsorted; verify_package sorts and dedupes the whole list afterwards.
  problems.insert(problems.end(), found.begin(), found.end());
}

}  // namespace

// Must run once the problem list is final, since it counts the decryption failures in it: one key
// hint built from that count and a common cause, then one trailer hint per flash image that did
// not decrypt.
void add_hints(const std::string& dir, const std::string& key_file, Camera camera, const SealRecord& record,
               Findings& findings) {
  // Only KIND_WILL_NOT_DECRYPT problems count: three files that do not decrypt give 3.
  int failed = static_cast<int>(std::count_if(findings.problems.begin(), findings.problems.end(),
                                              [](const Problem& p) { return p.kind == KIND_WILL_NOT_DECRYPT; }));
  // The files to decrypt are counted only to say that most of them do not (common_cause), which takes two.
  if (findings.files_to_decrypt < 0 && failed >= 2) findings.files_to_decrypt = files_to_decrypt(survey_package(dir));
  // common_cause's text is handed on to key_hint with the failure count, and only key_hint's
  // result is added, when not empty.
  std::string counted = common_cause(findings.problems, findings.files_to_decrypt, shown_name(key_file));
  std::string cause = key_hint(record, shown_name(key_file), failed, counted);
  if (!cause.empty()) findings.hints.push_back(cause);
  for (const Problem& problem : findings.problems) {
    // The flash image is matched by comparing the problem's file, as stored, with FLASH_NAME.
    if (problem.file != FLASH_NAME || problem.kind != KIND_WILL_NOT_DECRYPT) continue;
    if (std::string hint = trailer_hint(dir + "/" + FLASH_NAME, camera); !hint.empty()) findings.hints.push_back(hint);
  }
}

// Returns -1 only when the signing policy or a manifest fails; problems found still give 0.
// Signature problems come first, then the camera's decryption, the hand-over programs and the
// manifest.
int verify_package(const char* command, const VerifyOptions& options, Findings& findings) {
  std::string dir = without_trailing_slash(options.dir);
  SigningPolicy policy;
  // A bad signing option stops the run before anything in the package is read.
  if (policy_from_options(command, options.signing_keys, options.product, options.release_floor, policy) != 0) {
    return -1;
  }
  if (!options.signing_keys.empty()) {
    // Whether the package is as signed comes first: that is what the camera checks first.
    findings.problems = signature_problems(dir, policy, findings.claims);
    sort_by_path(findings.problems);
    // Deduped before counting, so signature_count is the length of the final signature block.
    keep_first_per_file(findings.problems);
  }
  // Where the signature problems end in the list; 0 without signing keys.
  size_t signature_count = findings.problems.size();
  std::vector<Problem> decryption = check_like_the_camera(dir, options.camera);
  findings.problems.insert(findings.problems.end(), decryption.begin(), decryption.end());
  // Runs after the decryption problems are in, so files that already failed are not tested again
  // as programs.
  check_handover_programs(dir, findings.problems);
  if (!options.manifest.empty()) {
    ManifestCheck check{options.manifest, dir, true, options.camera, dir};
    if (check_manifests(command, check, findings.problems, findings.sealed_checked) != 0) return -1;
  }
  // One line per file; whether the package is as signed stays first, the rest by path.
  keep_first_per_file(findings.problems);
  sort_by_path(findings.problems, signature_count);
  // Hints come last, once the list is deduped and sorted.
  add_hints(dir, options.key_file, options.camera, options.record, findings);
  return 0;
}

// Exit code: EXIT_USAGE when the key, the folder or a manifest fails; otherwise EXIT_CLEAN with no
// problems and EXIT_PROBLEMS with any.
int verify_command(const VerifyOptions& options) {
  // The key must be loaded before verify_package, whose decryption checks use it.
  if (load_package_key("verify", options.key_file) != 0) return EXIT_USAGE;
  std::string dir = without_trailing_slash(options.dir);
  if (!is_folder(dir)) return fail("verify", dir + ": not a folder", EXIT_USAGE);
  Findings findings;
  if (verify_package("verify", options, findings) != 0) return EXIT_USAGE;
  int count = static_cast<int>(findings.problems.size());
  // The verdict holds for one camera model, which the record beside the package may have chosen: say which.
  std::string camera = camera_judged(options.camera, options.camera_given, options.record);
  std::string verdict;
  // A clean package gets one of two verdicts, which differ in whether the signature was checked;
  // anything else gets the problem count.
  if (count == 0 && !options.signing_keys.empty()) {
    verdict = formatted(options.manifest.empty() ? MSG_CLEAN_SIGNED : MSG_CLEAN_SIGNED_CONTENT, dir.c_str(),
                        shown_keys(options.signing_keys).c_str(), claims_text(findings.claims).c_str(), camera.c_str());
  } else if (count == 0) {
    verdict = formatted(options.manifest.empty() ? MSG_CLEAN_UNCHECKED : MSG_CLEAN, dir.c_str(), camera.c_str());
  } else {
    // The suffix makes the plural: a count of 1 gives "", 3 gives "s".
    verdict = formatted(MSG_PROBLEM_COUNT, dir.c_str(), count, count == 1 ? "" : "s", where_named(options.output),
                        camera.c_str());
  }
  if (options.output == Output::json) {
    // "package" is the folder as given, trailing slash included, not the trimmed `dir`.
    nlohmann::json document = {{"schema_version", JSON_SCHEMA_VERSION},
                               {"command", "verify"},
                               {"package", options.dir},
                               {"clean", count == 0},
                               {"content_checked", !options.manifest.empty()},
                               {"sealed_bytes_checked", findings.sealed_checked},
                               {"signature_checked", !options.signing_keys.empty()},
                               {"camera_has_sealcheck", options.camera == Camera::with_sealcheck},
                               {"camera_from", camera_source(options.camera_given, options.record)},
                               {"problems", to_json(findings.problems)},
                               {"hints", findings.hints},
                               {"verdict", verdict}};
    // key_check and signed_for appear only when there is something to report.
    if (std::string key = key_check_result(options.record); !key.empty()) document["key_check"] = key;
    if (!options.signing_keys.empty()) document["signed_for"] = claims_json(findings.claims);
    printf("%s\n", json_text(document).c_str());
  } else {
    std::vector<Passed> files;
    std::string content = options.manifest.empty() ? "" : ", content as in the manifest";
    // Plain files, encrypted files and the flash image each get a line; other surveyed kinds get
    // none.
    for (const PackageEntry& entry : survey_package(dir)) {
      if (entry.kind == PackageEntry::Kind::plain) files.push_back({entry.path, "plain, left as it is" + content});
      if (entry.kind == PackageEntry::Kind::encrypted || entry.kind == PackageEntry::Kind::flash_image) {
        files.push_back({entry.path, "decrypts" + content});
      }
    }
    print_problems(with_passed(dir, findings.problems, files));
    print_hints(findings.hints);
    print_line(verdict);
  }
  return count == 0 ? EXIT_CLEAN : EXIT_PROBLEMS;
}
