/*
 * Lists what a package folder holds as the installer would meet it: every file, link and special
 * file below setup/, depth first in sorted order, then flash.bin, each with a kind and, for files,
 * a size. Nothing is refused; folders appear only through their contents, and entries that cannot
 * be listed or stat'ed are left out without a word. files_to_decrypt counts the encrypted files
 * and the flash image, the figure common_cause weighs failures against.
 */
#include "camera/package.h"
#include "tools/pkgtool/survey.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "tools/pkgtool/camera_view.h"

namespace fs = std::filesystem;

namespace {

void survey_folder(const std::string& dir, const std::string& relative, std::vector<PackageEntry>& entries) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& child : fs::directory_iterator(dir + "/" + relative, error)) {
    names.push_back(child.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // Paths start with "setup", so only setup/'s own children are at the top, and every path is
  // relative to `dir`.
  bool top = relative == SETUP_NAME;
  for (const std::string& name : names) {
    std::string path = relative + "/" + name;
    struct stat status;
    // An entry that cannot be stat'ed is dropped from the list.
    if (lstat((dir + "/" + path).c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      survey_folder(dir, path, entries);
    } else if (S_ISLNK(status.st_mode)) {
      // The link's target is recorded as written, without following it.
      entries.push_back({path, PackageEntry::Kind::link, 0, fs::read_symlink(dir + "/" + path, error).string()});
    } else if (S_ISREG(status.st_mode)) {
      auto kind = top && is_plain_file_name(name) ? PackageEntry::Kind::plain : PackageEntry::Kind::encrypted;
      entries.push_back({path, kind, static_cast<std::uint64_t>(status.st_size), ""});
    } else {
      entries.push_back({path, PackageEntry::Kind::special, 0, ""});
    }
  }
}

}  // namespace

std::vector<PackageEntry> survey_package(const std::string& dir) {
  std::vector<PackageEntry> entries;
  survey_folder(dir, SETUP_NAME, entries);
  struct stat status;
  std::string flash = dir + "/" + FLASH_NAME;
  // No flash.bin gives no entry; since lstat is used, a link named flash.bin is listed as a
  // special file.
  if (lstat(flash.c_str(), &status) == 0) {
    entries.push_back({FLASH_NAME,
                       S_ISREG(status.st_mode) ? PackageEntry::Kind::flash_image : PackageEntry::Kind::special,
                       static_cast<std::uint64_t>(status.st_size), ""});
  }
  return entries;
}

const char* name_of(PackageEntry::Kind kind) {
  switch (kind) {
    case PackageEntry::Kind::encrypted:
      return "encrypted";
    case PackageEntry::Kind::plain:
      return "plain";
    case PackageEntry::Kind::flash_image:
      return "flash image";
    case PackageEntry::Kind::link:
      return "link";
    case PackageEntry::Kind::special:
      return "special file";
  }
  // Only reached for a value outside the listed kinds.
  return "";
}

int files_to_decrypt(const std::vector<PackageEntry>& entries) {
  return static_cast<int>(std::count_if(entries.begin(), entries.end(), [](const PackageEntry& entry) {
    return entry.kind == PackageEntry::Kind::encrypted || entry.kind == PackageEntry::Kind::flash_image;
  }));
}

// Trailing slashes are stripped, so "out//" becomes "out", but a lone "/" is kept.
std::string without_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}
