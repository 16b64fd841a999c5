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

// A descriptor passed over a Unix socket.
bool send_descriptor(int socket, int fd) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = space;
  message.msg_controllen = sizeof space;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return sendmsg(socket, &message, MSG_NOSIGNAL) == 1;
}

int receive_descriptor(int socket) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = space;
  message.msg_controllen = sizeof space;
  if (recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT) != 1) return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

// The namespace camera's own steps: into its mount and user namespaces, then without CAP_SYS_ADMIN (and
// CAP_SYS_PTRACE when asked), under the camera's system-call filter, whose listener goes to the
// supervisor when the program's mount calls are its to serve.
class NamespaceSteps : public CameraSteps {
 public:
  NamespaceSteps(const CameraNamespaces& camera, const Launch& launch, int mounts)
      : camera_(camera), launch_(launch), mounts_(mounts) {}

  const char* enter() override {
    // The mount namespace first: it belongs to the user namespace that bubblewrap's --disable-userns
    // nests the camera's in, over which the camera's root has no capability.
    if (setns(camera_.mount.get(), CLONE_NEWNS) != 0) return "join the camera's mount namespace";
    if (setns(camera_.user.get(), CLONE_NEWUSER) != 0) return "join the camera's user namespace";
    if (chdir("/") != 0) return "enter the camera's root";
    return nullptr;
  }
  const char* confine() override {
    std::vector<unsigned> dropped = {CAP_SYS_ADMIN};
    if (launch_.traces_its_own_only) dropped.push_back(CAP_SYS_PTRACE);
    if (!drop_capabilities(dropped)) return "drop CAP_SYS_ADMIN (and CAP_SYS_PTRACE)";
    int listener =
        confine_system_calls(launch_.mounts_to_supervisor ? CameraMounts::to_supervisor : CameraMounts::refused);
    if (listener < 0) return "install the camera's system-call filter";
    if (launch_.mounts_to_supervisor) {
      if (!send_descriptor(mounts_, listener)) return "install the camera's system-call filter";
      close(listener);
    }
    return nullptr;
  }

 private:
  const CameraNamespaces& camera_;
  const Launch& launch_;
  int mounts_;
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
  int mount_socket[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, mount_socket) != 0) {
    error = std::string("cannot start ") + launch.path + " (" + strerror(errno) + ")";
    return -1;
  }
  Fd mount_end(mount_socket[0]), mount_child_end(mount_socket[1]);
  NamespaceSteps steps(camera, launch, mount_child_end.get());
  pid_t child = start_program(launch, steps, error);
  mount_child_end.reset();
  if (child > 0 && launch.mounts_to_supervisor) mounts = Fd(receive_descriptor(mount_end.get()));
  return child;
}
