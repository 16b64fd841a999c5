#include "tools/simcam/program_start.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/io.h"
#include "tools/simcam/camera_filter.h"

namespace {

// The step that failed in the child, and its errno, sent to the parent through a pipe that the exec closes.
struct Failure {
  char step[96];
  int error;
};

[[noreturn]] void fail_in_child(int report, const char* step) {
  Failure failure{};
  failure.error = errno;
  snprintf(failure.step, sizeof failure.step, "%s", step);
  (void)!write(report, &failure, sizeof failure);
  _exit(127);
}

bool set_limits(const Launch& launch) {
  struct rlimit processes {
    CAMERA_PROCESSES, CAMERA_PROCESSES
  };
  struct rlimit no_core {
    0, 0
  };
  struct rlimit data {
    CAMERA_DATA_BYTES, CAMERA_DATA_BYTES
  };
  return setrlimit(RLIMIT_NPROC, &processes) == 0 && setrlimit(RLIMIT_CORE, &no_core) == 0 &&
         (!launch.bounded_memory || setrlimit(RLIMIT_DATA, &data) == 0);
}

// The three standard streams, the kept descriptor under its own number, and nothing else once the
// program starts (the report pipe closes with the exec).
bool set_streams(const Launch& launch) {
  int streams[3] = {launch.input, launch.output, launch.errors};
  // Out of the way first, so that one stream's number is never another's before it is placed.
  for (int& stream : streams) {
    stream = fcntl(stream, F_DUPFD_CLOEXEC, 10);
    if (stream < 0) return false;
  }
  for (int i = 0; i < 3; ++i) {
    if (dup2(streams[i], i) != i) return false;
  }
  return syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0;
}

// A message of one byte with room for one descriptor, as both ends of a descriptor's passing make it.
struct DescriptorMessage {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};

  DescriptorMessage() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

int receive_descriptor(int socket) {
  DescriptorMessage received;
  if (recvmsg(socket, &received.message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT) != 1) return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&received.message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

[[noreturn]] void become_program(const Launch& launch, CameraSteps& steps, int report, int mounts) {
  if (const char* failed = steps.enter()) fail_in_child(report, failed);
  if (setsid() < 0) fail_in_child(report, "start a session");
  if (!set_streams(launch)) fail_in_child(report, "set its standard streams");
  if (launch.kept_descriptor >= 0 && fcntl(launch.kept_descriptor, F_SETFD, 0) != 0) {
    fail_in_child(report, "keep the key's descriptor");
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail_in_child(report, "forbid new privileges");
  if (const char* failed = steps.confine(mounts)) fail_in_child(report, failed);
  // Last, as building a filter allocates: a sanitizer build's allocator needs more room than the
  // camera's limit on data leaves it.
  if (!set_limits(launch)) fail_in_child(report, "set the camera's limits");
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Every signal at its default, as a camera's init starts a program: the caller ignores SIGPIPE,
  // and an ignored signal stays ignored across exec (a pipeline would then never see its reader go).
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::signal(signal, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  std::vector<char*> argv, environment;
  for (const std::string& arg : launch.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  for (const std::string& setting : launch.environment) environment.push_back(const_cast<char*>(setting.c_str()));
  environment.push_back(nullptr);
  execve(launch.path.c_str(), argv.data(), environment.data());
  // As a shell would have it: the program's own standard error says why, and the status is 127 for a
  // program not found, 126 for one that cannot run (another processor's, say).
  int error = errno;
  std::string line = launch.argv[0] + ": cannot run " + launch.path + ": " + strerror(error) + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  _exit(error == ENOENT ? 127 : 126);
}

}  // namespace

bool send_descriptor(int socket, int fd) {
  DescriptorMessage sent;
  cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return sendmsg(socket, &sent.message, MSG_NOSIGNAL) == 1;
}

pid_t start_program(const Launch& launch, CameraSteps& steps, Fd& mounts, std::string& error) {
  int report[2], mount_socket[2] = {-1, -1};
  if (pipe2(report, O_CLOEXEC) != 0 ||
      (launch.mounts_to_supervisor && socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, mount_socket) != 0)) {
    error = std::string("cannot start ") + launch.path + " (" + strerror(errno) + ")";
    return -1;
  }
  Fd mount_end(mount_socket[0]), mount_child_end(mount_socket[1]);
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    become_program(launch, steps, report[1], mount_child_end.get());
  }
  close(report[1]);
  mount_child_end.reset();
  Failure failure{};
  ssize_t got = read_full(report[0], &failure, sizeof failure);
  close(report[0]);
  if (child < 0 || got == static_cast<ssize_t>(sizeof failure)) {
    int reason = child < 0 ? errno : failure.error;
    failure.step[sizeof failure.step - 1] = '\0';
    error = "cannot start " + launch.path + " in the camera: cannot " +
            (child < 0 ? std::string("fork") : std::string(failure.step)) + " (" + strerror(reason) + ")";
    if (child > 0) waitpid(child, nullptr, 0);
    return -1;
  }
  if (launch.mounts_to_supervisor) mounts = Fd(receive_descriptor(mount_end.get()));
  return child;
}

const char* hold_to_camera_filter(const Launch& launch, int mounts) {
  if (!launch.mounts_to_supervisor) {
    return confine_system_calls(CameraMounts::refused) < 0 ? "install the camera's system-call filter" : nullptr;
  }
  Fd listener(confine_system_calls(CameraMounts::to_supervisor));
  if (!listener) return "install the camera's system-call filter";
  if (!send_descriptor(mounts, listener.get())) return "hand its mount calls to the camera's supervisor";
  return nullptr;
}

bool drop_capabilities(const std::vector<unsigned>& dropped) {
  for (unsigned capability : dropped) {
    if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) return false;
  }
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (unsigned capability : dropped) {
    const unsigned word = capability / 32, bit = 1u << (capability % 32);
    data[word].effective &= ~bit;
    data[word].permitted &= ~bit;
    data[word].inheritable &= ~bit;
  }
  return syscall(SYS_capset, &header, data) == 0;
}
