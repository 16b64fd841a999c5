#pragma once

#include <string>

#include "decrypt/decrypt_file.h"
#include "decrypt/decrypt_run.h"

// The unpacked package on the camera's RAM disk: the one place that knows its layout, which files of
// it are plain and which carries a trailer.

inline constexpr const char* RAMDISK = "/mnt/ramdisk";
inline constexpr const char* SETUP_TREE = "/mnt/ramdisk/setup";
inline constexpr const char* FLASH_IMAGE = "/mnt/ramdisk/flash.bin";
// The camera's package-verification tool. Where it is missing, the flash image carries a trailer.
inline constexpr const char* SEALCHECK = "/usr/bin/sealcheck";

// The plain files at the top of the setup tree; nothing else in the package is plain.
inline constexpr const char* PLAIN_FILE_NAMES[] = {"install", "release-list", "sign.sf", "manifest.mf"};

// A run over the package whose setup tree is `setup_tree` (the camera's, or a copy's elsewhere): its
// plain files are taken now, before anything is decrypted.
DecryptRun start_run(const std::string& setup_tree = SETUP_TREE, Action action = Action::decrypt);

// The flash image's trailer on this camera: only the file at exactly FLASH_IMAGE has one, and only
// where the verification tool is missing.
Trailer camera_trailer(const char* path);

// Walks the setup tree at `path` with the run, if it lies on the RAM disk.
int decrypt_dir(DecryptRun& run, const char* path);

// Decrypts the file at `path` with the run and the camera's trailer rule, if it lies on the RAM disk.
int decrypt_file(DecryptRun& run, const char* path);
