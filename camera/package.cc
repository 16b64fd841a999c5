#include "camera/package.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "decrypt/walk_tree.h"

bool is_plain_file_name(const std::string& name) {
  for (const char* plain : PLAIN_FILE_NAMES) {
    if (name == plain) return true;
  }
  return false;
}

DecryptRun start_run(KeyMaterial key_material, const std::string& setup_tree, Action action) {
  DecryptRun run;
  run.action = action;
  run.key_material = key_material;
  for (const char* name : PLAIN_FILE_NAMES) {
    std::string path = setup_tree + "/" + name;
    struct stat status;
    if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) run.plain.add(status);
    run.plain_paths.push_back(std::move(path));
  }
  return run;
}

Trailer camera_trailer(const char* path) {
  return strcmp(path, FLASH_IMAGE) == 0 && access(SEALCHECK, F_OK) == -1 ? Trailer::present : Trailer::none;
}

int decrypt_dir(DecryptRun& run, const char* path) { return walk_tree(run, boundary_of(RAMDISK), path); }

int decrypt_file(DecryptRun& run, const char* path) {
  return decrypt_file_within(run, boundary_of(RAMDISK), path, camera_trailer(path));
}
