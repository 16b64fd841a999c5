#pragma once

#include <cstddef>

// The unpacked package on the camera's RAM disk, and the sizes of its file format.

inline constexpr const char* RAMDISK = "/mnt/ramdisk";
inline constexpr const char* SETUP_TREE = "/mnt/ramdisk/setup";
inline constexpr const char* FLASH_IMAGE = "/mnt/ramdisk/flash.bin";
// The camera's package-verification tool. Where it is missing, the flash image carries a trailer.
inline constexpr const char* SEALCHECK = "/usr/bin/sealcheck";

// The plain files at the top of the setup tree; nothing else in the tree is plain.
inline constexpr const char* EXCLUDED_PATHS[] = {
    "/mnt/ramdisk/setup/install",
    "/mnt/ramdisk/setup/release-list",
    "/mnt/ramdisk/setup/sign.sf",
    "/mnt/ramdisk/setup/manifest.mf",
};
inline constexpr const char* EXCLUDED_NAMES[] = {"install", "release-list", "sign.sf", "manifest.mf"};

inline constexpr int CIPHER_BLOCK_SIZE = 16;
inline constexpr int DECRYPT_CHUNK_SIZE = 1024 * 1024;
inline constexpr int FLASH_TRAILER_SIZE = 8;
inline constexpr std::size_t PATH_BUFFER_SIZE = 1024;
// Lengths are 32-bit signed throughout the format; a file of this size or more is refused.
inline constexpr long long MAX_FILE_SIZE = 0x80000000LL;
