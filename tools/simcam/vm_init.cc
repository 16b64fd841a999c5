// simcam-vm-init: simcam's init in the emulated ARM machine of simcam --vm, the first process of the
// machine's own kernel. It loads the three modules the machine needs (the virtio transport, the disk,
// the serial ports), and, in a child that is root of the camera's user namespace, reads simcam's stream
// (the job, the programs, the installer's standard input, the package and what lies beside it) from the
// read-only disk simcam made of it, runs the camera (vm_camera.h) as the supervisor runs it in the
// namespace camera, and sends the fate table and the trees
// asked for out through the one port the findings leave by, and waits for simcam, which ends the machine
// once it has read them (or powers the machine off when it cannot go on, after saying why). What it says
// of itself goes to the machine's console, which simcam reads beside the kernel's own reports.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "decrypt/fd.h"
#include "tools/simcam/camera_session.h"
#include "tools/simcam/stream.h"
#include "tools/simcam/vm.h"
#include "tools/simcam/vm_camera.h"

namespace {

// How long the machine's devices may take to appear once their drivers are loaded.
constexpr auto DEVICES_WAIT = std::chrono::seconds(20);

[[noreturn]] void power_off(int) {
  fflush(stdout);
  fflush(stderr);
  sync();
  reboot(RB_POWER_OFF);
  // Only a kernel that cannot power off gets here: simcam ends the machine at its time limit.
  while (true) pause();
}

void mount_or_stop(const char* source, const char* target, const char* type) {
  mkdir(target, 0755);
  if (mount(source, target, type, MS_NOSUID | MS_NOEXEC, nullptr) != 0) {
    stop(std::string("cannot mount ") + target + " (" + strerror(errno) + ")");
  }
}

void load_module(const std::string& name) {
  std::string path = std::string(VM_MODULES_FOLDER) + "/" + name + ".ko";
  Fd module(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!module || (syscall(SYS_finit_module, module.get(), "", 0) != 0 && errno != EEXIST)) {
    stop("cannot load the kernel module " + path + " (" + strerror(errno) + ")");
  }
}

// The device at `path` opened once it is there.
Fd open_device(const std::string& path, int flags) {
  auto until = std::chrono::steady_clock::now() + DEVICES_WAIT;
  while (true) {
    Fd device(open(path.c_str(), flags | O_CLOEXEC));
    if (device || std::chrono::steady_clock::now() > until) {
      if (!device) stop("no " + path + " in the machine (" + strerror(errno) + ")");
      return device;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The findings' port, by the name simcam gave it.
Fd findings_port() {
  auto until = std::chrono::steady_clock::now() + DEVICES_WAIT;
  while (std::chrono::steady_clock::now() < until) {
    std::vector<std::string> ports;
    if (DIR* folder = opendir("/sys/class/virtio-ports")) {
      while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] != '.') ports.emplace_back(entry->d_name);
      }
      closedir(folder);
    }
    for (const std::string& device : ports) {
      std::string name;
      Fd named(open(("/sys/class/virtio-ports/" + device + "/name").c_str(), O_RDONLY | O_CLOEXEC));
      if (named && read_to_end(named.get(), name, 256) && name == std::string(VM_FINDINGS_PORT) + "\n") {
        return open_device("/dev/" + device, O_WRONLY);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop(std::string("no port named ") + VM_FINDINGS_PORT + " in the machine");
}

void write_or_stop(const std::string& path, const std::string& text) {
  Fd file(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!file || !write_all(file.get(), text.data(), text.size())) {
    stop("cannot write " + path + " (" + strerror(errno) + ")");
  }
}

// The control groups of vm.h: the memory and pids controllers for simcam's group and the two in it,
// the camera's bounded in processes, and the files through which the supervisor moves the camera's
// processes into theirs and bounds their memory given to the camera's root id.
void make_control_groups() {
  mount_or_stop("cgroup2", VM_CGROUPS, "cgroup2");
  write_or_stop(std::string(VM_CGROUPS) + "/cgroup.subtree_control", "+memory +pids");
  for (const char* group : {VM_CGROUP_RUN, VM_CGROUP_SUPERVISOR, VM_CGROUP_CAMERA}) {
    if (mkdir(group, 0755) != 0) stop(std::string("cannot make ") + group + " (" + strerror(errno) + ")");
    // simcam's group hands its controllers on to the two in it, before they are made.
    if (strcmp(group, VM_CGROUP_RUN) == 0) {
      write_or_stop(std::string(group) + "/cgroup.subtree_control", "+memory +pids");
    }
  }
  write_or_stop(std::string(VM_CGROUP_CAMERA) + "/pids.max", VM_CAMERA_TASKS);
  for (std::string file :
       {std::string(VM_CGROUP_RUN) + "/cgroup.procs", std::string(VM_CGROUP_CAMERA) + "/cgroup.procs",
        std::string(VM_CGROUP_CAMERA) + "/memory.max"}) {
    if (chown(file.c_str(), VM_CAMERA_ROOT_ID, VM_CAMERA_ROOT_ID) != 0) {
      stop("cannot give " + file + " to the camera's supervisor (" + strerror(errno) + ")");
    }
  }
}

[[noreturn]] void end_camera_run(int status) {
  fflush(stderr);
  _exit(status);
}

// The camera's run, in a child of the init that is root of a user namespace and a mount namespace of
// its own: it makes the camera, starts its programs as their parent, and sends the findings. Its exit
// status: 0, or 2 after the reason on the console.
int run_camera_as_its_root(int disk, int port) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) stop(std::string("cannot make a pipe (") + strerror(errno) + ")");
  pid_t child = static_cast<pid_t>(syscall(SYS_clone, CLONE_NEWUSER | CLONE_NEWNS | SIGCHLD, 0, 0, 0, 0));
  if (child == 0) {
    close(ready[1]);
    set_run_end(end_camera_run);
    char mapped = 0;
    if (read(ready[0], &mapped, 1) != 1) stop("the camera's user namespace was not made");
    close(ready[0]);
    // Dumpable again once its ids changed, so that it may open its own children's namespaces.
    if (setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0 || prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      stop(std::string("cannot become the camera's root (") + strerror(errno) + ")");
    }
    {
      StreamReader in(disk);
      StreamWriter results(port);
      VmCamera camera;
      run_camera(in, results, camera);
    }
    end_camera_run(0);
  }
  close(ready[0]);
  if (child < 0) stop(std::string("cannot start the camera's run (") + strerror(errno) + ")");
  std::string map = "0 " + std::to_string(VM_CAMERA_ROOT_ID) + " 1\n";
  for (const char* ids : {"uid_map", "gid_map"}) write_or_stop("/proc/" + std::to_string(child) + "/" + ids, map);
  write_or_stop(std::string(VM_CGROUP_SUPERVISOR) + "/cgroup.procs", std::to_string(child));
  if (write(ready[1], "+", 1) != 1) stop("cannot start the camera's run");
  close(ready[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

}  // namespace

int main() {
  set_run_end(power_off);
  signal(SIGPIPE, SIG_IGN);
  mount_or_stop("proc", "/proc", "proc");
  mount_or_stop("sysfs", "/sys", "sysfs");
  mkdir("/dev", 0755);
  if (mount("devtmpfs", "/dev", "devtmpfs", MS_NOSUID | MS_NOEXEC, nullptr) != 0) {
    stop(std::string("cannot mount /dev (") + strerror(errno) + ")");
  }
  for (const char* module : VM_MODULES) load_module(module);
  // Held open from now on: the port takes one opener at a time, so no process of the camera can write
  // into it.
  Fd port = findings_port();
  Fd disk = open_device(VM_PACKAGE_DISK, O_RDONLY);
  make_control_groups();
  umask(0);  // every mode made in the camera is the one asked for
  int status = run_camera_as_its_root(disk.get(), port.get());
  // The camera's run said why it could not go on.
  if (status != 0) power_off(status);
  // The port's writes return once their bytes are handed to the host, not once it has read them: a
  // power-off now could lose the last of them. simcam ends the machine once it has read them all.
  while (true) pause();
}