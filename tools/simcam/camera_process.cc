#include "tools/simcam/camera_process.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/io.h"
#include "tools/simcam/camera_filter.h"

namespace {

// The namespace camera's own steps: into its mount and user namespaces, then without CAP_SYS_ADMIN (and
// CAP_SYS_PTRACE when asked), under the camera's system-call filter, whose listener goes to the
// supervisor when the program's mount calls are its to serve.
class NamespaceSteps : public CameraSteps {
 public:
  NamespaceSteps(const CameraNamespaces& camera, const Launch& launch) : camera_(camera), launch_(launch) {}

  const char* enter() override {
    // The mount namespace first: it belongs to the user namespace that bubblewrap's --disable-userns
    // nests the camera's in, over which the camera's root has no capability.
    if (setns(camera_.mount.get(), CLONE_NEWNS) != 0) return "join the camera's mount namespace";
    if (setns(camera_.user.get(), CLONE_NEWUSER) != 0) return "join the camera's user namespace";
    if (chdir("/") != 0) return "enter the camera's root";
    return nullptr;
  }
  const char* confine(int mounts) override {
    std::vector<unsigned> dropped = {CAP_SYS_ADMIN};
    if (launch_.traces_its_own_only) dropped.push_back(CAP_SYS_PTRACE);
    if (!drop_capabilities(dropped)) return "drop CAP_SYS_ADMIN (and CAP_SYS_PTRACE)";
    return hold_to_camera_filter(launch_, mounts);
  }

 private:
  const CameraNamespaces& camera_;
  const Launch& launch_;
};

}  // namespace

bool join_camera_pid_namespace(pid_t holder, CameraNamespaces& camera, std::string& error) {
  std::string folder = "/proc/" + std::to_string(holder) + "/ns/";
  camera.user = Fd(open((folder + "user").c_str(), O_RDONLY | O_CLOEXEC));
  camera.mount = Fd(open((folder + "mnt").c_str(), O_RDONLY | O_CLOEXEC));
  camera.pid = Fd(open((folder + "pid").c_str(), O_RDONLY | O_CLOEXEC));
  if (!camera.user || !camera.mount || !camera.pid || setns(camera.pid.get(), CLONE_NEWPID) != 0) {
    error = std::string("cannot join the camera's namespaces (") + strerror(errno) + ")";
    return false;
  }
  return true;
}

pid_t start_in_camera(const CameraNamespaces& camera, const Launch& launch, Fd& mounts, std::string& error) {
  NamespaceSteps steps(camera, launch);
  return start_program(launch, steps, mounts, error);
}
