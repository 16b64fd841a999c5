#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

// Reading and writing through a descriptor: every call goes on after a signal interrupts it and after
// a short transfer, so that a caller sees only a file's end or a real failure.

// Reads up to `length` bytes into `data`: fewer only at the end of the file. The number read, or -1
// with errno set. With `offset`, reads there (pread) and leaves the descriptor's position alone.
[[nodiscard]] inline ssize_t read_full(int fd, void* data, std::size_t length, off_t offset = -1) {
  auto* next = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < length) {
    ssize_t got = offset < 0 ? read(fd, next + done, length - done)
                             : pread(fd, next + done, length - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// Appends the file, from the descriptor's position to its end, to `text`, read straight into it (no
// buffer of its own keeps a copy of what a key file holds). False with errno set on a failure, or
// EFBIG once more than `limit` bytes were read (what was read stays in `text`).
[[nodiscard]] inline bool read_to_end(int fd, std::string& text, std::size_t limit) {
  constexpr std::size_t STEP = 65536;
  const std::size_t start = text.size();
  for (;;) {
    std::size_t taken = text.size() - start;
    text.resize(text.size() + STEP);
    ssize_t got = read_full(fd, &text[start + taken], STEP);
    text.resize(start + taken + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got < 0) return false;
    if (text.size() - start > limit) return errno = EFBIG, false;
    if (static_cast<std::size_t>(got) < STEP) return true;  // the end of the file
  }
}

// Writes all `length` bytes of `data`. False with errno set; a write that writes nothing counts as a
// full file system (ENOSPC), never as a stale errno.
[[nodiscard]] inline bool write_all(int fd, const void* data, std::size_t length) {
  const char* next = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t written = write(fd, next, length);
    if (written < 0 && errno == EINTR) continue;
    if (written == 0) errno = ENOSPC;
    if (written <= 0) return false;
    next += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}
