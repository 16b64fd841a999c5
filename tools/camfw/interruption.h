#pragma once

#include <sys/types.h>

#include <array>
#include <csignal>

// An interruption of a command (Ctrl-C, a timeout's SIGTERM, a closed terminal): noted, passed on to a
// program the command runs, and then the command ends through its own returns, so that what it made
// on the way (a work folder holding a decrypted package, a sealed package half written) is removed.

// The signal that interrupted the command; 0 while none has.
int interrupting_signal();

// The program the command runs now, which an interruption is passed on to; 0 for none.
void set_running_child(pid_t child);

// Catches the signals that end a command for as long as it lives, and puts back what was there.
class InterruptionGuard {
 public:
  InterruptionGuard();
  ~InterruptionGuard();
  InterruptionGuard(const InterruptionGuard&) = delete;
  InterruptionGuard& operator=(const InterruptionGuard&) = delete;

 private:
  static constexpr std::array<int, 3> SIGNALS = {SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> previous_{};
};
