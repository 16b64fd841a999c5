#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/io.h"  // write_all, for the streams' writers

// The byte streams between simcam's two parts and camfw: lines of fields separated by single spaces,
// each field escaped so that it holds no space, newline or other control byte, and blocks of raw
// bytes of a length stated on the line before them. Pipes carry them; the files in them are spliced
// when they can be, not copied through user space.

// A field as written: every byte outside '!'..'~', the backslash and the double quote as \xHH; the
// empty string as "".
std::string field(const std::string& raw);
// The bytes a field stands for; false when it is not one that field() writes.
bool unfield(const std::string& text, std::string& raw);
// A line's fields.
std::vector<std::string> fields_of(const std::string& line);
// A field that is a decimal number no larger than `max`.
bool number_field(const std::string& text, std::uint64_t& value, std::uint64_t max = UINT64_MAX);

class StreamReader {
 public:
  explicit StreamReader(int fd) : fd_(fd), buffer_(BUFFER_SIZE) {}

  // The next line, without its newline. False at the end of the stream (error() is then empty), on a
  // failed read, or for a line longer than `max` bytes.
  bool line(std::string& text, std::size_t max = 64 * 1024);
  // Exactly `count` bytes.
  bool bytes(std::size_t count, std::string& into);
  // Exactly `count` bytes into the file `out` at `offset`.
  bool to_file(int out, off_t offset, std::uint64_t count);
  // Exactly `count` bytes, passed over.
  bool skip(std::uint64_t count);
  // Reads no more than `bytes` more of the stream (a stream of untrusted length); a call that needs more
  // fails.
  void limit(std::uint64_t bytes) { left_ = bytes; }
  std::uint64_t left() const { return left_; }
  // Why the last call failed: empty at a clean end of the stream.
  const std::string& error() const { return error_; }
  bool fail(const std::string& why) {
    error_ = why;
    return false;
  }

 private:
  static constexpr std::size_t BUFFER_SIZE = 256 * 1024;
  bool fill();
  std::size_t buffered() const { return end_ - start_; }

  int fd_;
  std::vector<char> buffer_;
  std::size_t start_ = 0, end_ = 0;
  std::uint64_t left_ = UINT64_MAX;
  std::string error_;
};

class StreamWriter {
 public:
  explicit StreamWriter(int fd) : fd_(fd) {}
  ~StreamWriter() { flush(); }
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // A line of fields (already escaped), joined by spaces.
  void line(const std::vector<std::string>& fields);
  void bytes(const char* data, std::size_t count);
  // `count` bytes of the file `in` from `offset`.
  bool from_file(int in, off_t offset, std::uint64_t count);
  // `count` bytes written at once, after what is pending (a large block, not copied into the buffer).
  bool bytes_now(const char* data, std::size_t count);
  bool flush();
  // The errno of the first failed write; 0 while none failed.
  int error() const { return error_; }

 private:
  static constexpr std::size_t FLUSH_AT = 64 * 1024;
  int fd_;
  std::string pending_;
  int error_ = 0;
};

// Makes a pipe's buffer as large as this user may (fewer wake-ups for large files).
void widen_pipe(int fd);
