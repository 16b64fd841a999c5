#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What a package folder holds, entry by entry below it, links not followed (so each is met once):
// the files the installer decrypts, the plain ones it leaves alone, and what it cannot take.
struct PackageEntry {
  enum class Kind { encrypted, plain, flash_image, link, special };
  std::string path;  // in the package: "setup/lib/a", "flash.bin"
  Kind kind;
  std::uint64_t size;
  std::string link_target;  // for a link
};

std::vector<PackageEntry> survey_package(const std::string& dir);

const char* name_of(PackageEntry::Kind kind);

// The files a sealed package's installer decrypts: the setup tree's encrypted files and the flash image.
int files_to_decrypt(const std::vector<PackageEntry>& entries);

// The path without trailing slashes ("/" stays), so that joined paths have no double slash.
std::string without_trailing_slash(std::string path);
