#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// An initramfs as the Linux kernel unpacks it: a cpio archive in the "newc" form (a header of
// thirteen 8-digit hexadecimal fields after the magic 070701, the name with its NUL, the content, each
// padded to 4 bytes), ending in the entry TRAILER!!!. Entries are written as they are added, into a
// descriptor; each folder must come before what it holds.

class CpioWriter {
 public:
  explicit CpioWriter(int fd) : fd_(fd) {}

  void folder(const std::string& path, mode_t mode);
  void file(const std::string& path, mode_t mode, const std::string& content);
  // A file's content read from the descriptor `from` (its whole length).
  void file_from(const std::string& path, mode_t mode, int from);
  void character_device(const std::string& path, mode_t mode, unsigned major, unsigned minor);
  // The trailer. False, with errno set, when any write failed.
  bool finish();

 private:
  void header(const std::string& path, mode_t mode, std::uint64_t size, unsigned rdev_major = 0,
              unsigned rdev_minor = 0);
  void put(const char* data, std::size_t size);
  void pad();

  int fd_;
  std::uint64_t written_ = 0;
  std::uint32_t next_inode_ = 1;
  bool failed_ = false;
  int error_ = 0;
};
