#include "decrypt/boundary.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <string>

namespace {

std::string proc_fd_path(int handle) { return "/proc/self/fd/" + std::to_string(handle); }

}  // namespace

std::string descriptor_path(int handle) {
  struct stat status;
  if (fstat(handle, &status) != 0) return {};
  return descriptor_path(handle, status);
}

std::string descriptor_path(int handle, const struct stat& status) {
  char target[PATH_MAX];
  ssize_t length = readlink(proc_fd_path(handle).c_str(), target, sizeof target);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof target || target[0] != '/') return {};
  std::string path(target, static_cast<size_t>(length));
  // The text is only the kernel's account of the file: a file that has lost that name shows it with
  // " (deleted)" after it, which a real name can also end in. The path counts only where it still
  // leads to the very file.
  struct stat by_path;
  if (stat(path.c_str(), &by_path) != 0 || by_path.st_dev != status.st_dev || by_path.st_ino != status.st_ino) {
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

bool lies_within(const Boundary& boundary, const std::string& real, const struct stat& status) {
  if (boundary.real_path.empty() || real.empty() || status.st_dev != boundary.device) return false;
  if (real == boundary.real_path) return true;
  std::string prefix = boundary.real_path == "/" ? boundary.real_path : boundary.real_path + "/";
  return real.compare(0, prefix.size(), prefix) == 0;
}

bool path_lies_within(const Boundary& boundary, const char* path) {
  Fd handle = open_handle(path);
  struct stat status;
  return handle && fstat(handle.get(), &status) == 0 && lies_within(boundary, descriptor_path(handle.get()), status);
}

Fd open_handle(const char* path) { return Fd(open(path, O_PATH | O_CLOEXEC)); }

Fd reopen(int handle, int flags) { return Fd(open(proc_fd_path(handle).c_str(), flags | O_CLOEXEC)); }
