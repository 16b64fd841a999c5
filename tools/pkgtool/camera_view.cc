#include "tools/pkgtool/camera_view.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "decrypt/boundary.h"
#include "decrypt/camera.h"
#include "decrypt/decrypt_dir.h"
#include "decrypt/decrypt_file.h"
#include "decrypt/fd.h"
#include "decrypt/key_material.h"
#include "tools/pkgtool/messages.h"
#include "tools/pkgtool/real_path.h"

namespace {

// The key material lives as long as the process: aes_key and aes_iv point into it once it is set.
PackageKey loaded_key;
std::string loaded_from;

struct FileClose {
  void operator()(FILE* file) const { fclose(file); }
};
using File = std::unique_ptr<FILE, FileClose>;

std::string contents(FILE* file) {
  std::string text;
  rewind(file);
  char piece[4096];
  for (size_t got; (got = fread(piece, 1, sizeof piece, file)) > 0;) text.append(piece, got);
  return text;
}

// A file met through a link is named by its own path in the package, and named once: the walk
// reaches a file that fails under every name that leads to it.
void name_by_real_path(const std::string& dir, std::vector<Problem>& problems) {
  std::string root = real_path(dir.c_str()) + "/";
  std::vector<Problem> named;
  for (Problem problem : problems) {
    // Only what is wrong with the file itself; a link out of the tree is the link's fault.
    bool about_content =
        problem.kind == KIND_WILL_NOT_DECRYPT || problem.kind == KIND_EMPTY || problem.kind == KIND_TOO_LARGE;
    std::string real = about_content ? real_path(problem.file.c_str()) : "";
    if (real.rfind(root, 0) == 0) {
      std::string own = dir + "/" + real.substr(root.size());
      auto at = problem.message.find(problem.file);
      if (at != std::string::npos) problem.message.replace(at, problem.file.size(), own);
      problem.file = own;
    }
    bool seen = false;
    for (const Problem& earlier : named) seen = seen || (earlier.file == problem.file && earlier.kind == problem.kind);
    if (!seen) named.push_back(problem);
  }
  problems = std::move(named);
}

// Runs `body` with standard output and standard error (the decryption's report lines and the crypto
// library's error lines) going into files, and turns what it printed into problems.
std::vector<Problem> capture_problems(const std::function<void()>& body) {
  File out(tmpfile()), err(tmpfile());
  std::vector<Problem> problems;
  if (!out || !err) {
    // Without its lines, a run could not tell a clean package from a broken one: it is not made.
    problems.push_back({"", KIND_OTHER, std::string("cannot keep the decryption's report (") + strerror(errno) +
                                            "); nothing was checked or decrypted"});
    return problems;
  }
  fflush(stdout);
  fflush(stderr);
  Fd saved_out(dup(STDOUT_FILENO)), saved_err(dup(STDERR_FILENO));
  dup2(fileno(out.get()), STDOUT_FILENO);
  dup2(fileno(err.get()), STDERR_FILENO);
  body();
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out.get(), STDOUT_FILENO);
  dup2(saved_err.get(), STDERR_FILENO);
  add_decryption_lines(contents(out.get()), problems);
  add_decryption_lines(contents(err.get()), problems);
  return problems;
}

// One run over the package DIR as the camera's installer makes it: the setup tree, then the flash
// image. Joined paths are held to the camera's limit as if the tree lay where the camera has it.
void walk_like_the_camera(const std::string& dir, Camera camera, Action action, ProgressHook progress = nullptr) {
  std::string setup = dir + "/" + SETUP_NAME;
  DecryptRun run = start_run(setup, action);
  if (progress != nullptr) run.progress = progress;
  Boundary package = boundary_of(dir.c_str());
  walk_tree(run, package, setup.c_str(), strlen(SETUP_TREE));
  std::string flash = dir + "/" + FLASH_NAME;
  decrypt_file_within(run, package, flash.c_str(), camera == Camera::with_sealcheck ? Trailer::none : Trailer::present);
}

}  // namespace

int load_package_key(const char* command, const std::string& key_file) {
  if (!loaded_from.empty()) {
    if (loaded_from == key_file) return 0;
    complain(command, "one key file per run: " + loaded_from + " is loaded already");
    return -1;
  }
  std::string error;
  if (!read_key_file(key_file, loaded_key, error)) {
    complain(command, error);
    return -1;
  }
  if (std::string warning = key_file_exposure(key_file, loaded_key); !warning.empty()) complain(command, warning);
  loaded_from = key_file;
  aes_key = loaded_key.key.data();
  aes_iv = loaded_key.iv.data();
  return 0;
}

const PackageKey& package_key() { return loaded_key; }

bool is_plain_file_name(const std::string& name) {
  for (const char* plain : PLAIN_FILE_NAMES) {
    if (name == plain) return true;
  }
  return false;
}

std::vector<Problem> check_like_the_camera(const std::string& dir, Camera camera) {
  std::vector<Problem> problems = capture_problems([&] { walk_like_the_camera(dir, camera, Action::check); });
  name_by_real_path(dir, problems);
  return problems;
}

std::vector<Problem> decrypt_like_the_camera(const std::string& dir, Camera camera, ProgressHook progress) {
  std::vector<Problem> problems =
      capture_problems([&] { walk_like_the_camera(dir, camera, Action::decrypt, progress); });
  name_by_real_path(dir, problems);
  return problems;
}

bool file_decrypts(const std::string& path, bool trailer) {
  int result = 0;
  capture_problems([&] {
    DecryptRun run;
    run.action = Action::check;
    Boundary folder = boundary_of(std::filesystem::path(path).parent_path().c_str());
    result = decrypt_file_within(run, folder, path.c_str(), trailer ? Trailer::present : Trailer::none);
  });
  return result == 0;
}
