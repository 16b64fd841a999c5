#pragma once

#include <unistd.h>

#include <utility>

// Owns a file descriptor; closes it when it goes.
//
// The destructor and reset() close without a check: they close descriptors that were only read or
// looked through, where a failed close loses nothing (Linux releases the descriptor whatever close
// returns), or that an error already recorded gave up. A descriptor that a file was written through
// is closed with close(), and its owner treats a failure as one: a file system that writes late (NFS)
// reports a write that never reached the file there.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes the descriptor now: 0, or -1 with errno. Either way it is gone, never to be closed again.
  int close() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

 private:
  int fd_ = -1;
};
