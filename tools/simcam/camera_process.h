#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "decrypt/fd.h"

// Starting a program in the camera as a child of the supervisor. bubblewrap makes the camera's
// namespaces (a user namespace whose root is the camera's root, a PID namespace, a mount namespace
// with the camera's root folder); the supervisor only joins them, so that it is the parent of every
// program it starts there: the installer's exit status and the camera programs' fates are what the
// supervisor saw, never what a process inside the camera, which the package's scripts could trace or
// replace, reports.

// The camera's namespaces, held open from its holder process.
struct CameraNamespaces {
  Fd user, mount, pid;
};

// Opens the namespaces of the process `holder` (the camera's first process) and makes every child the
// supervisor starts from now on a process of the camera's PID namespace. False, with the reason.
bool join_camera_pid_namespace(pid_t holder, CameraNamespaces& camera, std::string& error);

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

// Starts the program in the camera: in its user and mount namespaces (and, after
// join_camera_pid_namespace, its PID namespace), in a session of its own with no controlling terminal,
// root there without CAP_SYS_ADMIN (so it can neither mount nor unmount anything) and CAP_SYS_PTRACE,
// no new privileges, under the camera's system-call filter (camera_filter.h) and limits, holding its three standard
// streams and kept_descriptor only. Its pid, or -1 with the reason. With mounts_to_supervisor, `mounts` gets the
// descriptor its mount calls come through (see mount_service.h).
pid_t start_in_camera(const CameraNamespaces& camera, const Launch& launch, Fd& mounts, std::string& error);
