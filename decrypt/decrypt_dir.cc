/*
 * Walks a setup tree depth first, links followed, and decrypts each file that is not excluded,
 * counting every entry it must pass over in the walk's problems. walk_tree fixes the root's
 * resolved path and the offset that holds joined paths to the camera's length limit. walk_dir
 * applies both at every level and enters a folder only when first_visit admits it.
 */
#include "decrypt/decrypt_dir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "decrypt/decrypt_file.h"
#include "decrypt/messages.h"
#include "decrypt/package.h"
#include "decrypt/real_path.h"
#include "decrypt/run_record.h"

namespace {

struct DirClose {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirClose>;

bool excluded(const TreeWalk& walk, const std::string& path) {
  for (const std::string& excluded : walk.excluded_paths) {
    if (excluded == path) return true;
  }
  return false;
}

struct Level {
  std::string real_root;      // nothing that resolves outside it is decrypted
  long long length_change;  // the camera's path length less the local one
};

int walk_dir(const char* path, TreeWalk& walk, const Level& level) {
  DirStream dir(opendir(path));
  if (!dir) {
    fprintf(stderr, MSG_CANT_OPEN_DIR, path);
    ++walk.problems;
    return -1;
  }
  // A read error ends the level like the end of the directory.
  while (const dirent* entry = readdir(dir.get())) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    std::string joined = std::string(path) + "/" + entry->d_name;
    // Example: a local root of 20 characters that stands for a camera root of 18 gives
    // length_change -2, so a joined path of 30 is checked as 28 against PATH_BUFFER_SIZE - 1.
    if (static_cast<long long>(joined.size()) + level.length_change > static_cast<long long>(PATH_BUFFER_SIZE) - 1) {
      printf(MSG_PATH_TOO_LONG, path, entry->d_name);
      ++walk.problems;
      continue;
    }
    struct stat status;
    // stat follows links, so a link is judged, and recursed into, by what it leads to.
    if (stat(joined.c_str(), &status) != 0) {
      printf(MSG_UNABLE_TO_STAT, joined.c_str());
      ++walk.problems;
      continue;
    }
    // Exclusion compares the joined text exactly, so excluded paths must be spelled as this join
    // writes them.
    if (excluded(walk, joined)) continue;
    if (!resolves_inside(joined.c_str(), level.real_root)) {
      printf(MSG_OUTSIDE_PACKAGE, joined.c_str());
      ++walk.problems;
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      // The result is ignored: a subfolder that cannot be opened is already counted in problems.
      if (first_visit(status)) walk_dir(joined.c_str(), walk, level);
    } else if (decrypt_file_with(joined.c_str(), Trailer::device_rule, walk.action) != 0) {
      ++walk.problems;
    }
  }
  return 0;
}

}  // namespace

int walk_tree(const char* path, TreeWalk& walk) {
  struct stat status;
  // The root goes through first_visit before its walk, so a link leading back to it is not
  // entered.
  if (stat(path, &status) == 0) first_visit(status);
  auto length = static_cast<long long>(strlen(path));
  // A zero camera length makes length_change zero, and paths are held to the limit as they stand.
  auto camera_length = walk.camera_root_length != 0 ? static_cast<long long>(walk.camera_root_length) : length;
  return walk_dir(path, walk, Level{real_path(path), camera_length - length});
}

int decrypt_dir(const char* path) {
  TreeWalk walk;
  walk.excluded_paths.assign(std::begin(EXCLUDED_PATHS), std::end(EXCLUDED_PATHS));
  return walk_tree(path, walk);
}
