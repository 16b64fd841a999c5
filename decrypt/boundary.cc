#include "decrypt/boundary.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <string>

namespace {

std::string proc_fd_path(int handle) { return "/proc/self/fd/" + std::to_string(handle); }

}  // namespace

std::string descriptor_path(int handle) {
  char target[PATH_MAX];
  ssize_t length = readlink(proc_fd_path(handle).c_str(), target, sizeof target);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof target || target[0] != '/') return {};
  std::string path(target, static_cast<size_t>(length));
  // The kernel marks a file that has no path any more; a file name that happens to end so is
  // refused too, which only fails closed.
  static const std::string DELETED = " (deleted)";
  if (path.size() >= DELETED.size() && path.compare(path.size() - DELETED.size(), DELETED.size(), DELETED) == 0) {
    return {};
  }
  return path;
}

Boundary boundary_of(int handle) {
  struct stat status;
  if (handle < 0 || fstat(handle, &status) != 0 || !S_ISDIR(status.st_mode)) return {};
  return {descriptor_path(handle), status.st_dev};
}

Boundary boundary_of(const char* path) {
  Fd handle = open_handle(path);
  return boundary_of(handle.get());
}

bool lies_within(const Boundary& boundary, int handle, const struct stat& status) {
  if (boundary.real_path.empty() || status.st_dev != boundary.device) return false;
  std::string real = descriptor_path(handle);
  if (real.empty()) return false;
  if (real == boundary.real_path) return true;
  std::string prefix = boundary.real_path == "/" ? boundary.real_path : boundary.real_path + "/";
  return real.compare(0, prefix.size(), prefix) == 0;
}

Fd open_handle(const char* path) { return Fd(open(path, O_PATH | O_CLOEXEC)); }

Fd reopen(int handle, int flags) { return Fd(open(proc_fd_path(handle).c_str(), flags | O_CLOEXEC)); }
