/*
 * Draws a progress line on standard error and redraws it in place after a carriage return. It is
 * drawn only on a terminal, only when not quiet, and only for timed steps or totals over 64 MiB.
 * Construction draws it, each advance redraws it when the whole MiB or second shown changes, and
 * destruction draws it full and ends it.
 */
#include "tools/camfw/progress.h"

#include <unistd.h>

#include <cstdio>

#include "base/formatted.h"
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

Progress::Progress(const std::string& what, std::uint64_t total_bytes, Shows shows)
    : what_(what),
      total_(total_bytes),
      shows_(shows),
      active_((shows == Shows::seconds || total_bytes > SHOWN_FROM) && isatty(STDERR_FILENO) &&
              verbosity() != Verbosity::quiet) {
  show();
}

Progress::~Progress() {
  if (!active_) return;
  if (shows_ != Shows::seconds) done_ = total_;
  // UINT64_MAX forces this last redraw even when the step shown has not changed since the previous
  // one.
  shown_ = UINT64_MAX;
  show();
  break_line();
}

void Progress::advance(std::uint64_t bytes) { advance_to(done_ + bytes); }

void Progress::advance_to(std::uint64_t done) {
  done_ = done;
  show();
}

std::string Progress::detail() const {
  if (shows_ == Shows::seconds) return formatted(", %llu s", static_cast<unsigned long long>(done_));
  std::string line = formatted(" %llu / %llu MiB", static_cast<unsigned long long>(done_ / MIB),
                               static_cast<unsigned long long>(total_ / MIB));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  if (shows_ == Shows::rate_and_time_left && seconds > 0.5 && done_ > 0) {
    double rate = static_cast<double>(done_) / seconds;
    double left = static_cast<double>(total_ > done_ ? total_ - done_ : 0) / rate;
    // The trailing spaces cover what a longer earlier line left, since \r does not clear it.
    // Example: 30 MiB done in 2 s gives 15 MiB/s, and 60 MiB left at that rate gives 4 s left.
    line += formatted(", %.0f MiB/s, %.0f s left   ", rate / MIB, left);
  }
  return line;
}

void Progress::show() {
  // Redraws only when the whole MiB changes, so advancing in 4 KiB pieces draws once per MiB, not
  // once per piece.
  std::uint64_t step = shows_ == Shows::seconds ? done_ : done_ / MIB;
  if (!active_ || step == shown_) return;
  shown_ = step;
  fprintf(stderr, "\r%s%s", what_.c_str(), detail().c_str());
  fflush(stderr);
  line_open = true;
}
