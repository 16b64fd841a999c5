#pragma once

#include <string>

#include "decrypt/decrypt_file.h"
#include "decrypt/decrypt_run.h"

// The unpacked package on the camera's RAM disk: the one place that knows its layout, which files of
// it are plain, which carries a trailer and which programs the hand-over runs.

inline constexpr const char* RAMDISK = "/mnt/ramdisk";
inline constexpr const char* SETUP_TREE = "/mnt/ramdisk/setup";
inline constexpr const char* FLASH_IMAGE = "/mnt/ramdisk/flash.bin";
// The same two, by their names in the package folder.
inline constexpr const char* SETUP_NAME = "setup";
inline constexpr const char* FLASH_NAME = "flash.bin";
// The camera's package-verification tool. Where it is missing, the flash image carries a trailer.
inline constexpr const char* SEALCHECK = "/usr/bin/sealcheck";

// The plain files at the top of the setup tree; nothing else in the package is plain.
inline constexpr const char* PLAIN_FILE_NAMES[] = {"install", "release-list", "sign.sf", "manifest.mf"};

// The package's own programs that the hand-over runs as root, in the setup tree: by their paths on the
// camera, and by their names in the tree.
inline constexpr const char* HANDOVER_PROGRAMS[] = {"/mnt/ramdisk/setup/check", "/mnt/ramdisk/setup/patch"};
inline constexpr const char* HANDOVER_PROGRAM_NAMES[] = {"check", "patch"};

// Whether `name`, at the top of the setup tree, is one of its plain files.
bool is_plain_file_name(const std::string& name);

// A run over the package whose setup tree is `setup_tree` (the camera's, or a copy's elsewhere),
// decrypting with `key_material`: its plain files are taken now, before anything is decrypted.
DecryptRun start_run(KeyMaterial key_material, const std::string& setup_tree = SETUP_TREE,
                     Action action = Action::decrypt);

// The flash image's trailer on this camera: only the file at exactly FLASH_IMAGE has one, and only
// where the verification tool is missing.
Trailer camera_trailer(const char* path);

// Walks the setup tree at `path` with the run, if it lies on the RAM disk.
int decrypt_dir(DecryptRun& run, const char* path);

// Decrypts the file at `path` with the run and the camera's trailer rule, if it lies on the RAM disk.
int decrypt_file(DecryptRun& run, const char* path);
