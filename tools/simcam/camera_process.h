#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "decrypt/fd.h"
#include "tools/simcam/program_start.h"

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

// Starts the program in the camera: in its user and mount namespaces (and, after
// join_camera_pid_namespace, its PID namespace), in a session of its own with no controlling terminal,
// root there without CAP_SYS_ADMIN (so it can neither mount nor unmount anything) and CAP_SYS_PTRACE,
// no new privileges, under the camera's system-call filter (camera_filter.h) and limits, holding its three standard
// streams and kept_descriptor only. Its pid, or -1 with the reason. With mounts_to_supervisor, `mounts` gets the
// descriptor its mount calls come through (see mount_service.h).
pid_t start_in_camera(const CameraNamespaces& camera, const Launch& launch, Fd& mounts, std::string& error);
