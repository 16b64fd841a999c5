#pragma once

#include <string>
#include <vector>

#include "decrypt/fd.h"
#include "tools/simcam/job.h"
#include "tools/simcam/stream.h"

// The camera's root, built by the supervisor in a tmpfs of its own: busybox under the names of the
// programs its scripts use, the init scripts of its six services (which record their stop), the
// camera's programs, /usr/bin/sealcheck or not, the programs of the run (the installer, the emulator,
// a measuring or tracing program), and the file systems the camera writes to, each a tmpfs of its own
// with a size: /mnt/ramdisk (the package's size and some room, then what the installer remounts it to),
// /mnt/outside, /mnt/wrap, /tmp and /run. The camera sees it read-only but for those. Nothing of the
// workstation is in it, but, for a program linked dynamically (a sanitizer build, a measuring tool), the
// workstation's libraries, read-only.

inline constexpr const char* CAMERA_TOP = "/cam";

struct CameraRoot {
  Fd root, ramdisk, outside, wrap, run;
  std::vector<std::string> library_folders;  // bound read-only into the camera at the same place
};

// Mounts and lays out everything but the programs, the package and what lies beside it.
[[nodiscard]] bool make_camera_root(const Job& job, CameraRoot& root, std::string& error);

// Lays the programs of the stream ("program" records) into the root, read-only and executable.
[[nodiscard]] bool lay_programs(StreamReader& in, CameraRoot& root, std::string& error);

// Makes ARM programs run through the emulator at `emulator` (a path in the camera) for this sandbox and
// the camera in it (binfmt_misc, its own instance in a user namespace since Linux 6.7). The camera,
// without CAP_SYS_ADMIN, cannot change it.
[[nodiscard]] bool register_arm_emulator(const std::string& emulator, std::string& error);

// The paths the camera's path `path` has in the root, outside the camera.
std::string outside_camera(const std::string& path);
