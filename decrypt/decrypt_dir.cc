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

struct Walk {
  std::string real_root;  // nothing that resolves outside it is decrypted
  const std::vector<std::string>& excluded_paths;

  bool excluded(const char* path) const {
    for (const std::string& excluded : excluded_paths) {
      if (excluded == path) return true;
    }
    return false;
  }
};

int walk_dir(const char* path, const Walk& walk) {
  DirStream dir(opendir(path));
  if (!dir) {
    fprintf(stderr, MSG_CANT_OPEN_DIR, path);
    return -1;
  }
  // A read error ends the level like the end of the directory.
  while (const dirent* entry = readdir(dir.get())) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    char joined[PATH_BUFFER_SIZE];
    int length = snprintf(joined, sizeof joined, "%s/%s", path, entry->d_name);
    if (length < 0 || static_cast<size_t>(length) >= sizeof joined) {
      printf(MSG_PATH_TOO_LONG, path, entry->d_name);
      continue;
    }
    struct stat status;
    if (stat(joined, &status) != 0) {
      printf(MSG_UNABLE_TO_STAT, joined);
      continue;
    }
    if (walk.excluded(joined)) continue;
    if (!resolves_inside(joined, walk.real_root)) {
      printf(MSG_OUTSIDE_PACKAGE, joined);
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      if (first_visit(status)) walk_dir(joined, walk);
    } else {
      decrypt_file(joined);
    }
  }
  return 0;
}

}  // namespace

int decrypt_dir_excluding(const char* path, const std::vector<std::string>& excluded_paths) {
  struct stat status;
  if (stat(path, &status) == 0) first_visit(status);
  return walk_dir(path, Walk{real_path(path), excluded_paths});
}

int decrypt_dir(const char* path) {
  static const std::vector<std::string> setup_tree_excluded(std::begin(EXCLUDED_PATHS), std::end(EXCLUDED_PATHS));
  return decrypt_dir_excluding(path, setup_tree_excluded);
}
