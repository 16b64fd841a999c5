#include "tools/camfw/folder_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "base/formatted.h"
#include "decrypt/fd.h"
#include "decrypt/walk_tree.h"

namespace {

constexpr const char* UNREADABLE = "unreadable";

// The folder's own change time moves when it is renamed, which changes none of what it holds (each
// entry below it is noted): its inode, type and mode are what tell another folder.
std::string top_state(const struct stat& status) {
  return formatted("%llu:%llu:%o", static_cast<unsigned long long>(status.st_dev),
                   static_cast<unsigned long long>(status.st_ino), static_cast<unsigned>(status.st_mode));
}

// "DEV:INO:MODE:SIZE:MTIME:CTIME", the mode in octal, each time as seconds.nanoseconds. Written by hand
// rather than through printf, which cost a folder of 10,000 files more than looking at them.
std::string entry_state(const struct stat& status) {
  std::string text;
  text.reserve(96);
  char digits[24];
  auto number = [&](auto value, int base = 10) {
    text.append(digits, std::to_chars(digits, digits + sizeof digits, value, base).ptr);
  };
  auto time = [&](const struct timespec& when) {
    number(static_cast<long long>(when.tv_sec));
    text += '.';
    char* end = std::to_chars(digits, digits + sizeof digits, when.tv_nsec).ptr;
    text.append(static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, 9 - (end - digits))), '0');
    text.append(digits, end);
  };
  number(static_cast<unsigned long long>(status.st_dev));
  text += ':';
  number(static_cast<unsigned long long>(status.st_ino));
  text += ':';
  number(static_cast<unsigned>(status.st_mode), 8);
  text += ':';
  number(static_cast<long long>(status.st_size));
  text += ':';
  time(status.st_mtim);
  text += ':';
  time(status.st_ctim);
  return text;
}

// Notes what the folder open at `folder` holds, each entry looked at relative to it (links not
// followed, nothing on another file system); false when something could not be read. A folder that cannot be listed is
// noted as unreadable in its own place.
bool note_folder(int folder, dev_t device, const std::string& prefix, FolderState& state) {
  FolderListing listing = list_folder_names(Fd(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  bool whole = listing.error == 0;
  if (!whole) state[prefix.empty() ? "." : prefix.substr(0, prefix.size() - 1)] = UNREADABLE;
  for (const std::string& name : listing.names) {
    std::string relative = prefix + name;
    struct stat status;
    if (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      state[relative] = UNREADABLE;
      whole = false;
      continue;
    }
    if (status.st_dev != device) continue;  // another file system's: not the folder's to note
    state[relative] = entry_state(status);
    if (!S_ISDIR(status.st_mode)) continue;
    Fd below(openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!below) {
      state[relative] = UNREADABLE;
      whole = false;
      continue;
    }
    whole = note_folder(below.get(), device, relative + "/", state) && whole;
  }
  return whole;
}

}  // namespace

bool folder_state(const std::string& dir, FolderState& state) {
  state.clear();
  Fd top(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat status;
  if (!top || fstat(top.get(), &status) != 0) {
    state["."] = UNREADABLE;
    return false;
  }
  state["."] = top_state(status);
  return note_folder(top.get(), status.st_dev, "", state);
}

std::string first_difference(const FolderState& before, const FolderState& after) {
  auto one = before.begin(), other = after.begin();
  while (one != before.end() || other != after.end()) {
    if (one == before.end()) return other->first;
    if (other == after.end()) return one->first;
    if (one->first != other->first) return std::min(one->first, other->first);
    if (one->second != other->second) return one->first;
    ++one;
    ++other;
  }
  return "";
}
