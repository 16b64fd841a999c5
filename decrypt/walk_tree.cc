#include "decrypt/walk_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decrypt/decrypt_file.h"
#include "decrypt/format.h"

namespace {

struct DirClose {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirClose>;

}  // namespace

FolderListing list_folder_names(Fd dir) {
  FolderListing listing;
  DirStream stream(fdopendir(dir.get()));
  if (!stream) return {{}, errno};
  dir.release();
  for (;;) {
    errno = 0;  // readdir tells its end from its failure by errno alone
    const dirent* entry = readdir(stream.get());
    if (entry == nullptr) {
      listing.error = errno;
      return listing;
    }
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) listing.names.emplace_back(entry->d_name);
  }
}

namespace {

// The tree being walked: where it really is, and the camera's length for its root path.
struct Tree {
  Boundary boundary;
  std::size_t camera_root_length;

  // The length of the path the camera would join for what lies at `real_path` in the tree. Judged on
  // the real path, so that the name by which an entry is reached first does not decide.
  std::size_t camera_length(const std::string& real_path) const {
    return camera_root_length + real_path.size() - boundary.real_path.size();
  }
};

// The folder whose entries are being handled. Each entry is opened relative to the folder's handle
// (O_PATH), so that an entry costs the same however many links and steps led to the folder. The
// handle is kept while the folder's files are handled (one descriptor more than a file's own), and
// given up before the walk goes down into a folder below it, so that a deep tree holds none per
// level; it is taken again for the next entry by the folder's real path, which holds no link, as the
// very same folder.
struct Folder {
  std::string real_path;
  dev_t device = 0;
  ino_t inode = 0;
  Fd handle;

  // False, with errno set, when the folder cannot be taken again: ESTALE when its real path now leads
  // to another folder.
  bool take_again() {
    if (handle) return true;
    Fd again(open(real_path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status;
    if (!again || fstat(again.get(), &status) != 0) return false;
    if (status.st_dev != device || status.st_ino != inode) return errno = ESTALE, false;
    handle = std::move(again);
    return true;
  }
};

bool walk_level(DecryptRun& run, const Tree& tree, const std::string& path, Folder folder, Fd dir);

// The entry `name` of `folder`, opened for looking only, links followed, with its status and where it
// really lies; false when it cannot be examined. A joined path longer than a path may be is not
// opened, as when entries were opened by their joined paths: links cannot make the walk endlessly
// deep. An entry that is no link lies at the folder's real path and its name: the kernel's account of
// its handle would say the same, and reading it (and checking it by a second lookup) is two of the
// few system calls a small file costs. A link's end is read from the handle, as the kernel resolved it.
bool open_entry(const Folder& folder, const std::string& joined, const std::string& name, Fd& handle,
                struct stat& status, std::string& real) {
  if (joined.size() >= PATH_MAX) return false;
  handle = Fd(openat(folder.handle.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!handle || fstat(handle.get(), &status) != 0) return false;
  if (!S_ISLNK(status.st_mode)) {
    real = folder.real_path == "/" ? "/" + name : folder.real_path + "/" + name;
    // Longer than the kernel reports a path, it could not be told (descriptor_path).
    if (real.size() >= PATH_MAX) real.clear();
    return true;
  }
  handle = Fd(openat(folder.handle.get(), name.c_str(), O_PATH | O_CLOEXEC));
  if (!handle || fstat(handle.get(), &status) != 0) return false;
  real = descriptor_path(handle.get(), status);
  return true;
}

void walk_entry(DecryptRun& run, const Tree& tree, Folder& folder, const std::string& path, const std::string& name) {
  std::string joined = path + "/" + name, real;
  Fd handle;
  struct stat status;
  if (!open_entry(folder, joined, name, handle, status, real)) {
    run.record(Finding::unable_to_stat, joined);
    return;
  }
  if (std::find(run.plain_paths.begin(), run.plain_paths.end(), joined) != run.plain_paths.end()) {
    if (!S_ISREG(status.st_mode)) run.record(Finding::not_regular, joined);
    return;
  }
  if (!lies_within(tree.boundary, real, status)) {
    run.record(Finding::outside_package, joined);
    return;
  }
  if (tree.camera_length(real) > PATH_BUFFER_SIZE - 1) {
    run.record(Finding::path_too_long, joined);
    return;
  }
  if (!S_ISDIR(status.st_mode)) {
    decrypt_opened(run, joined.c_str(), handle, status, 0);  // only the flash image has a trailer
    return;
  }
  if (!run.walked.add(status)) return;  // reached before, by this name or another
  folder.handle.reset();
  Fd dir(openat(handle.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  handle.reset();
  if (!dir) {
    run.record(Finding::folder_unreadable, joined, errno);
    return;
  }
  walk_level(run, tree, joined, Folder{real, status.st_dev, status.st_ino, Fd()}, std::move(dir));
}

// Walks the entries of the folder open at `dir`. False when the folder was not walked to its end: its
// listing failed (the names listed before the failure are walked) or the folder was lost on the way.
bool walk_level(DecryptRun& run, const Tree& tree, const std::string& path, Folder folder, Fd dir) {
  folder.handle = Fd(openat(dir.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  FolderListing listing = list_folder_names(std::move(dir));
  if (listing.error != 0) run.record(Finding::listing_failed, path, listing.error);
  for (const std::string& name : listing.names) {
    if (!folder.take_again()) {
      run.record(Finding::folder_unreadable, path, errno);
      return false;
    }
    walk_entry(run, tree, folder, path, name);
  }
  return listing.error == 0;
}

}  // namespace

int walk_tree(DecryptRun& run, const Boundary& package, const char* root, std::size_t camera_root_length) {
  Fd dir(open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat status;
  if (!dir || fstat(dir.get(), &status) != 0) return run.record(Finding::folder_unreadable, root, errno);
  // The tree is a folder of the package, never the package's top: there it would take the package's
  // other files (the flash image) for its own.
  std::string real = descriptor_path(dir.get(), status);
  if (!lies_within(package, real, status) || real == package.real_path) {
    return run.record(Finding::outside_package, root);
  }
  run.walked.add(status);
  Tree tree{boundary_of(dir.get()), camera_root_length != 0 ? camera_root_length : strlen(root)};
  return walk_level(run, tree, root, Folder{real, status.st_dev, status.st_ino, Fd()}, std::move(dir)) ? 0 : -1;
}
