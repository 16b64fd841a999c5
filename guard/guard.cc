#include "guard/guard.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

constexpr auto WATCH_INTERVAL = std::chrono::milliseconds(20);

}  // namespace

int guard_gate() {
  // A status that cannot be read is treated as traced: the run must not go on unwatched.
  if (tracer_pid() != 0) return -1;
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return -1;
  return 0;
}

// The watcher ends the run only on a tracer it has seen: a status it cannot read at a busy moment
// (descriptors or memory used up) is no tracer, and killing the run then would leave a file
// half-decrypted. The gate, before anything is written, stays strict.
void guard_start_background() {
  std::thread([] {
    for (;;) {
      if (tracer_pid() > 0) kill(getpid(), SIGKILL);
      std::this_thread::sleep_for(WATCH_INTERVAL);
    }
  }).detach();
}
