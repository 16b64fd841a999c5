// camfw open: decrypts a copy of a package exactly as the camera's installer would, for inspection.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/io.h"
#include "camera/package.h"
#include "decrypt/boundary.h"
#include "decrypt/format.h"
#include "tools/camfw/camera_view.h"
#include "tools/camfw/camfw.h"
#include "tools/camfw/content.h"
#include "tools/camfw/input.h"
#include "tools/camfw/json.h"
#include "tools/camfw/output_file.h"
#include "tools/camfw/problems.h"
#include "tools/camfw/progress.h"
#include "tools/camfw/seal_record.h"
#include "tools/camfw/survey.h"
#include "tools/camfw/verify.h"

namespace fs = std::filesystem;

namespace {

Progress* progress = nullptr;  // the step's under way

std::uint64_t bytes_below(const std::string& folder) {
  std::uint64_t bytes = 0;
  std::error_code error;
  for (auto item = fs::recursive_directory_iterator(folder, error);
       !error && item != fs::recursive_directory_iterator(); item.increment(error)) {
    if (item->is_regular_file(error) && !item->is_symlink(error)) bytes += item->file_size(error);
  }
  return bytes;
}

// Copies the regular file `from` to the new file `to` with its mode, its holes left holes (a sparse
// file of 1 GiB takes no more room in the copy than in the package). Empty, or the reason it failed.
std::string copy_file_keeping_holes(const std::string& from, const std::string& to) {
  Fd in(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (!in || fstat(in.get(), &status) != 0) return strerror(errno);
  if (!S_ISREG(status.st_mode)) return "no longer a regular file";
  Fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return strerror(errno);
  static char buffer[1 << 20];
  off_t copied = 0;
  for (off_t data = 0; data < status.st_size;) {
    data = lseek(in.get(), data, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // nothing but a hole up to the end, which the length makes
    off_t hole = data < 0 ? -1 : lseek(in.get(), data, SEEK_HOLE);
    if (hole < 0 || lseek(in.get(), data, SEEK_SET) < 0 || lseek(out.get(), data, SEEK_SET) < 0) {
      return strerror(errno);
    }
    for (off_t left = hole - data; left > 0;) {
      ssize_t got = read_full(in.get(), buffer, static_cast<size_t>(std::min<off_t>(left, sizeof buffer)));
      if (got <= 0) return got == 0 ? "it shrank while it was copied" : strerror(errno);
      if (!write_all(out.get(), buffer, static_cast<size_t>(got))) return strerror(errno);
      left -= got;
    }
    copied += hole - data;
    progress->advance(static_cast<std::uint64_t>(hole - data));
    data = hole;
  }
  progress->advance(static_cast<std::uint64_t>(std::max<off_t>(status.st_size - copied, 0)));  // the holes
  if (ftruncate(out.get(), status.st_size) != 0 || fchmod(out.get(), status.st_mode & 07777) != 0 ||
      !close_checked(out)) {
    return strerror(errno);
  }
  return "";
}

// Copies a folder as the RAM disk would receive it: folders, files, links and FIFOs, with their
// modes; anything else is left out with a note.
bool copy_tree(const std::string& from, const std::string& to) {
  std::error_code error;
  for (auto item = fs::recursive_directory_iterator(from, error); !error && item != fs::recursive_directory_iterator();
       item.increment(error)) {
    std::string relative = item->path().lexically_relative(from).string();
    std::string target = to + "/" + relative;
    fs::file_status status = item->symlink_status(error);
    if (fs::is_symlink(status)) {
      fs::copy_symlink(item->path(), target, error);
    } else if (fs::is_directory(status)) {
      fs::create_directory(target, error);
      if (!error) fs::permissions(target, status.permissions(), error);
    } else if (fs::is_regular_file(status)) {
      std::string why = copy_file_keeping_holes(item->path(), target);
      if (!why.empty()) return fail("open", "cannot copy " + item->path().string() + ": " + why, false);
    } else if (fs::is_fifo(status)) {
      if (mkfifo(target.c_str(), static_cast<mode_t>(status.permissions())) != 0)
        error.assign(errno, std::generic_category());
    } else {
      note("open", "left out " + item->path().string() + ": a special file");
    }
    if (error) return fail("open", "cannot copy " + item->path().string() + ": " + error.message(), false);
  }
  if (error) complain("open", "cannot read " + from + ": " + error.message());
  return !error;
}

// What became of each entry of the opened copy OUT, as --json lists it: its status, its size in the
// copy and, for a file left as it was, the reason (the kind of its problem).
nlohmann::json fates(const std::string& out, const std::vector<Problem>& not_decrypted) {
  nlohmann::json files = nlohmann::json::array();
  for (const PackageEntry& entry : survey_package(out)) {
    nlohmann::json file = {{"path", entry.path}};
    auto failed = std::find_if(not_decrypted.begin(), not_decrypted.end(),
                               [&](const Problem& problem) { return problem.file == entry.path; });
    switch (entry.kind) {
      case PackageEntry::Kind::encrypted:
      case PackageEntry::Kind::flash_image:
        file["status"] = failed == not_decrypted.end() ? "decrypted" : "not_decrypted";
        if (failed != not_decrypted.end()) file["reason"] = failed->kind;
        file["size"] = entry.size;
        break;
      case PackageEntry::Kind::plain:
        file["status"] = "plain";
        file["size"] = entry.size;
        break;
      case PackageEntry::Kind::link:
        file["status"] = "link";
        file["target"] = entry.link_target;
        if (failed != not_decrypted.end()) file["reason"] = failed->kind;
        break;
      case PackageEntry::Kind::special:
        file["status"] = "special";
        if (failed != not_decrypted.end()) file["reason"] = failed->kind;
        break;
    }
    files.push_back(file);
  }
  return files;
}

}  // namespace

int open_command(const OpenOptions& options) {
  if (load_package_key("open", options.key_file) != 0) return EXIT_USAGE;
  std::string dir = without_trailing_slash(options.dir), out = without_trailing_slash(options.out);
  Manifest manifest;
  std::string error;
  // Read before anything is made, so that a manifest that cannot be read leaves nothing behind.
  if (!options.manifest.empty() && !read_manifest(options.manifest, manifest, error)) {
    return fail("open", error, EXIT_USAGE);
  }
  std::string sealed =
      options.manifest.empty() || is_stream(options.manifest) ? "" : sealed_manifest_of(options.manifest);
  Manifest sealed_digests;
  if (!sealed.empty() && fs::exists(sealed) && !read_manifest(sealed, sealed_digests, error)) {
    return fail("open", error, EXIT_USAGE);
  }
  if (!is_folder(dir)) return fail("open", dir + ": not a folder", EXIT_USAGE);
  // OUT inside DIR would be copied into itself, level after level, until its paths grow too long. (DIR
  // cannot lie inside OUT: OUT is made new.)
  std::string out_parent = fs::path(out).parent_path().string();
  if (path_lies_within(boundary_of(dir.c_str()), out_parent.empty() ? "." : out_parent.c_str())) {
    return fail(
        "open",
        out + " lies inside " + dir + ", which open would copy into it without end; name a folder outside " + dir,
        EXIT_USAGE);
  }
  // mkdir fails on anything already there: nothing is overwritten.
  if (mkdir(out.c_str(), 0755) != 0) {
    // Said by what stands in the way: something there already, or no folder to make it in.
    int error = errno;
    const char* what = error == EEXIST   ? "; nothing is overwritten: name a new folder"
                       : error == ENOENT ? ": the folder it goes in does not exist; make it first"
                                         : "; nothing was written";
    return fail("open", "cannot create " + out + ": " + strerror(error) + what, EXIT_USAGE);
  }
  Findings findings;
  {
    // Two steps, each against the package's own size: the copy, then the decryption of the copy.
    Progress copying("camfw open: copying", bytes_below(dir), Progress::Shows::rate_and_time_left);
    progress = &copying;
    bool copied = copy_tree(dir, out);
    progress = nullptr;
    if (!copied) {
      std::error_code ignored;
      fs::remove_all(out, ignored);
      return EXIT_USAGE;
    }
  }
  {
    Progress decrypting("camfw open: decrypting", ciphertext_bytes(out, options.camera),
                        Progress::Shows::rate_and_time_left);
    progress = &decrypting;
    findings.files_to_decrypt = files_to_decrypt(survey_package(out));
    findings.problems = decrypt_like_the_camera(
        out, options.camera, [](int bytes) { progress->advance(static_cast<std::uint64_t>(bytes)); });
    progress = nullptr;
  }
  std::vector<Problem> not_decrypted = findings.problems;
  if (!options.manifest.empty()) {
    ManifestCheck check{options.manifest, out, false, options.camera, dir};
    if (check_manifests("open", check, findings.problems, findings.sealed_checked) != 0) return EXIT_USAGE;
  }
  keep_first_per_file(findings.problems);
  sort_by_path(findings.problems);
  add_hints(dir, options.key_file, options.camera, options.record, findings);
  int count = static_cast<int>(findings.problems.size());
  std::string verdict = "opened " + dir + " into " + out + ": ";
  verdict += count == 0
                 ? "every file decrypted" + std::string(options.manifest.empty() ? "" : ", content as in the manifest")
                 : std::to_string(count) + (count == 1 ? " problem" : " problems") + where_named(options.output) +
                       (not_decrypted.empty()
                            ? "; every file decrypted, but the package differs from the manifest: it changed after "
                              "sealing, or the manifest is another package's"
                            : "; files that did not decrypt were left as they were");
  if (options.output == Output::json) {
    nlohmann::json document = {{"schema_version", JSON_SCHEMA_VERSION},
                               {"command", "open"},
                               {"package", options.dir},
                               {"out", options.out},
                               {"clean", count == 0},
                               {"content_checked", !options.manifest.empty()},
                               {"sealed_bytes_checked", findings.sealed_checked},
                               {"camera_has_sealcheck", options.camera == Camera::with_sealcheck},
                               {"camera_from", camera_source(options.camera_given, options.record)},
                               {"files", fates(out, not_decrypted)},
                               {"problems", to_json(findings.problems)},
                               {"hints", findings.hints},
                               {"verdict", verdict}};
    if (std::string key = key_check_result(options.record); !key.empty()) document["key_check"] = key;
    printf("%s\n", json_text(document).c_str());
  } else {
    std::vector<Passed> files;
    for (const PackageEntry& entry : survey_package(out)) {
      if (entry.kind == PackageEntry::Kind::plain) files.push_back({entry.path, "plain, copied as it is"});
      if (entry.kind == PackageEntry::Kind::encrypted || entry.kind == PackageEntry::Kind::flash_image) {
        files.push_back({entry.path, "decrypted"});
      }
    }
    print_problems(with_passed(out, findings.problems, files));
    print_hints(findings.hints);
    print_line(verdict);
  }
  return count == 0 ? EXIT_CLEAN : EXIT_PROBLEMS;
}
