#include "tools/camfw/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::string remove_made(const std::vector<std::string>& paths) {
  std::string left;
  for (const std::string& path : paths) {
    if (unlink(path.c_str()) == 0 || errno == ENOENT) continue;
    left += (left.empty() ? "" : "; ") + path + " is left behind (it cannot be removed: " + strerror(errno) + ")";
  }
  return left;
}

bool close_checked(Fd& fd) {
  // Linux closes the descriptor even when close is interrupted: only a real error is one.
  return close(fd.release()) == 0 || errno == EINTR;
}

bool write_new_file(const std::string& path, const std::string& content, mode_t mode) {
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return false;
  // The mode given to open is narrowed by the umask.
  bool written = fchmod(fd.get(), mode) == 0 && write_all(fd.get(), content.data(), content.size()) &&
                 fsync(fd.get()) == 0 && close_checked(fd);
  if (!written) {
    int error = errno;
    unlink(path.c_str());
    errno = error;
  }
  return written;
}
