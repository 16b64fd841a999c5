#include "camera/package.h"

#include <sys/stat.h>

#include "decrypt/walk_tree.h"

namespace {

// The path of `path` in the package on the RAM disk, as the camera's model names files; empty for a
// path that is not written as one below the RAM disk.
std::string in_package(const std::string& path) {
  std::string top = std::string(RAMDISK) + "/";
  return path.rfind(top, 0) == 0 ? path.substr(top.size()) : "";
}

}  // namespace

DecryptRun start_run(KeyMaterial key_material, const std::string& setup_tree, Action action) {
  DecryptRun run;
  run.action = action;
  run.key_material = key_material;
  for (std::string& path : plain_files_in(setup_tree)) {
    struct stat status;
    if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) run.plain.add(status);
    run.plain_paths.push_back(std::move(path));
  }
  return run;
}

int decrypt_dir(DecryptRun& run, const char* path) { return walk_tree(run, boundary_of(RAMDISK), path); }

int decrypt_file(DecryptRun& run, const char* path) {
  return decrypt_file_within(run, boundary_of(RAMDISK), path, trailer_size(this_camera(), in_package(path)));
}
