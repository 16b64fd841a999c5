#pragma once

#include <string>

#include "decrypt/decrypt_file.h"
#include "tools/key_file.h"

// A package on the workstation: a folder holding setup/ and flash.bin, as the camera's RAM disk does.

inline constexpr const char* SETUP_NAME = "setup";
inline constexpr const char* FLASH_NAME = "flash.bin";
inline constexpr const char* HANDOVER_PROGRAMS[] = {"check", "patch"};

// The camera's paths for the joined paths the installer builds (its limit applies to those).
inline constexpr const char* CAMERA_SETUP_TREE = "/mnt/ramdisk/setup";

// Reads a key file and makes it the key material the decryption uses. False after a message on
// standard error.
bool load_package_key(const std::string& key_file, PackageKey& key);

// Whether `name` is one of the plain files at the top of the setup tree.
bool is_plain_file_name(const std::string& name);

// Handles the package in DIR as the camera's installer would (the setup tree, then the flash image,
// whose trailer depends on `sealcheck`), with `action`. The number of problems reported.
int install_like_the_camera(const std::string& dir, bool sealcheck, Action action);

// Prints "pkgtool <command>: <message>" on standard error.
void complain(const char* command, const std::string& message);
