/*
 * Injects faults into write and pread64 for one chosen file, matched by device and inode so that
 * any descriptor or name of it counts. short_writes_to arms state that the write wrapper checks on
 * every call. That wrapper first fails the set number of writes with EINTR, then caps each write
 * at the set length, and at zero writes nothing. before_read_from_start arms a one-shot callback
 * that the pread64 wrapper runs before the nth read at offset zero.
 */
#include "tests/support/io_faults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

extern "C" ssize_t __real_write(int fd, const void* data, size_t length);
extern "C" ssize_t __wrap_write(int fd, const void* data, size_t length);
extern "C" ssize_t __real_pread64(int fd, void* data, size_t length, off_t offset);
extern "C" ssize_t __wrap_pread64(int fd, void* data, size_t length, off_t offset);

namespace {

struct File {
  bool armed = false;
  dev_t device = 0;
  ino_t inode = 0;
};

// A file that was never found stays unarmed and matches no descriptor.
bool is(const File& file, int fd) {
  struct stat status;
  return file.armed && fstat(fd, &status) == 0 && status.st_dev == file.device && status.st_ino == file.inode;
}

File file_at(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return {};
  return {true, status.st_dev, status.st_ino};
}

struct ShortWrites {
  File file;
  std::size_t most = 0;
  int interruptions = 0;
} short_writes;

struct ChangeBeforeRead {
  File file;
  int reads_left = 0;
  std::function<void()> change;
  bool happened = false;
} change_before_read;

}  // namespace

extern "C" ssize_t __wrap_write(int fd, const void* data, size_t length) {
  if (!is(short_writes.file, fd)) return __real_write(fd, data, length);
  if (short_writes.interruptions > 0) {
    --short_writes.interruptions;
    errno = EINTR;
    return -1;
  }
  if (short_writes.most == 0) return 0;
  return __real_write(fd, data, length < short_writes.most ? length : short_writes.most);
}

extern "C" ssize_t __wrap_pread64(int fd, void* data, size_t length, off_t offset) {
  // The counter drops only on reads of this file from its start. The callback is taken out before
  // it runs, so it fires once, and any read it makes itself passes straight through.
  if (offset == 0 && change_before_read.change && is(change_before_read.file, fd) &&
      --change_before_read.reads_left == 0) {
    std::function<void()> change = std::exchange(change_before_read.change, nullptr);
    change();
    change_before_read.happened = true;
  }
  return __real_pread64(fd, data, length, offset);
}

namespace test {

void short_writes_to(const std::string& path, std::size_t most, int interruptions) {
  short_writes = {file_at(path), most, interruptions};
}

void writes_as_usual() { short_writes = {}; }

void before_read_from_start(const std::string& path, int nth, std::function<void()> change) {
  change_before_read = {file_at(path), nth, std::move(change), false};
}

bool change_before_read_happened() { return change_before_read.happened; }

}  // namespace test
