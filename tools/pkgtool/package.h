#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "decrypt/decrypt_run.h"
#include "tools/pkgtool/arguments.h"
#include "tools/key_file.h"

// A package on the workstation: a folder holding setup/ and flash.bin, as the camera's RAM disk does.

inline constexpr const char* SETUP_NAME = "setup";
inline constexpr const char* FLASH_NAME = "flash.bin";
inline constexpr const char* HANDOVER_PROGRAMS[] = {"check", "patch"};

// Reads a key file and makes it the key material the decryption uses. False after a message on
// standard error.
bool load_package_key(const std::string& key_file, PackageKey& key);

// Whether `name` is one of the plain files at the top of the setup tree.
bool is_plain_file_name(const std::string& name);

// Handles the package in DIR as the camera's installer would (the setup tree, then the flash image,
// whose trailer depends on `sealcheck`), with `action`, calling `progress` after each chunk. The number
// of problems reported.
int install_like_the_camera(const std::string& dir, bool sealcheck, Action action,
                            const std::function<void(int)>& progress = {});

// A command's line: its options and how many arguments it takes.
struct CommandLine {
  const char* name;
  const char* usage;
  std::set<std::string> with_value;
  std::set<std::string> flags;
  size_t positional;
  bool needs_key;  // --key-file is required, and loaded
};

// The opening every command shares: parses its line, answers --help, loads the key file where it is
// required. -1 to go on; otherwise the exit status to end with.
int begin_command(const CommandLine& line, const std::vector<std::string>& args, Arguments& arguments,
                  PackageKey& key);

// Prints "pkgtool <command>: <message>" on standard error.
void complain(const char* command, const std::string& message);
