/*
 * Stores the arriving signal in a flag that interrupting_signal reads and forwards it to the child
 * given to set_running_child. InterruptionGuard installs this handler for SIGINT, SIGTERM and
 * SIGHUP, and puts the earlier actions back when destroyed.
 */
#include "tools/camfw/interruption.h"

#include <signal.h>

namespace {

volatile sig_atomic_t interruption = 0;
volatile pid_t running_child = 0;

extern "C" void note_interruption(int signal) {
  interruption = signal;
  if (running_child > 0) kill(running_child, signal);
}

}  // namespace

int interrupting_signal() { return interruption; }

void set_running_child(pid_t child) {
  running_child = child;
  if (child > 0 && interruption != 0) kill(child, interruption);  // it came between the fork and now
}

InterruptionGuard::InterruptionGuard() {
  struct sigaction action = {};
  action.sa_handler = note_interruption;
  sigemptyset(&action.sa_mask);
  // sa_flags stays zero, so there is no SA_RESTART and blocked calls return EINTR.
  for (std::size_t i = 0; i < SIGNALS.size(); ++i) sigaction(SIGNALS[i], &action, &previous_[i]);
}

InterruptionGuard::~InterruptionGuard() {
  for (std::size_t i = 0; i < SIGNALS.size(); ++i) sigaction(SIGNALS[i], &previous_[i], nullptr);
}
