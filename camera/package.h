#pragma once

#include <cstddef>
#include <iterator>
#include <string>

#include "camera/camera_model.h"
#include "decrypt/decrypt_file.h"
#include "decrypt/decrypt_run.h"

// The unpacked package on the camera's RAM disk, and the installer's run over it, by the camera's
// model (camera_model.h).

inline constexpr const char* SETUP_TREE = "/mnt/ramdisk/setup";
inline constexpr const char* FLASH_IMAGE = "/mnt/ramdisk/flash.bin";

// The programs the hand-over runs (HANDOVER_PROGRAM_NAMES), by their paths on the camera, in the
// order it runs them. The installer checks these and runs these: its command is built from them
// (installer/camera_commands.h).
inline constexpr const char* HANDOVER_PROGRAMS[] = {"/mnt/ramdisk/setup/check", "/mnt/ramdisk/setup/patch"};

namespace handover_text {
constexpr bool same(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}
// Whether `path` is `folder`/`name`.
constexpr bool in_folder(const char* path, const char* folder, const char* name) {
  while (*folder != '\0' && *folder == *path) ++folder, ++path;
  return *folder == '\0' && *path == '/' && same(path + 1, name);
}
constexpr bool programs_are_named() {
  if (std::size(HANDOVER_PROGRAMS) != std::size(HANDOVER_PROGRAM_NAMES)) return false;
  for (std::size_t i = 0; i < std::size(HANDOVER_PROGRAMS); ++i) {
    if (!in_folder(HANDOVER_PROGRAMS[i], SETUP_TREE, HANDOVER_PROGRAM_NAMES[i])) return false;
  }
  return true;
}
}  // namespace handover_text
static_assert(handover_text::programs_are_named(),
              "HANDOVER_PROGRAMS must be HANDOVER_PROGRAM_NAMES in SETUP_TREE, in the same order");

// A run over the package whose setup tree is `setup_tree` (the camera's, or a copy's elsewhere),
// decrypting with `key_material`: its plain files are taken now, before anything is decrypted.
DecryptRun start_run(KeyMaterial key_material, const std::string& setup_tree = SETUP_TREE,
                     Action action = Action::decrypt);

// Walks the setup tree at `path` with the run, if it lies on the RAM disk.
[[nodiscard]] int decrypt_dir(DecryptRun& run, const char* path);

// Decrypts the file at `path` with the run, if it lies on the RAM disk, leaving the trailer that this
// camera leaves (only the file at exactly FLASH_IMAGE has one, and only without the verification tool).
[[nodiscard]] int decrypt_file(DecryptRun& run, const char* path);
