/*
 * Makes the next close of a descriptor written to one chosen file fail after really closing it.
 * The file is matched by device and inode, kept in one shared record that the close wrapper
 * disarms on its first match, so later closes pass through.
 */
#include "tests/support/failing_close.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

extern "C" int __real_close(int fd);
extern "C" int __wrap_close(int fd);

namespace {

struct Armed {
  bool armed = false;
  bool happened = false;
  dev_t device = 0;
  ino_t inode = 0;
  int error = 0;
} armed;

bool written_to_armed_file(int fd) {
  int flags = fcntl(fd, F_GETFL);
  struct stat status;
  return flags >= 0 && (flags & O_PATH) == 0 && (flags & O_ACCMODE) != O_RDONLY && fstat(fd, &status) == 0 &&
         status.st_dev == armed.device && status.st_ino == armed.inode;
}

}  // namespace

extern "C" int __wrap_close(int fd) {
  if (!armed.armed || !written_to_armed_file(fd)) return __real_close(fd);
  armed.armed = false;
  armed.happened = true;
  __real_close(fd);
  errno = armed.error;
  return -1;
}

namespace test {

void fail_next_close_of_written(const std::string& path, int error) {
  struct stat status;
  // Clears any earlier arming first, so a path that cannot be stat'ed leaves nothing armed.
  armed = {};
  if (stat(path.c_str(), &status) != 0) return;
  armed = {true, false, status.st_dev, status.st_ino, error};
}

bool failed_close_happened() { return armed.happened; }

}  // namespace test
