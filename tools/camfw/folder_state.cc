#include "tools/camfw/folder_state.h"

#include <ftw.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "base/formatted.h"

namespace {

// nftw takes no context: the walk in progress, one at a time.
thread_local FolderState* walking = nullptr;
thread_local std::size_t prefix_length = 0;

int note_entry(const char* path, const struct stat* status, int type, struct FTW*) {
  std::string relative = path + std::min(prefix_length, std::char_traits<char>::length(path));
  if (!relative.empty() && relative[0] == '/') relative.erase(0, 1);
  if (relative.empty()) relative = ".";
  if (type == FTW_NS || type == FTW_DNR) {
    (*walking)[relative] = "unreadable";
    return 0;
  }
  // The folder's own change time moves when it is renamed, which changes none of what it holds (each
  // entry below it is noted): its inode, type and mode are what tell another folder.
  if (relative == ".") {
    (*walking)[relative] =
        formatted("%llu:%llu:%o", static_cast<unsigned long long>(status->st_dev),
                  static_cast<unsigned long long>(status->st_ino), static_cast<unsigned>(status->st_mode));
    return 0;
  }
  (*walking)[relative] =
      formatted("%llu:%llu:%o:%lld:%lld.%09ld:%lld.%09ld", static_cast<unsigned long long>(status->st_dev),
                static_cast<unsigned long long>(status->st_ino), static_cast<unsigned>(status->st_mode),
                static_cast<long long>(status->st_size), static_cast<long long>(status->st_mtim.tv_sec),
                status->st_mtim.tv_nsec, static_cast<long long>(status->st_ctim.tv_sec), status->st_ctim.tv_nsec);
  return 0;
}

}  // namespace

bool folder_state(const std::string& dir, FolderState& state) {
  state.clear();
  walking = &state;
  prefix_length = dir.size();
  int result = nftw(dir.c_str(), note_entry, 64, FTW_PHYS | FTW_MOUNT);
  walking = nullptr;
  if (result != 0) return false;
  for (const auto& [path, what] : state) {
    if (what == "unreadable") return false;
  }
  return true;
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
