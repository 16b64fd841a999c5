/*
 * Lists a package folder through list_package and turns each entry into a PackageEntry, telling
 * each regular file by its role as encrypted, plain or flash image. Folders are left out, links
 * keep their target, and anything else becomes a special entry. name_of and files_to_decrypt read
 * the resulting list.
 */
#include "tools/camfw/survey.h"

#include <sys/stat.h>

#include <algorithm>

#include "camera/camera_model.h"
#include "camera/signed_package.h"

namespace {

// Any role other than plain or flash image falls through to encrypted.
PackageEntry::Kind kind_of(FileRole role) {
  switch (role) {
    case FileRole::plain:
      return PackageEntry::Kind::plain;
    case FileRole::flash_image:
      return PackageEntry::Kind::flash_image;
    case FileRole::encrypted:
      break;
  }
  return PackageEntry::Kind::encrypted;
}

}  // namespace

// The package listing (links not followed, in the order of the paths), each file told as the
// installer treats it.
std::vector<PackageEntry> survey_package(const std::string& dir) {
  std::vector<ListedEntry> listed;
  std::string unreadable;
  // The unreadable part is not reported here; the entries that could be read are still returned.
  list_package(dir, listed, unreadable);  // what can be read is shown
  std::vector<PackageEntry> entries;
  for (const ListedEntry& entry : listed) {
    if (entry.path == SETUP_NAME && entry.kind == ListedEntry::Kind::folder) continue;
    switch (entry.kind) {
      case ListedEntry::Kind::folder:
        break;
      case ListedEntry::Kind::link:
        // Links are not followed, so their size is 0 and only their target is recorded.
        entries.push_back({entry.path, PackageEntry::Kind::link, 0, entry.target});
        break;
      case ListedEntry::Kind::file:
        entries.push_back({entry.path, kind_of(role_of(entry.path)), entry.size, ""});
        break;
      case ListedEntry::Kind::other:
        entries.push_back({entry.path, PackageEntry::Kind::special, 0, ""});
        break;
    }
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
  return "";
}

int files_to_decrypt(const std::vector<PackageEntry>& entries) {
  // Only encrypted and flash image entries count; plain files, links and special entries do not.
  return static_cast<int>(std::count_if(entries.begin(), entries.end(), [](const PackageEntry& entry) {
    return entry.kind == PackageEntry::Kind::encrypted || entry.kind == PackageEntry::Kind::flash_image;
  }));
}

std::string without_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}
