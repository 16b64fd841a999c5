#pragma once

#include <sys/types.h>

#include <string>

#include "decrypt/fd.h"
#include "tools/simcam/camera_session.h"

// The camera in the emulated ARM machine (simcam --vm), made by simcam's init there in a child that is
// root of the camera's user namespace, the camera's supervisor: root of the camera and of its mounts,
// and of nothing of the machine's, whose kernel, sysctls, sysrq and helpers belong to the init's
// namespace alone. The camera's first process is a child of it in PID, mount, IPC, UTS and network
// namespaces of its own and in the camera's control group (vm.h: its memory and its processes
// bounded, so that the machine's kernel ends a process of the camera's, never the supervisor, when
// the camera's memory runs out), with the camera's root as its root (the init's own files, the machine's devices but
// those bound in, and the port the findings leave by are not in it); the supervisor joins them to start the camera's
// programs and the installer as its own children. They do without CAP_SYS_ADMIN (so they mount
// nothing), CAP_SYS_MODULE, CAP_SYS_BOOT, CAP_SYS_RAWIO and CAP_MKNOD, and the installer and what it
// starts without CAP_SYS_PTRACE; the installer's mount calls come to the supervisor (a seccomp user
// notification), which makes the remount of the RAM disk itself, to at most the camera's 2 GiB, as the
// namespace camera's supervisor does. What no filter holds here is the machine's kernel's to hold: a
// flaw in it lets a package's scripts forge what this camera reports; it still cannot leave the
// machine, whose emulator runs in simcam's sandbox.

// The camera's namespaces but its PID namespace (which a process joins for its children), and its
// control group's cgroup.procs, which a process writes to join it.
struct VmNamespaces {
  Fd mount, ipc, uts, net, cgroup;
};

class VmCamera : public CameraPlace {
 public:
  bool prepare(const Job& job, const CameraRoot& root, std::string& error) override;
  void make(const CameraRoot& root) override;
  pid_t start(const Launch& launch, Fd& mounts, std::string& error) override;
  pid_t first() const override { return holder_; }
  pid_t ended_with() const override { return holder_; }
  bool serves_mounts() const override { return true; }
  bool ran_out_of_memory() const override;

 private:
  pid_t holder_ = -1;
  VmNamespaces camera_;
  Fd root_;
  unsigned long oom_kills_before_ = 0;
};

// The number of processes the machine's kernel has ended for want of memory (/proc/vmstat's oom_kill).
unsigned long oom_kills();
