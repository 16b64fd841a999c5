#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "decrypt/fd.h"

// Starting a program of the camera as a child of the caller, whichever camera it is: the steps every
// program of a camera takes between the fork and the exec (a session of its own with no controlling
// terminal, its three standard streams and one kept descriptor only, the camera's limits, no new
// privileges, every signal at its default), around the steps of the camera's own (its namespaces and
// root, its capabilities, its system-call filter). A step that fails is named, with its errno, to the
// parent, and the program does not run.

struct Launch {
  std::string path;                          // in the camera
  std::vector<std::string> argv;             // argv[0] first
  std::vector<std::string> environment;      // NAME=value, the whole environment
  int input = -1, output = -1, errors = -1;  // its standard streams
  int kept_descriptor = -1;                  // one more descriptor it keeps, under the same number (the key)
  bool bounded_memory = true;                // a limit on each process's data (off for sanitizer builds)
  bool mounts_to_supervisor = false;         // its mount calls, and its children's, go to the supervisor
  // Without CAP_SYS_PTRACE: it and its children trace (ptrace, /proc/PID/mem, pidfd_getfd) only processes
  // that hold no capability it lacks, so none of the camera that it did not start (its first process and
  // the programs hold CAP_SYS_PTRACE).
  bool traces_its_own_only = false;
};

// The limits every program of the camera runs under; it cannot raise them.
inline constexpr unsigned long CAMERA_PROCESSES = 256;
inline constexpr unsigned long CAMERA_DATA_BYTES = 1024UL * 1024 * 1024;

// A camera's own steps, run in the child: nullptr when they are taken, else what failed ("join the
// camera's mount namespace"), with errno set.
class CameraSteps {
 public:
  virtual ~CameraSteps() = default;
  // Before the standard streams are set: into the camera's namespaces and root.
  virtual const char* enter() = 0;
  // After them: the capabilities the camera's programs do without, and its filter. With
  // launch.mounts_to_supervisor, the filter's listener for mount calls goes through `mounts` (send it
  // with send_descriptor); else `mounts` is -1.
  virtual const char* confine(int mounts) = 0;
};

// Forks and starts the program in the child through `steps`. Its pid, or -1 with the reason; with
// launch.mounts_to_supervisor, `mounts` gets the descriptor its mount calls come through.
pid_t start_program(const Launch& launch, CameraSteps& steps, Fd& mounts, std::string& error);

// A descriptor passed over a Unix socket.
bool send_descriptor(int socket, int fd);

// The camera's system-call filter (camera_filter.h), installed in the calling child as `launch` asks:
// its mount calls handed to the supervisor through `mounts`, or refused. nullptr, or what failed.
const char* hold_to_camera_filter(const Launch& launch, int mounts);

// Drops the capabilities `dropped` from the bounding set (so that no exec can give them back), from the
// ambient set and from those the calling process holds. False with errno set.
bool drop_capabilities(const std::vector<unsigned>& dropped);
