#include "tools/camfw/camera_view.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "base/formatted.h"
#include "camera/package.h"
#include "decrypt/boundary.h"
#include "decrypt/decrypt_file.h"
#include "decrypt/walk_tree.h"
#include "tools/camfw/input.h"
#include "tools/camfw/messages.h"
#include "tools/camfw/survey.h"

namespace {

PackageKey loaded_key;
std::string loaded_from;

KeyMaterial loaded_key_material() { return {loaded_key.key.data(), loaded_key.iv.data()}; }

// Whether the file a key file was expected in is a PEM file (a signing key given in its place), by
// its first line; its text is cleared after.
bool is_pem(const std::string& path) {
  std::string text, error;
  bool pem = read_input(path, text, error) && text.rfind("-----BEGIN ", 0) == 0;
  OPENSSL_cleanse(text.data(), text.size());
  return pem;
}

// Where the file at `path` lies in the package `dir`, as "DIR/relative"; empty when outside it.
std::string own_name(const std::string& dir, const Boundary& package, const std::string& path) {
  Fd handle = open_handle(path.c_str());
  struct stat status;
  if (!handle || fstat(handle.get(), &status) != 0) return "";
  std::string real = descriptor_path(handle.get());
  if (!lies_within(package, real, status) || real == package.real_path) return "";
  return dir + real.substr(package.real_path.size());
}

// A file met through a link is named by its own path in the package, and named once: the walk
// reaches a file that fails under every name that leads to it. Each file comes back by its path in
// the package.
std::vector<Problem> named_by_own_path(const std::string& dir, std::vector<Problem> problems) {
  Boundary package = boundary_of(dir.c_str());
  std::vector<Problem> named;
  for (Problem problem : problems) {
    // Only what is wrong with the file itself; a link out of the tree is the link's fault.
    bool about_content =
        problem.kind == KIND_WILL_NOT_DECRYPT || problem.kind == KIND_EMPTY || problem.kind == KIND_TOO_LARGE;
    std::string own = about_content ? own_name(dir, package, problem.file) : "";
    if (!own.empty()) {
      auto at = problem.message.find(problem.file);
      if (at != std::string::npos) problem.message.replace(at, problem.file.size(), own);
      problem.file = own;
    }
    bool seen = false;
    for (const Problem& earlier : named) seen = seen || (earlier.file == problem.file && earlier.kind == problem.kind);
    if (!seen) named.push_back(problem);
  }
  // Files by their path in the package; the lines keep the package's folder as it was named.
  for (Problem& problem : named) {
    if (problem.file.rfind(dir + "/", 0) == 0) problem.file.erase(0, dir.size() + 1);
  }
  return named;
}

// One run over the package DIR as the camera's installer makes it: the setup tree, then the flash
// image. Joined paths are held to the camera's limit as if the tree lay where the camera has it.
DecryptRun walk_like_the_camera(const std::string& dir, Camera camera, Action action, ProgressHook progress = nullptr) {
  std::string setup = dir + "/" + SETUP_NAME;
  DecryptRun run = start_run(loaded_key_material(), setup, action);
  if (progress != nullptr) run.progress = progress;
  Boundary package = boundary_of(dir.c_str());
  walk_tree(run, package, setup.c_str(), strlen(SETUP_TREE));
  std::string flash = dir + "/" + FLASH_NAME;
  decrypt_file_within(run, package, flash.c_str(), trailer_size(camera, FLASH_NAME));
  return run;
}

}  // namespace

int load_package_key(const char* command, const std::string& key_file) {
  if (!loaded_from.empty()) {
    if (loaded_from == key_file) return 0;
    complain(command, "one key file per run: " + loaded_from + " is loaded already");
    return -1;
  }
  // Read as every file camfw reads: a regular file only (a FIFO must not hang the run, /dev/zero must
  // not be read without end), bounded.
  std::string error, text;
  unsigned mode = 0;
  bool read = read_input(key_file, text, error, &mode);
  if (!read && !is_stream(key_file)) error = "Installer key file " + key_file + ": " + why_unread(key_file, error);
  read = read &&
         read_key_text(text, is_stream(key_file) ? "- (" + shown_name(key_file) + ")" : key_file, loaded_key, error);
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  loaded_key.file_mode = mode;
  if (!read && is_pem(key_file)) {
    error = shown_name(key_file) + MSG_PEM_AS_KEY_FILE;
  }
  if (!read) {
    complain(command, error);
    return -1;
  }
  std::string warning = key_file_exposure(key_file, loaded_key);
  if (!warning.empty() && is_stream(key_file)) {
    warning =
        "warning: group or others can read the key file given on standard input; keep it to its owner "
        "(chmod 600)";
  }
  if (!warning.empty()) warn(command, warning);
  detail(command, "read the key file " + shown_name(key_file));
  loaded_from = key_file;
  return 0;
}

bool package_key_loaded() { return !loaded_from.empty(); }

const PackageKey& package_key() { return loaded_key; }

KeyMaterial package_key_material() { return loaded_key_material(); }

// The problems of a run over DIR. The flash image met as another name of a file the walk of the setup
// tree did already is one: the camera takes it for that file and never decrypts it as the image.
std::vector<Problem> problems_of_run(const std::string& dir, const DecryptRun& run) {
  std::vector<Problem> problems = named_by_own_path(dir, problems_of(run.records));
  std::string flash = dir + "/" + FLASH_NAME;
  for (const Record& record : run.records) {
    if (record.finding == Finding::already_decrypted && record.path == flash) {
      problems.push_back(problem_at(dir, FLASH_NAME, KIND_FLASH_IS_A_SETUP_FILE, MSG_FLASH_IS_A_SETUP_FILE));
    }
  }
  return problems;
}

std::vector<Problem> check_like_the_camera(const std::string& dir, Camera camera, ProgressHook progress) {
  return problems_of_run(dir, walk_like_the_camera(dir, camera, Action::check, progress));
}

std::uint64_t ciphertext_bytes(const std::string& dir, Camera camera) {
  std::uint64_t bytes = 0;
  for (const PackageEntry& entry : survey_package(dir)) {
    if (entry.kind != PackageEntry::Kind::encrypted && entry.kind != PackageEntry::Kind::flash_image) continue;
    std::uint64_t trailer = trailer_size(camera, entry.path);
    bytes += entry.size > trailer ? entry.size - trailer : 0;
  }
  return bytes;
}

std::vector<Problem> decrypt_like_the_camera(const std::string& dir, Camera camera, ProgressHook progress) {
  return problems_of_run(dir, walk_like_the_camera(dir, camera, Action::decrypt, progress));
}

bool file_decrypts(const std::string& path, std::size_t trailer_size) {
  DecryptRun run;
  run.action = Action::check;
  run.key_material = loaded_key_material();
  Boundary folder = boundary_of(std::filesystem::path(path).parent_path().c_str());
  return decrypt_file_within(run, folder, path.c_str(), trailer_size) == 0;
}

std::string trailer_hint(const std::string& flash, Camera camera) {
  Camera other = other_camera(camera);
  if (!file_decrypts(flash, trailer_size(other, FLASH_NAME))) return "";
  return formatted(trailer_size(camera, FLASH_NAME) > 0 ? MSG_TRAILER_HINT_MISSING : MSG_TRAILER_HINT_EXTRA,
                   flash.c_str());
}
