#include "tools/simcam/vm_camera.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/io.h"
#include "tools/simcam/camera_filter.h"
#include "tools/simcam/camera_root.h"
#include "tools/simcam/vm.h"

namespace {

// The camera's /dev: the devices its programs use, read-only (its devices stay writable), as the
// namespace camera's bubblewrap makes it.
constexpr const char* DEVICES[] = {"null", "zero", "full", "random", "urandom", "tty"};
constexpr const char* DEVICE_LINKS[][2] = {{"fd", "/proc/self/fd"},
                                           {"stdin", "/proc/self/fd/0"},
                                           {"stdout", "/proc/self/fd/1"},
                                           {"stderr", "/proc/self/fd/2"}};

// What a program of the camera does without, though its user namespace gives it no hold over the
// machine's kernel anyway: its modules, another kernel, the machine's power, raw memory and ports, and
// device files (the namespace camera's programs have none of these either).
constexpr unsigned DROPPED[] = {CAP_SYS_MODULE, CAP_SYS_BOOT, CAP_SYS_RAWIO, CAP_MKNOD};

// The machine's own devices, bound in (the camera's root, root of a user namespace, makes none).
bool make_devices(const std::string& dev) {
  if (mount("simcam", dev.c_str(), "tmpfs", MS_NOSUID | MS_NOEXEC, "size=64k,mode=755") != 0) return false;
  for (const char* device : DEVICES) {
    std::string path = dev + "/" + device;
    int placeholder = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (placeholder < 0) return false;
    close(placeholder);
    if (mount((std::string("/dev/") + device).c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return false;
    }
  }
  for (const auto& link : DEVICE_LINKS) {
    if (symlink(link[1], (dev + "/" + link[0]).c_str()) != 0) return false;
  }
  return mount(nullptr, dev.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_NOSUID | MS_NOEXEC | MS_RDONLY, nullptr) == 0;
}

// The camera's first process, PID 1 of its namespace: its root made (the camera's root read-only but
// for the file systems it writes to, a /proc of its own, its /dev), then it says it is up and, as an
// init does, reaps the orphans that become its children.
[[noreturn]] void hold_camera(int ready, int cgroup) {
  std::string top = CAMERA_TOP;
  bool made =
      write(cgroup, "0", 1) == 1 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
      mount(top.c_str(), top.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
      mount(nullptr, top.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0 &&
      mount("proc", (top + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0 &&
      make_devices(top + "/dev") && chdir(top.c_str()) == 0 && mount(".", "/", nullptr, MS_MOVE, nullptr) == 0 &&
      chroot(".") == 0 && chdir("/") == 0;
  if (!made) {
    fprintf(stderr, "simcam: cannot make the camera's root (%s)\n", strerror(errno));
    _exit(127);
  }
  // Nothing of the init's stays open in the camera: neither the package's disk nor the findings' port.
  if (write(ready, "+", 1) != 1) _exit(127);
  syscall(SYS_close_range, 0u, ~0u, 0u);
  struct sigaction reaping = {};
  reaping.sa_handler = [](int) {};
  sigaction(SIGCHLD, &reaping, nullptr);
  while (true) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    pause();
  }
}

// The VM camera's own steps for a program: into the camera's mount namespace and root, without
// CAP_SYS_ADMIN and what DROPPED names (and CAP_SYS_PTRACE when asked), held to the namespace camera's
// system-call filter (camera_filter.h), the installer's mount calls to the camera's supervisor.
class VmSteps : public CameraSteps {
 public:
  VmSteps(const VmNamespaces& camera, int root, const Launch& launch) : camera_(camera), root_(root), launch_(launch) {}
  const char* enter() override {
    if (write(camera_.cgroup.get(), "0", 1) != 1) return "join the camera's control group";
    if (setns(camera_.ipc.get(), CLONE_NEWIPC) != 0 || setns(camera_.uts.get(), CLONE_NEWUTS) != 0 ||
        setns(camera_.net.get(), CLONE_NEWNET) != 0) {
      return "join the camera's namespaces";
    }
    if (setns(camera_.mount.get(), CLONE_NEWNS) != 0) return "join the camera's mount namespace";
    if (fchdir(root_) != 0 || chroot(".") != 0 || chdir("/") != 0) return "enter the camera's root";
    return nullptr;
  }
  const char* confine(int mounts) override {
    std::vector<unsigned> dropped(std::begin(DROPPED), std::end(DROPPED));
    dropped.push_back(CAP_SYS_ADMIN);
    if (launch_.traces_its_own_only) dropped.push_back(CAP_SYS_PTRACE);
    if (!drop_capabilities(dropped)) return "drop the capabilities the camera does without";
    return hold_to_camera_filter(launch_, mounts);
  }

 private:
  const VmNamespaces& camera_;
  int root_;
  const Launch& launch_;
};

// The number after `name` at the start of a line of a file of the kernel's (/proc/meminfo's
// "MemAvailable:", /proc/vmstat's "oom_kill "); 0 when it cannot be read.
unsigned long long kernel_figure(const char* path, const std::string& name) {
  Fd file(open(path, O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!file || !read_to_end(file.get(), text, 64 * 1024)) return 0;
  auto at = ("\n" + text).find("\n" + name);
  return at == std::string::npos ? 0 : strtoull(text.c_str() + at + name.size(), nullptr, 10);
}

// What the machine has free now, in KiB.
unsigned long long memory_available_kib() { return kernel_figure("/proc/meminfo", "MemAvailable:"); }

}  // namespace

unsigned long oom_kills() { return static_cast<unsigned long>(kernel_figure("/proc/vmstat", "oom_kill ")); }

bool VmCamera::prepare(const Job& job, const CameraRoot&, std::string& error) {
  if (job.arm_userland || job.host_libraries || job.wrap_output) {
    error =
        "the emulated machine runs the camera's own ARM programs, as they are: no emulator, no library of the "
        "workstation, no wrapping program";
    return false;
  }
  // Compiled once here, each program installs the filter as it stands.
  if (!compile_camera_filters()) {
    error = std::string("cannot compile the camera's system-call filter (") + strerror(errno) + ")";
    return false;
  }
  oom_kills_before_ = oom_kills();
  return true;
}

void VmCamera::make(const CameraRoot&) {
  // The camera's memory: what the machine has free now, the package laid, less the supervisor's room.
  unsigned long long available = memory_available_kib();
  if (available <= 2 * VM_SUPERVISOR_ROOM_KIB) {
    stop("the emulated machine has " + std::to_string(available / 1024) +
         " MiB free for the camera: too little (give --memory-limit more)");
  }
  Fd bound(open((std::string(VM_CGROUP_CAMERA) + "/memory.max").c_str(), O_WRONLY | O_CLOEXEC));
  std::string most = std::to_string((available - VM_SUPERVISOR_ROOM_KIB) * 1024);
  if (!bound || !write_all(bound.get(), most.data(), most.size())) {
    stop(std::string("cannot bound the camera's memory (") + strerror(errno) + ")");
  }
  camera_.cgroup = Fd(open((std::string(VM_CGROUP_CAMERA) + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  if (!camera_.cgroup) stop(std::string("cannot open the camera's control group (") + strerror(errno) + ")");
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) stop(std::string("cannot make the camera's pipe (") + strerror(errno) + ")");
  Fd ready(ends[0]), said_ready(ends[1]);
  // A fork into namespaces of its own, as the namespace camera's bubblewrap makes them: the child is
  // the camera's first process.
  holder_ = static_cast<pid_t>(syscall(
      SYS_clone, CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWNET | SIGCHLD, 0, 0, 0, 0));
  if (holder_ == 0) {
    ready.reset();
    hold_camera(said_ready.get(), camera_.cgroup.get());
  }
  said_ready.reset();
  char up = 0;
  bool ready_now = holder_ > 0 && read(ready.get(), &up, 1) == 1;
  if (!ready_now) stop(std::string("the camera could not be made (") + strerror(errno) + ")");
  std::string folder = "/proc/" + std::to_string(holder_) + "/";
  Fd pid(open((folder + "ns/pid").c_str(), O_RDONLY | O_CLOEXEC));
  camera_.mount = Fd(open((folder + "ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
  camera_.ipc = Fd(open((folder + "ns/ipc").c_str(), O_RDONLY | O_CLOEXEC));
  camera_.uts = Fd(open((folder + "ns/uts").c_str(), O_RDONLY | O_CLOEXEC));
  camera_.net = Fd(open((folder + "ns/net").c_str(), O_RDONLY | O_CLOEXEC));
  root_ = Fd(open((folder + "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!pid || !camera_.mount || !camera_.ipc || !camera_.uts || !camera_.net || !root_ ||
      setns(pid.get(), CLONE_NEWPID) != 0) {
    stop(std::string("cannot join the camera's namespaces (") + strerror(errno) + ")");
  }
}

pid_t VmCamera::start(const Launch& launch, Fd& mounts, std::string& error) {
  VmSteps steps(camera_, root_.get(), launch);
  return start_program(launch, steps, mounts, error);
}

bool VmCamera::ran_out_of_memory() const { return oom_kills() > oom_kills_before_; }
