#pragma once

#include <sys/types.h>

#include <string>

#include "decrypt/fd.h"
#include "tools/simcam/camera_session.h"

// The camera in the emulated ARM machine (simcam --vm), made by simcam's init there, root of the
// machine's own kernel. Its first process is a child of the init in PID and mount namespaces of its
// own, with the camera's root as its root (the init's own files, the machine's devices and the port
// the findings leave by are not in it); the init joins those namespaces to start the camera's
// programs and the installer as its children. They run as the machine's root, with the capabilities
// that reach past a camera's run dropped: loading kernel modules, booting another kernel or powering
// the machine off, raw access to memory and devices, making device files, and, for the installer and
// what it starts, tracing processes they did not start. The installer's remount is the kernel's own.
// What no filter holds here is the kernel's to hold: a flaw in it, or what CAP_SYS_ADMIN still allows
// (bpf, say), lets a package's scripts forge what this init reports; it still cannot leave the
// machine, whose emulator runs in simcam's sandbox.

class VmCamera : public CameraPlace {
 public:
  bool prepare(const Job& job, const CameraRoot& root, std::string& error) override;
  void make(const CameraRoot& root) override;
  pid_t start(const Launch& launch, Fd& mounts, std::string& error) override;
  pid_t first() const override { return holder_; }
  pid_t ended_with() const override { return holder_; }
  bool serves_mounts() const override { return false; }
  bool ran_out_of_memory() const override;

 private:
  pid_t holder_ = -1;
  Fd mount_, root_;
  unsigned long oom_kills_before_ = 0;
};

// The number of processes the machine's kernel has ended for want of memory (/proc/vmstat's oom_kill).
unsigned long oom_kills();
