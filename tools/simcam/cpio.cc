/*
 * Writes a newc cpio archive straight into a descriptor. Each public call emits one entry through
 * header, which writes the magic, thirteen fields and the NUL-ended name, then pads. Any content
 * follows and is padded again. put counts every byte written, so pad aligns from the archive's
 * start. The first failed write sets failed_ and keeps its errno, after which every later put does
 * nothing. finish adds the trailer and reports that saved error.
 */
#include "tools/simcam/cpio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/io.h"

namespace {

constexpr const char* MAGIC = "070701";
constexpr const char* TRAILER = "TRAILER!!!";
// The header's fields after the magic, each 8 hexadecimal digits.
constexpr std::size_t FIELDS = 13;
// A file's content is copied through this much at a time.
constexpr std::size_t BLOCK = 256 * 1024;

}  // namespace

void CpioWriter::put(const char* data, std::size_t size) {
  if (failed_ || size == 0) return;
  if (!write_all(fd_, data, size)) {
    failed_ = true;
    error_ = errno;
    return;
  }
  written_ += size;
}

void CpioWriter::pad() {
  static const char zeros[4] = {};
  // Pads up to the next multiple of 4: after 110 bytes it writes (4 - 2) % 4 = 2 zeros, and when
  // already aligned the outer % 4 turns 4 into 0.
  put(zeros, static_cast<std::size_t>((4 - written_ % 4) % 4));
}

void CpioWriter::header(const std::string& path, mode_t mode, std::uint64_t size, unsigned rdev_major,
                        unsigned rdev_minor) {
  // The filesize field holds only 32 bits, so a larger file fails the archive with EFBIG and no
  // header is written.
  if (size > UINT32_MAX) {
    failed_ = true;
    error_ = EFBIG;
    return;
  }
  // ino, mode, uid, gid, nlink, mtime, filesize, devmajor, devminor, rdevmajor, rdevminor, namesize, check.
  const std::uint32_t values[FIELDS] = {next_inode_++,
                                        static_cast<std::uint32_t>(mode),
                                        0,
                                        0,
                                        S_ISDIR(mode) ? 2u : 1u,
                                        0,
                                        static_cast<std::uint32_t>(size),
                                        0,
                                        0,
                                        rdev_major,
                                        rdev_minor,
                                        static_cast<std::uint32_t>(path.size() + 1),
                                        0};
  // 6 magic characters, 13 fields of 8 digits and the NUL snprintf adds: 111 bytes.
  char text[6 + FIELDS * 8 + 1];
  int at = snprintf(text, sizeof text, "%s", MAGIC);
  for (std::uint32_t value : values)
    at += snprintf(text + at, sizeof text - static_cast<std::size_t>(at), "%08X", value);
  put(text, static_cast<std::size_t>(at));
  // namesize counts the NUL, so the name goes out with it, and one pad aligns header and name
  // together.
  put(path.c_str(), path.size() + 1);
  pad();
}

void CpioWriter::folder(const std::string& path, mode_t mode) { header(path, S_IFDIR | (mode & 07777), 0); }

void CpioWriter::file(const std::string& path, mode_t mode, const std::string& content) {
  header(path, S_IFREG | (mode & 07777), content.size());
  put(content.data(), content.size());
  pad();
}

void CpioWriter::file_from(const std::string& path, mode_t mode, int from) {
  struct stat status;
  if (fstat(from, &status) != 0) {
    failed_ = true;
    error_ = errno;
    return;
  }
  auto size = static_cast<std::uint64_t>(status.st_size);
  header(path, S_IFREG | (mode & 07777), size);
  std::string block(BLOCK, '\0');
  // Stops as soon as a put fails, since every later put would be dropped anyway.
  for (std::uint64_t at = 0; at < size && !failed_;) {
    ssize_t got = read_full(from, block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK, size - at)),
                            static_cast<off_t>(at));
    if (got <= 0) {
      failed_ = true;
      error_ = got < 0 ? errno : EIO;  // a file that shrank would leave the archive short
      return;
    }
    put(block.data(), static_cast<std::size_t>(got));
    at += static_cast<std::uint64_t>(got);
  }
  pad();
}

void CpioWriter::character_device(const std::string& path, mode_t mode, unsigned major, unsigned minor) {
  header(path, S_IFCHR | (mode & 07777), 0, major, minor);
}

bool CpioWriter::finish() {
  header(TRAILER, 0, 0);
  // errno is restored from the first failure, as later calls may have changed it since.
  if (failed_) errno = error_;
  return !failed_;
}
