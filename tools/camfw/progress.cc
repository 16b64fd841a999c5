#include "tools/camfw/progress.h"

#include <unistd.h>

#include <cstdio>

#include "tools/camfw/camfw.h"

namespace {
constexpr std::uint64_t MIB = 1024 * 1024;
constexpr std::uint64_t SHOWN_FROM = 64 * MIB;
bool line_open = false;  // a progress line is on the terminal, without its newline
}  // namespace

void Progress::break_line() {
  if (!line_open) return;
  fputc('\n', stderr);
  fflush(stderr);
  line_open = false;
}

Progress::Progress(const std::string& what, std::uint64_t total_bytes)
    : what_(what),
      total_(total_bytes),
      active_(total_bytes > SHOWN_FROM && isatty(STDERR_FILENO) && verbosity() != Verbosity::quiet) {
  show();
}

Progress::~Progress() {
  if (!active_) return;
  done_ = total_;
  shown_mib_ = UINT64_MAX;
  show();
  break_line();
}

void Progress::advance(std::uint64_t bytes) {
  done_ += bytes;
  show();
}

void Progress::show() {
  if (!active_ || done_ / MIB == shown_mib_) return;
  shown_mib_ = done_ / MIB;
  fprintf(stderr, "\r%s %llu / %llu MiB", what_.c_str(), static_cast<unsigned long long>(shown_mib_),
          static_cast<unsigned long long>(total_ / MIB));
  fflush(stderr);
  line_open = true;
}
