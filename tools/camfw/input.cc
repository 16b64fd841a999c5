#include "tools/camfw/input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/io.h"
#include "decrypt/fd.h"

namespace {

// Standard input as the run read it; read at the first need.
struct StreamText {
  bool read = false;
  bool ok = false;
  std::string error;
  std::string text;
};

// Reads `fd` to its end into `text`; "" or the reason it could not.
std::string read_whole(int fd, std::string& text) {
  if (read_to_end(fd, text, MAX_INPUT_SIZE)) return "";
  return errno == EFBIG ? "more than 64 MiB, larger than anything camfw reads" : strerror(errno);
}

const StreamText& standard_input() {
  static StreamText stream;
  if (stream.read) return stream;
  stream.read = true;
  stream.error = read_whole(STDIN_FILENO, stream.text);
  stream.ok = stream.error.empty();
  return stream;
}

// What a file that is not a regular one is, for the message that refuses it.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

}  // namespace

bool is_stream(const std::string& path) { return path == STREAM; }

std::string shown_name(const std::string& path) { return is_stream(path) ? "standard input" : path; }

bool read_input(const std::string& path, std::string& text, std::string& error, unsigned* file_mode) {
  if (is_stream(path)) {
    const StreamText& stream = standard_input();
    if (!stream.ok) return error = "standard input: " + stream.error, false;
    text = stream.text;
    if (file_mode != nullptr) *file_mode = stream_file_mode();
    return true;
  }
  // Looked at before it is opened, so that a FIFO cannot hang the run and a device is never opened,
  // and again on the descriptor, which is what is read.
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return error = path + ": " + strerror(errno), false;
  Fd fd(S_ISREG(status.st_mode) ? open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1);
  if (S_ISREG(status.st_mode) && (!fd || fstat(fd.get(), &status) != 0)) {
    return error = path + ": " + strerror(errno), false;
  }
  if (!S_ISREG(status.st_mode)) {
    return error = path + ": not a regular file (" + kind_of(status.st_mode) + "); camfw reads only files", false;
  }
  text.clear();
  if (std::string why = read_whole(fd.get(), text); !why.empty()) return error = path + ": " + why, false;
  if (file_mode != nullptr) *file_mode = status.st_mode & 07777;
  return true;
}

std::string why_unread(const std::string& path, const std::string& error) {
  std::string shown = shown_name(path) + ": ";
  std::string reason = error.rfind(shown, 0) == 0 ? error.substr(shown.size()) : error;
  return reason.rfind("not a regular file", 0) == 0 ? reason : "cannot be read (" + reason + ")";
}

unsigned stream_file_mode() {
  struct stat status;
  if (fstat(STDIN_FILENO, &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  return status.st_mode & 07777;
}

bool is_folder(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}
