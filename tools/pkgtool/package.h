#pragma once

#include <string>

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

// Prints "pkgtool <command>: <message>" on standard error.
void complain(const char* command, const std::string& message);
