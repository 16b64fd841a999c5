#include "tools/camfw/input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Standard input as the run read it; read at the first need.
struct StreamText {
  bool read = false;
  bool ok = false;
  int error = 0;
  std::string text;
};

const StreamText& standard_input() {
  static StreamText stream;
  if (stream.read) return stream;
  stream.read = true;
  char buffer[65536];
  ssize_t got;
  while ((got = read(STDIN_FILENO, buffer, sizeof buffer)) != 0) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      stream.error = errno;
      return stream;
    }
    stream.text.append(buffer, static_cast<size_t>(got));
  }
  stream.ok = true;
  return stream;
}

}  // namespace

bool is_stream(const std::string& path) { return path == STREAM; }

std::string shown_name(const std::string& path) { return is_stream(path) ? "standard input" : path; }

bool read_input(const std::string& path, std::string& text, std::string& error) {
  if (is_stream(path)) {
    const StreamText& stream = standard_input();
    if (!stream.ok) return error = "standard input: " + std::string(strerror(stream.error)), false;
    text = stream.text;
    return true;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return error = path + ": " + strerror(errno), false;
  std::ostringstream content;
  content << in.rdbuf();
  text = content.str();
  return true;
}

unsigned stream_file_mode() {
  struct stat status;
  if (fstat(STDIN_FILENO, &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  return status.st_mode & 07777;
}
