/*
 * Reads this process's tracer from its own status file, for the guard's gate and watcher.
 */
#include <cstdio>
#include <cstring>

#include "guard/guard.h"

int tracer_pid() {
  FILE* status = fopen("/proc/self/status", "re");
  if (status == nullptr) return -1;
  static constexpr char FIELD[] = "TracerPid:";
  char line[256];
  // Stays -1 when no line names the field.
  int pid = -1;
  while (fgets(line, sizeof line, status) != nullptr) {
    if (strncmp(line, FIELD, sizeof FIELD - 1) == 0) {
      if (sscanf(line + sizeof FIELD - 1, "%d", &pid) != 1) pid = -1;
      break;
    }
  }
  fclose(status);
  return pid;
}
