#include "tools/simcam/supervisor.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/io.h"
#include "tools/simcam/camera.h"
#include "tools/simcam/camera_filter.h"
#include "tools/simcam/camera_process.h"
#include "tools/simcam/camera_root.h"
#include "tools/simcam/camera_session.h"
#include "tools/simcam/safe_text.h"
#include "tools/simcam/stream.h"

namespace {

// The camera's first process, PID 1 there: it says it is up (its root and /proc are in place), then only
// holds the camera's namespaces, and, as an init does, reaps the processes that the camera's orphans
// become its children (the shell's wait for each sleep takes any child that ended). It is bubblewrap's
// command itself (--as-pid-1): no process of bubblewrap's own stays in the camera, for bubblewrap makes
// itself dumpable, holds no capability, and the camera's root could trace it and write on its standard
// error, outside the camera's output.
constexpr const char* HOLDER_SCRIPT =
    "echo >&3; exec 3>&- </dev/null >/dev/null 2>/dev/null; while :; do sleep 1; done";
// What bubblewrap says when it fails: a line or two.
constexpr std::size_t BWRAP_SAID_MOST = 4096;

// The supervisor ends with _exit: it holds nothing that needs an exit's cleaning, and in a sanitizer
// build the leak check at exit needs ptrace, which the sandbox does not give, and would only say so.
[[noreturn]] void end_supervisor(int status) {
  fflush(stderr);
  _exit(status);
}

// The camera's own bubblewrap: a user namespace whose root is the camera's root without CAP_SYS_ADMIN,
// a PID namespace, the camera's root read-only but for what it writes to, a /proc and a /dev of its own.
// That /dev is read-only: bubblewrap makes it a tmpfs as large as the machine allows, and the camera's
// programs only write to its devices (/dev/null), which a read-only mount leaves writable.
// No user namespace can be made in it (--disable-userns).
std::vector<std::string> camera_sandbox(const CameraRoot& root) {
  std::vector<std::string> command = {"bwrap", "--unshare-user", "--disable-userns", "--uid",    "0", "--gid",
                                      "0",     "--unshare-pid",  "--ro-bind",        CAMERA_TOP, "/"};
  for (const char* writable : {"/mnt", "/tmp", "/run"}) {
    command.insert(command.end(), {"--bind", outside_camera(writable), writable});
  }
  for (const char* state : STATE_FOLDERS) command.insert(command.end(), {"--bind", outside_camera(state), state});
  for (const std::string& folder : root.library_folders) command.insert(command.end(), {"--ro-bind", folder, folder});
  command.insert(command.end(), {"--proc", "/proc", "--dev", "/dev", "--remount-ro", "/dev", "--cap-add", "ALL",
                                 "--cap-drop", "CAP_SYS_ADMIN", "--die-with-parent", "--new-session", "--as-pid-1",
                                 "--info-fd", "5", "--", "/bin/sh", "-c", HOLDER_SCRIPT});
  return command;
}

struct RunningCamera {
  pid_t bwrap = -1;   // the camera's bubblewrap, a child of the supervisor
  pid_t holder = -1;  // the first process of the camera's PID namespace, as the supervisor sees it
  CameraNamespaces namespaces;
};

pid_t child_pid_of(const std::string& info) {
  const std::string key = "\"child-pid\":";
  auto at = info.find(key);
  if (at == std::string::npos) return -1;
  return static_cast<pid_t>(strtol(info.c_str() + at + key.size(), nullptr, 10));
}

// What `fd` holds up to its end, or up to a failure to read on.
std::string read_until_end(int fd) {
  std::string text;
  (void)read_to_end(fd, text, SIZE_MAX);  // what was read before a failure is what there is
  return text;
}

// What bubblewrap said on its standard error before the camera was up. Nothing reads that pipe after:
// the camera's first process gives it up at once, and nothing of the camera reaches simcam's own.
std::string said_before_up(Fd& errors) {
  std::string said;
  // What came, whether or not the pipe was at its end (a read that would wait stops it): the message
  // is said with what there is.
  if (fcntl(errors.get(), F_SETFL, O_NONBLOCK) == 0) (void)read_to_end(errors.get(), said, BWRAP_SAID_MOST);
  errors.reset();
  return said;
}

void start_camera(const CameraRoot& root, RunningCamera& camera) {
  int info[2], ready[2], errors[2];
  if (pipe2(info, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0 || pipe2(errors, O_CLOEXEC) != 0) {
    stop("cannot make the camera's pipes");
  }
  std::vector<std::string> command = camera_sandbox(root);
  camera.bwrap = fork();
  if (camera.bwrap == 0) {
    int info_end = fcntl(info[1], F_DUPFD_CLOEXEC, 100), ready_end = fcntl(ready[1], F_DUPFD_CLOEXEC, 100);
    int errors_end = fcntl(errors[1], F_DUPFD_CLOEXEC, 100);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (info_end < 0 || ready_end < 0 || errors_end < 0 || null < 0 || dup2(null, 0) != 0 || dup2(null, 1) != 1 ||
        dup2(errors_end, 2) != 2 || dup2(ready_end, 3) != 3 || dup2(info_end, 5) != 5) {
      _exit(127);
    }
    syscall(SYS_close_range, 6u, ~0u, CLOSE_RANGE_CLOEXEC);
    syscall(SYS_close_range, 4u, 4u, CLOSE_RANGE_CLOEXEC);
    std::vector<char*> argv;
    for (std::string& arg : command) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execvp("bwrap", argv.data());
    _exit(127);
  }
  close(info[1]);
  close(ready[1]);
  close(errors[1]);
  Fd said_pipe(errors[0]);
  std::string said = read_until_end(info[0]);
  char up = 0;
  bool ready_now = read(ready[0], &up, 1) == 1;
  close(info[0]);
  close(ready[0]);
  camera.holder = child_pid_of(said);
  if (camera.bwrap < 0 || camera.holder <= 0 || !ready_now) {
    if (camera.holder > 0) kill(camera.holder, SIGKILL);
    if (camera.bwrap > 0) waitpid(camera.bwrap, nullptr, 0);
    std::string why = said_before_up(said_pipe);
    stop("the camera could not be made (bubblewrap failed" + (why.empty() ? "" : ": " + safe_line(why)) + ")");
  }
  said_pipe.reset();
  std::string error;
  if (!join_camera_pid_namespace(camera.holder, camera.namespaces, error)) stop(error);
}

// The camera in namespaces of the sandbox's own: made by a nested bubblewrap, its programs started by
// joining them (camera_process.h), its mount calls served by the supervisor, its memory bounded from
// outside the sandbox.
class NamespaceCamera : public CameraPlace {
 public:
  bool prepare(const Job& job, const CameraRoot&, std::string& error) override {
    // Once for every program the camera starts; one that cannot be compiled fails each program's start.
    (void)compile_camera_filters();
    return !job.arm_userland || register_arm_emulator(job.emulator, error);
  }
  void make(const CameraRoot& root) override { start_camera(root, camera_); }
  pid_t start(const Launch& launch, Fd& mounts, std::string& error) override {
    return start_in_camera(camera_.namespaces, launch, mounts, error);
  }
  pid_t first() const override { return camera_.holder; }
  pid_t ended_with() const override { return camera_.bwrap; }
  bool serves_mounts() const override { return true; }
  bool ran_out_of_memory() const override { return false; }

 private:
  RunningCamera camera_;
};

}  // namespace

void supervise() {
  signal(SIGPIPE, SIG_IGN);
  umask(0);  // every mode made in the camera is the one asked for
  set_run_end(end_supervisor);
  StreamReader in(SUPERVISOR_STREAM_IN);
  StreamWriter results(SUPERVISOR_RESULTS_OUT);
  NamespaceCamera camera;
  run_camera(in, results, camera);
  end_supervisor(0);
}
