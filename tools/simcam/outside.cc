#include "tools/simcam/outside.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <linux/keyctl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/io.h"
#include "camera/build_notes.h"
#include "decrypt/fd.h"
#include "installer/key_from_tool.h"
#include "tools/simcam/camera.h"
#include "tools/simcam/camera_run.h"
#include "tools/simcam/job.h"
#include "tools/simcam/machine.h"
#include "tools/simcam/memory_bound.h"
#include "tools/simcam/options.h"
#include "tools/simcam/report.h"
#include "tools/simcam/safe_text.h"
#include "tools/simcam/supervisor.h"
#include "tools/simcam/tree_stream.h"
#include "tools/simcam/vm_machine.h"

namespace {

// The descriptors the sandbox is started with (the supervisor's stream and results are in supervisor.h).
constexpr int INFO_FD = 5;        // the outer bubblewrap's --info-fd
constexpr int SUPERVISOR_FD = 6;  // simcam's own program, which the sandbox starts as the supervisor
constexpr int KEY_FD = 9;         // the key a tool hands its installer
// The sandbox runs as this user when simcam runs as root.
constexpr uid_t NOBODY = 65534;
// How long beyond --timeout simcam waits for the sandbox to end by itself (its set-up, the copy of a
// large package in and its digests) before it ends it.
constexpr std::uint64_t GRACE_SECONDS = 120;
constexpr std::size_t MOST_INPUT = 64 * 1024 * 1024;
constexpr std::size_t MOST_DIAGNOSTICS = 64 * 1024;
constexpr std::size_t CONSOLE_KEPT = 128 * 1024;
constexpr std::uint64_t RAMDISK_ROOM_KIB = 16 * 1024;
constexpr std::uint64_t PROGRESS_STEP = 64 * 1024 * 1024;
constexpr std::size_t NOT_KEPT_SHOWN = 10;
// Variables of simcam's environment that reach the installer; nothing else of it does. (The key's
// descriptor, KEY_DESCRIPTOR_VARIABLE, reaches it under a number of the sandbox's.)
// The camera's policy for the workstation installer, whole: its keys, product and release floor.
constexpr const char* PASSED_ON[] = {"OPENSSL_CONF",       "ASAN_OPTIONS",   "UBSAN_OPTIONS",       "LSAN_OPTIONS",
                                     SIGNING_KEY_VARIABLE, PRODUCT_VARIABLE, RELEASE_FLOOR_VARIABLE};
constexpr const char* KEY_VARIABLE = KEY_DESCRIPTOR_VARIABLE;
// The descriptors the sandbox starts with, each under its own number.
enum SandboxFd : int {
  SANDBOX_IN,
  SANDBOX_OUT,
  SANDBOX_ERR,  // the diagnostics pipe
  SANDBOX_STREAM,
  SANDBOX_RESULTS,
  SANDBOX_INFO,
  SANDBOX_SUPERVISOR,
  SANDBOX_FDS
};
static_assert(SANDBOX_STREAM == SUPERVISOR_STREAM_IN && SANDBOX_RESULTS == SUPERVISOR_RESULTS_OUT &&
              SANDBOX_INFO == INFO_FD && SANDBOX_SUPERVISOR == SUPERVISOR_FD && SANDBOX_FDS < KEY_FD &&
              MACHINE_FDS < KEY_FD && MACHINE_INFO == INFO_FD);
// What simcam waits for while the sandbox runs: slots of its poll.
enum WaitSlot : std::size_t { WAIT_SIGNALS, WAIT_DIAGNOSTICS, WAIT_INFO, WAIT_CONSOLE, WAIT_SLOTS };

int refuse(const std::string& message) {
  fprintf(stderr, "simcam: %s\n", message.c_str());
  return 2;
}

bool is_folder(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A program laid into the camera: where it lies here, and where there.
struct Program {
  std::string here, there;
};

// Everything simcam sends into the sandbox.
struct Send {
  Job job;
  std::vector<Program> programs;
  std::string input;
  Fd package, outside;
  std::vector<TreeEntry> package_entries, outside_entries;
  MachinePlan machine;  // with --vm
};

// The installer's standard input: the file given, else simcam's own unless it is a terminal or nothing.
bool standard_input(const Options& options, std::string& content) {
  if (options.stdin_given) {
    Fd file(open(options.stdin_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file || !read_to_end(file.get(), content, MOST_INPUT)) {
      refuse("cannot read " + options.stdin_file + " (" + strerror(errno) + ")");
      return false;
    }
    return true;
  }
  struct stat own, null;
  bool nothing = isatty(STDIN_FILENO) || fstat(STDIN_FILENO, &own) != 0 ||
                 (stat("/dev/null", &null) == 0 && own.st_rdev == null.st_rdev && S_ISCHR(own.st_mode));
  if (!nothing && !read_to_end(STDIN_FILENO, content, MOST_INPUT)) content.clear();
  return true;
}

bool checked_folder(const std::string& path, const char* what, Fd& folder, std::vector<TreeEntry>& entries) {
  if (!is_folder(path)) return refuse(std::string("no ") + what + " at " + path) == 0;
  folder = Fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string error;
  if (!folder || !list_tree(folder.get(), entries, error)) {
    return refuse("cannot read " + path + ": " + (folder ? error : strerror(errno))) == 0;
  }
  return true;
}

// The state files of the folder `path` (--camera-state), to lay at the camera's paths: hostile input,
// so regular files alone, below etc/ or var/, few and small, read through no link.
bool read_camera_state(const std::string& path, std::vector<StateFile>& files) {
  Fd folder;
  std::vector<TreeEntry> entries;
  if (!checked_folder(path, "folder of state files", folder, entries)) return false;
  for (const TreeEntry& entry : entries) {
    std::string top = entry.path.substr(0, entry.path.find('/'));
    if (top != "etc" && top != "var") {
      return refuse("--camera-state: " + safe_name(path + "/" + entry.path) +
                    ": only etc/ and var/ are the camera's state") == 0;
    }
    if (entry.kind == TreeEntry::Kind::folder) continue;
    if (entry.kind != TreeEntry::Kind::file) {
      return refuse("--camera-state: " + safe_name(path + "/" + entry.path) + ": not a regular file") == 0;
    }
    if (files.size() == MAX_STATE_FILES || entry.size > MAX_STATE_FILE_SIZE) {
      return refuse("--camera-state: " + safe_name(path) + ": at most " + std::to_string(MAX_STATE_FILES) +
                    " files of " + std::to_string(MAX_STATE_FILE_SIZE / 1024) + " KiB each") == 0;
    }
    Fd file(open_beneath(folder.get(), entry.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    std::string content;
    struct stat status;
    if (!file || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        !read_to_end(file.get(), content, MAX_STATE_FILE_SIZE)) {
      return refuse("--camera-state: cannot read " + safe_name(path + "/" + entry.path) + " as a small regular file") ==
             0;
    }
    files.push_back({"/" + entry.path, content});
  }
  return true;
}

// The programs of a camera in the emulated ARM machine: its own ARM busybox and the installer, as they
// are (the machine runs ARM programs itself), and the machine's own needs.
bool plan_machine_programs(const Options& options, Send& send) {
  if (!options.emulator.empty() || !options.wraps.empty() || !options.tracer.empty()) {
    return refuse(
               "--vm runs the camera's ARM programs in the emulated machine, as they are: no --emulator, "
               "--wrap or --trace-with") == 0;
  }
  std::string arm = arm_busybox();
  if (arm.empty() || !is_static_arm_elf(arm)) {
    return refuse(std::string("--vm needs an ARM busybox, linked statically, for the camera's userland, at ") +
                  ARM_BUSYBOX_DEFAULT + ": " + ARM_BUSYBOX_HOW) == 0;
  }
  if (std::string missing = plan_machine(options.installer, options.vm_init, options.memory_limit_mib, send.machine);
      !missing.empty()) {
    return refuse(missing) == 0;
  }
  send.programs = {{arm, BUSYBOX}, {options.installer, CAMERA_INSTALLER}};
  send.job.command = {CAMERA_INSTALLER};
  send.job.command.insert(send.job.command.end(), options.args.begin(), options.args.end());
  return true;
}

// The programs the run needs in the camera, and its command line there.
bool plan_programs(const Options& options, Send& send) {
  if (options.vm) return plan_machine_programs(options, send);
  Job& job = send.job;
  std::string busybox = find_program("busybox");
  if (busybox.empty() || !is_static_elf(busybox)) {
    return refuse("needs a statically linked busybox for the camera's userland: apt-get install busybox-static") == 0;
  }
  std::vector<std::string> command;
  bool dynamic = !is_static_elf(options.installer);
  auto add_program = [&](const std::string& here, const std::string& there) {
    send.programs.push_back({here, there});
    dynamic = dynamic || !is_static_elf(here);
    command.push_back(there);
  };
  if (!options.tracer.empty()) add_program(options.tracer, WRAP_PROGRAM_DIR + base_name(options.tracer));
  for (std::size_t i = 0; i < options.wraps.size(); ++i) {
    if (i > 0) {
      command.push_back(options.wraps[i]);
      continue;
    }
    std::string here = find_program(options.wraps[0]);
    if (here.empty()) return refuse("no program " + options.wraps[0] + " for --wrap") == 0;
    add_program(here, WRAP_PROGRAM_DIR + base_name(here));
  }
  std::string emulator;
  if (!options.emulator.empty()) {
    emulator = find_program(options.emulator);
    add_program(emulator, "/usr/bin/" + base_name(emulator));
  }
  send.programs.push_back({options.installer, CAMERA_INSTALLER});
  command.push_back(CAMERA_INSTALLER);
  command.insert(command.end(), options.args.begin(), options.args.end());
  job.command = command;
  job.host_libraries = dynamic;

  std::string userland = busybox;
  if (base_name(emulator).rfind("qemu-arm", 0) == 0) {
    std::string arm = arm_busybox();
    if (arm.empty()) {
      fprintf(stderr,
              "simcam: note: no ARM busybox at %s: the camera's shell and programs are this machine's "
              "busybox (to get it: %s)\n",
              ARM_BUSYBOX_DEFAULT, ARM_BUSYBOX_HOW);
    } else if (!kernel_at_least(6, 7)) {
      fprintf(stderr,
              "simcam: note: this kernel gives a user namespace no binfmt_misc of its own (Linux 6.7 "
              "does): the camera's shell and programs are this machine's busybox\n");
    } else {
      userland = arm;
      job.arm_userland = true;
      job.emulator = "/usr/bin/" + base_name(emulator);
    }
  }
  send.programs.insert(send.programs.begin(), {userland, BUSYBOX});
  return true;
}

void plan_environment(const Options& options, Job& job) {
  job.environment = {{"PATH", "/bin:/sbin:/usr/bin:/usr/sbin"}, {"HOME", "/root"}};
  if (options.onvif_set) job.environment.emplace_back("IS_ONVIF", options.onvif);
  // Nothing of the workstation's reaches the emulated machine: its paths are not there, a descriptor
  // does not reach it, and its camera build carries its key and policy.
  if (options.vm) return;
  for (const char* name : PASSED_ON) {
    if (const char* value = getenv(name)) job.environment.emplace_back(name, value);
  }
  const char* key = getenv(KEY_VARIABLE);
  std::uint64_t fd = 0;
  if (key != nullptr && number_field(key, fd, 1 << 20) && fcntl(static_cast<int>(fd), F_GETFD) >= 0) {
    job.key_descriptor = KEY_FD;
    job.environment.emplace_back(KEY_VARIABLE, std::to_string(KEY_FD));
  } else if (key != nullptr) {
    job.environment.emplace_back(KEY_VARIABLE, key);
  }
}

// Checks what was given and plans the run; 0, or the exit status after a message.
int plan(const Options& options, Send& send) {
  struct stat status;
  if (stat(options.installer.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      access(options.installer.c_str(), X_OK) != 0) {
    return refuse("no installer program at " + options.installer);
  }
  if (!is_folder(options.package)) return refuse("no package folder at " + options.package);
  if (!options.emulator.empty() && find_program(options.emulator).empty()) {
    if (options.emulator.rfind("qemu-", 0) == 0 && options.emulator.find("-static") != std::string::npos) {
      return refuse("no emulator " + options.emulator +
                    ": install Debian's qemu-user-static (apt-get install qemu-user-static)");
    }
    return refuse("no emulator " + options.emulator);
  }
  if (!options.tracer.empty() && access(options.tracer.c_str(), X_OK) != 0) {
    return refuse("no tracer program at " + options.tracer);
  }
  if (!options.outside.empty() && !is_folder(options.outside)) return refuse("no folder at " + options.outside);
  for (const std::string& folder : {options.keep, options.results}) {
    if (!folder.empty() && exists(folder)) return refuse(folder + " exists already; name a new folder");
  }
  if (find_program("bwrap").empty())
    return refuse("needs bubblewrap (bwrap) for its sandbox: apt-get install bubblewrap");
  if (!plan_programs(options, send)) return 2;
  if (!standard_input(options, send.input)) return 2;
  if (!checked_folder(options.package, "package folder", send.package, send.package_entries)) return 2;
  if (!exists(options.package + "/setup") && !exists(options.package + "/flash.bin")) {
    fprintf(stderr, "simcam: note: %s has neither setup/ nor flash.bin\n", safe_name(options.package).c_str());
  }
  if (!options.outside.empty() && !checked_folder(options.outside, "folder", send.outside, send.outside_entries))
    return 2;
  Job& job = send.job;
  plan_environment(options, job);
  job.sealcheck = options.sealcheck;
  job.break_shell = options.break_shell;
  job.ramdisk_room_set = options.ramdisk_room_set;
  job.ramdisk_room_kib = options.ramdisk_room_kib;
  job.timeout_seconds = options.timeout_seconds;
  job.digests = options.digests;
  job.keep = !options.keep.empty();
  job.wrap_output = !options.results.empty() && !options.wraps.empty();
  job.progress = options.progress && options.table_fd >= 0;
  job.outside = !options.outside.empty();
  if (!options.camera_state.empty() && !read_camera_state(options.camera_state, job.state_files)) return 2;
  // The camera's release file, as the installer's build noted it: reported before and after the run,
  // and laid holding the floor asked for.
  job.release_file = build_policy_of(options.installer).release_file;
  job.release_floor_set = options.release_floor_set;
  job.release_floor = options.release_floor;
  if (job.release_floor_set && job.release_file.empty()) {
    return refuse("--camera-release-floor: " + options.installer +
                  " has no release file (its build noted none beside it: INSTALLER_RELEASE_FILE)");
  }
  job.ramdisk_kib = tree_kib(send.package_entries) + RAMDISK_ROOM_KIB;
  job.outside_kib = tree_kib(send.outside_entries) + 1024;
  return 0;
}

// The outer sandbox: user, PID, mount, network (a loopback only), IPC, UTS and cgroup namespaces of its
// own; a root of its own holding the workstation's /usr read-only (the supervisor's libraries and
// bubblewrap), /proc and /dev of its own, and the folders the supervisor makes the camera in.
std::vector<std::string> sandbox_command(const std::string& bwrap) {
  std::vector<std::string> command = {bwrap};
  for (const std::vector<std::string>& part :
       {namespaces_of_its_own(),
        {"--uid", "0", "--gid", "0", "--cap-add", "ALL", "--die-with-parent", "--new-session", "--hostname", "camera"},
        read_only_usr()}) {
    command.insert(command.end(), part.begin(), part.end());
  }
  command.insert(command.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--dir", "/binfmt", "--dir",
                                 "/cam", "--info-fd", std::to_string(INFO_FD), "--",
                                 "/proc/self/fd/" + std::to_string(SUPERVISOR_FD), SUPERVISE_ARGUMENT});
  return command;
}

// In the child that becomes bubblewrap: never root of the workstation, gone with simcam, holding only
// the descriptors the sandbox is given.
[[noreturn]] void become_sandbox(std::vector<std::string> command, const std::vector<int>& fds, int key, pid_t simcam,
                                 const MemoryBound& bound) {
  if (bound.made() && !bound.join()) {
    fprintf(stderr, "simcam: cannot move the sandbox into its cgroup (%s)\n", strerror(errno));
    _exit(127);
  }
  if (geteuid() == 0) {
    // (In a user namespace, setgroups may be denied, and there are no groups to give up.)
    bool dropped = (setgroups(0, nullptr) == 0 || errno == EPERM) && setresgid(NOBODY, NOBODY, NOBODY) == 0 &&
                   setresuid(NOBODY, NOBODY, NOBODY) == 0;
    // In a user namespace that maps no nobody, its root stays: it is no root of the machine's.
    if (!dropped && errno != EINVAL) {
      fprintf(stderr, "simcam: cannot run the sandbox as nobody (%s)\n", strerror(errno));
      _exit(127);
    }
  }
  // A session keyring of its own, new and empty: the one it would inherit is its runner's, with the
  // runner's credentials (a kernel without keyrings has none to inherit).
  if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS) {
    fprintf(stderr, "simcam: cannot give the sandbox a session keyring of its own (%s)\n", strerror(errno));
    _exit(127);
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != simcam) _exit(127);
  // Each descriptor at its number (the sandbox's are fewer than the key's number).
  const int count = static_cast<int>(fds.size());
  if (count >= KEY_FD) _exit(127);
  int moved[KEY_FD];
  for (int i = 0; i < count; ++i) moved[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, 100);
  int moved_key = key >= 0 ? fcntl(key, F_DUPFD_CLOEXEC, 100) : -1;
  for (int i = 0; i < count; ++i) {
    if (moved[i] < 0 || dup2(moved[i], i) != i) _exit(127);
  }
  if (key >= 0 && (moved_key < 0 || dup2(moved_key, KEY_FD) != KEY_FD)) _exit(127);
  syscall(SYS_close_range, static_cast<unsigned>(count), static_cast<unsigned>(KEY_FD) - 1, 0u);
  syscall(SYS_close_range, static_cast<unsigned>(KEY_FD) + 1, ~0u, 0u);
  if (key < 0) close(KEY_FD);
  if (chdir("/") != 0) _exit(127);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  std::vector<char*> argv;
  for (std::string& arg : command) argv.push_back(arg.data());
  argv.push_back(nullptr);
  char path[] = "PATH=/usr/bin:/bin";
  char* environment[] = {path, nullptr};
  execve(argv[0], argv.data(), environment);
  fprintf(stderr, "simcam: cannot start %s (%s)\n", argv[0], strerror(errno));
  _exit(127);
}

// The sandbox as it runs: bubblewrap's process, its first process inside, and the pipes.
struct Sandbox {
  pid_t bwrap = -1;
  pid_t first = -1;  // the outer sandbox's first process (its PID namespace ends with it)
  Fd stream, results, diagnostics, info;
  Fd console;  // the emulated machine's console (--vm)
  Fd handle;   // bubblewrap's process, by a descriptor that no later process of its number answers to (--vm)
};

bool start_sandbox(const Send& send, const MemoryBound& bound, Sandbox& sandbox) {
  int stream[2], results[2], diagnostics[2], info[2];
  if (pipe2(stream, O_CLOEXEC) != 0 || pipe2(results, O_CLOEXEC) != 0 || pipe2(diagnostics, O_CLOEXEC) != 0 ||
      pipe2(info, O_CLOEXEC) != 0) {
    return refuse(std::string("cannot make the sandbox's pipes (") + strerror(errno) + ")") == 0;
  }
  widen_pipe(stream[1]);
  widen_pipe(results[1]);
  Fd null(open("/dev/null", O_RDWR | O_CLOEXEC));
  Fd self(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!null || !self) return refuse(std::string("cannot find simcam's own program (") + strerror(errno) + ")") == 0;
  std::vector<std::string> command = sandbox_command(find_program("bwrap"));
  std::vector<int> fds(SANDBOX_FDS);
  fds[SANDBOX_IN] = fds[SANDBOX_OUT] = null.get();
  fds[SANDBOX_ERR] = diagnostics[1];
  fds[SANDBOX_STREAM] = stream[0];
  fds[SANDBOX_RESULTS] = results[1];
  fds[SANDBOX_INFO] = info[1];
  fds[SANDBOX_SUPERVISOR] = self.get();
  int key = send.job.key_descriptor >= 0 ? atoi(getenv(KEY_VARIABLE)) : -1;
  pid_t simcam = getpid();
  sandbox.bwrap = fork();
  if (sandbox.bwrap == 0) become_sandbox(command, fds, key, simcam, bound);
  for (int fd : {stream[0], results[1], diagnostics[1], info[1]}) close(fd);
  sandbox.stream = Fd(stream[1]);
  sandbox.results = Fd(results[0]);
  sandbox.diagnostics = Fd(diagnostics[0]);
  sandbox.info = Fd(info[0]);
  if (sandbox.bwrap < 0) return refuse(std::string("cannot start the sandbox (") + strerror(errno) + ")") == 0;
  return true;
}

// Sends the job, the programs, standard input and the trees into the sandbox.
struct Sender {
  const Send& send;
  int fd;
  std::function<void(std::uint64_t)> sent;
  std::string error;
  SentDigests* digests = nullptr;  // the package's files as sent, hashed here (--sealed-digests)

  void operator()() {
    StreamWriter out(fd);
    write_job(out, send.job);
    for (const Program& program : send.programs) {
      Fd file(open(program.here.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat status;
      if (!file || fstat(file.get(), &status) != 0 ||
          !write_program(out, program.there, file.get(), static_cast<std::uint64_t>(status.st_size))) {
        error = "cannot send " + program.here + " into the camera";
        return;
      }
    }
    write_programs_end(out);
    write_stdin(out, send.input);
    out.line({"tree", "package"});
    if (!write_tree(out, send.package.get(), send.package_entries, sent, error, false, digests)) return;
    if (send.job.outside) {
      out.line({"tree", "outside"});
      if (!write_tree(out, send.outside.get(), send.outside_entries, nullptr, error)) return;
    }
    if (!out.flush()) error = std::string("cannot send into the camera (") + strerror(out.error()) + ")";
  }
};

// The emulated ARM machine (--vm) in its sandbox: the stream into the camera written whole onto the
// machine's disk first (the machine reads it from there), its initramfs, and qemu started with them,
// its console and the findings' port each a pipe to simcam.
bool start_machine(const Send& send, const MemoryBound& bound, Sender& sender, Sandbox& sandbox) {
  Fd disk, initramfs;
  std::string error;
  auto write_stream = [&](int fd, std::string& why) {
    sender.fd = fd;
    sender();
    why = sender.error;
    return why.empty();
  };
  if (!make_disk(write_stream, disk, error) || !make_initramfs(send.machine, initramfs, error)) {
    return refuse(error) == 0;
  }
  int console[2], findings[2], diagnostics[2], info[2];
  if (pipe2(console, O_CLOEXEC) != 0 || pipe2(findings, O_CLOEXEC) != 0 || pipe2(diagnostics, O_CLOEXEC) != 0 ||
      pipe2(info, O_CLOEXEC) != 0) {
    return refuse(std::string("cannot make the machine's pipes (") + strerror(errno) + ")") == 0;
  }
  widen_pipe(findings[1]);
  Fd null(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return refuse(std::string("cannot open /dev/null (") + strerror(errno) + ")") == 0;
  std::vector<int> fds(MACHINE_FDS);
  fds[MACHINE_IN] = fds[MACHINE_OUT] = null.get();
  fds[MACHINE_ERR] = diagnostics[1];
  fds[MACHINE_CONSOLE] = console[1];
  fds[MACHINE_FINDINGS] = findings[1];
  fds[MACHINE_INFO] = info[1];
  fds[MACHINE_INITRAMFS] = initramfs.get();
  fds[MACHINE_DISK] = disk.get();
  std::vector<std::string> command = machine_command(find_program("bwrap"), send.machine);
  pid_t simcam = getpid();
  sandbox.bwrap = fork();
  if (sandbox.bwrap == 0) become_sandbox(command, fds, -1, simcam, bound);
  if (sandbox.bwrap > 0) sandbox.handle = Fd(static_cast<int>(syscall(SYS_pidfd_open, sandbox.bwrap, 0)));
  for (int fd : {console[1], findings[1], diagnostics[1], info[1]}) close(fd);
  sandbox.console = Fd(console[0]);
  sandbox.results = Fd(findings[0]);
  sandbox.diagnostics = Fd(diagnostics[0]);
  sandbox.info = Fd(info[0]);
  if (sandbox.bwrap < 0) return refuse(std::string("cannot start the machine (") + strerror(errno) + ")") == 0;
  return true;
}

// The most that an honest camera's findings take of the stream: its output as kept, a record of each
// entry laid with its names escaped and its digest, and room for the rest; and what its RAM disk can
// hold, for the trees.
constexpr std::uint64_t FINDINGS_ROOM = 48ULL * 1024 * 1024;
std::uint64_t table_most(const Send& send) {
  std::uint64_t most = FINDINGS_ROOM;
  for (const auto* entries : {&send.package_entries, &send.outside_entries}) {
    for (const TreeEntry& entry : *entries) most += 4 * (entry.path.size() + entry.target.size()) + 512;
  }
  return most;
}
std::uint64_t trees_most(const Send& send) { return (send.machine.memory_mib + 64) * 1024 * 1024; }

// Reads what comes out of the sandbox: progress (passed on to the table's reader), the table, and the
// trees asked for.
struct Receiver {
  const Options& options;
  int fd;
  std::mutex& table_lock;
  StreamWriter* table_out;
  // How much of the stream the table and then the trees may take: a stream the camera's own kernel
  // made (--vm) is untrusted data, read no further than an honest camera's findings could go.
  std::uint64_t table_most = UINT64_MAX, trees_most = UINT64_MAX;
  std::size_t files_most = SIZE_MAX;
  const std::vector<TreeEntry>* given = nullptr;  // what the camera was given, which its table names alone
  std::uint64_t file_most = INT64_MAX;            // a file's length in the trees
  CameraRun run{};
  bool run_received = false;  // the findings came
  bool whole = false;         // and every tree asked for
  std::vector<std::string> not_kept{};
  std::string error{};

  // What ends the camera once its findings are read, or cannot be (--vm: the machine is ended at once,
  // rather than read to its end, and rather than waited for: the machine's init waits for that end).
  std::function<void()> end_camera{};

  void operator()() {
    receive();
    if (end_camera) end_camera();
    // The rest passed over to its end, so that the sandbox, which may still be writing, ends.
    char block[64 * 1024];
    while (!whole) {
      ssize_t got = read(fd, block, sizeof block);
      if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
  }

  void receive() {
    StreamReader in(fd);
    in.limit(table_most);
    std::string line;
    while (true) {
      if (!in.line(line)) {
        error = in.error().empty() ? "no table came out of the sandbox" : in.error();
        return;
      }
      ProgressRecord progress;
      if (!read_progress(line, progress)) break;
      if (table_out != nullptr) {
        std::lock_guard<std::mutex> held(table_lock);
        table_out->line(progress_fields(progress));
        table_out->flush();
      }
    }
    if (!read_camera_run_after(line, in, run, error, files_most)) return;
    if (!names_what_was_given()) return;
    run_received = true;
    in.limit(trees_most == UINT64_MAX ? UINT64_MAX : in.left() + trees_most);
    if (!receive_tree(in, options.keep, 01777, &not_kept) ||
        !receive_tree(in, options.wraps.empty() || options.results.empty() ? "" : options.results + "/wrap", 0777)) {
      return;
    }
    whole = true;
  }

  // Whether every file the table names is one the camera was given.
  bool names_what_was_given() {
    if (given == nullptr) return true;
    std::unordered_set<std::string> paths;
    for (const TreeEntry& entry : *given) paths.insert(entry.path);
    for (const FileRecord& file : run.files) {
      if (paths.count(file.path) == 0) {
        error = "the table names a file the camera was not given: " + safe_name(file.path);
        return false;
      }
    }
    return true;
  }

  // The tree sent back into the new folder `folder`, setuid and setgid bits left out.
  // With `not_kept`, what cannot be laid out is named there and the rest is kept.
  bool receive_tree(StreamReader& in, const std::string& folder, mode_t mask,
                    std::vector<std::string>* not_kept = nullptr) {
    if (folder.empty()) return true;
    Fd top(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<TreeEntry> entries;
    if (!top || !read_tree(in, top.get(), mask, entries, error, not_kept, file_most)) {
      error = "cannot lay out " + folder + ": " + (top ? error : strerror(errno));
      return false;
    }
    return true;
  }
};

Fd interruption_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&signals, signal);
  return Fd(sigprocmask(SIG_BLOCK, &signals, nullptr) == 0 ? signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK) : -1);
}

pid_t first_process(const std::string& info) {
  const std::string key = "\"child-pid\":";
  auto at = info.find(key);
  return at == std::string::npos ? -1 : static_cast<pid_t>(strtol(info.c_str() + at + key.size(), nullptr, 10));
}

// How the wait for the sandbox ended.
struct Waited {
  int signal = 0;  // an interruption
  bool out_of_time = false;
  int status = 0;           // bubblewrap's
  std::string diagnostics;  // what the sandbox said on its standard error
  std::string console;      // the end of what the emulated machine's console said (--vm)
};

void end_sandbox(const Sandbox& sandbox) {
  if (sandbox.first > 0) kill(sandbox.first, SIGKILL);
  kill(sandbox.bwrap, SIGKILL);
}

// Waits for bubblewrap to end, keeping what it says, ending it whole on an interruption or when the
// time is up.
Waited wait_for_sandbox(Sandbox& sandbox, int signals, std::uint64_t seconds) {
  Waited waited;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string info;
  bool ended = false;
  while (!ended || sandbox.diagnostics || sandbox.console) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd waiting[WAIT_SLOTS] = {};
    waiting[WAIT_SIGNALS] = {signals, POLLIN, 0};
    waiting[WAIT_DIAGNOSTICS] = {sandbox.diagnostics.get(), POLLIN, 0};
    waiting[WAIT_INFO] = {sandbox.info.get(), POLLIN, 0};
    waiting[WAIT_CONSOLE] = {sandbox.console.get(), POLLIN, 0};
    int ready = poll(waiting, WAIT_SLOTS, ended ? 1000 : static_cast<int>(std::max<long long>(0, left.count())));
    if (ready == 0 && !ended && waited.signal == 0) {
      waited.out_of_time = true;
      end_sandbox(sandbox);
    }
    char block[4096];
    if (waiting[WAIT_DIAGNOSTICS].revents != 0) {
      ssize_t got = read(sandbox.diagnostics.get(), block, sizeof block);
      if (got <= 0)
        sandbox.diagnostics.reset();
      else if (waited.diagnostics.size() < MOST_DIAGNOSTICS)
        waited.diagnostics.append(block, static_cast<std::size_t>(got));
    }
    if (waiting[WAIT_CONSOLE].revents != 0) {
      ssize_t got = read(sandbox.console.get(), block, sizeof block);
      if (got <= 0) {
        sandbox.console.reset();
      } else {
        // Its end: a panic comes last, whatever came before it.
        waited.console.append(block, static_cast<std::size_t>(got));
        if (waited.console.size() > CONSOLE_KEPT) waited.console.erase(0, waited.console.size() - CONSOLE_KEPT);
      }
    }
    if (waiting[WAIT_INFO].revents != 0) {
      ssize_t got = read(sandbox.info.get(), block, sizeof block);
      if (got <= 0)
        sandbox.info.reset();
      else
        info.append(block, static_cast<std::size_t>(got));
      if (sandbox.first <= 0) sandbox.first = first_process(info);
    }
    signalfd_siginfo signal;
    while (read(signals, &signal, sizeof signal) == sizeof signal) {
      if (signal.ssi_signo != SIGCHLD && waited.signal == 0) {
        waited.signal = static_cast<int>(signal.ssi_signo);
        end_sandbox(sandbox);
      }
    }
    if (!ended && waitpid(sandbox.bwrap, &waited.status, WNOHANG) == sandbox.bwrap) ended = true;
  }
  return waited;
}

// What the sandbox said on its standard error (the supervisor's reasons, bubblewrap's), framed and
// escaped as the camera's output is: a name of the package's may be in it, and no line of it may pass
// for simcam's or a tool's.
void print_diagnostics(const std::string& said) {
  std::string shown = safe_output(said), framed = "simcam: the sandbox said:\n";
  for (std::size_t start = 0, end; start < shown.size(); start = end + 1) {
    end = std::min(shown.find('\n', start), shown.size());
    framed += "   | " + shown.substr(start, end - start) + "\n";
  }
  fputs(framed.c_str(), stderr);
}

// Names what of the RAM disk could not be kept in `folder` (the first few, and how many), after the
// findings; the run's status stands, since what was kept and the findings are whole.
int name_not_kept(const std::string& folder, const std::vector<std::string>& not_kept, int status) {
  for (std::size_t i = 0; i < std::min(not_kept.size(), NOT_KEPT_SHOWN); ++i) {
    fprintf(stderr, "simcam: not kept in %s: %s\n", safe_name(folder).c_str(), safe_line(not_kept[i]).c_str());
  }
  fprintf(stderr, "simcam: %zu entries of the RAM disk not kept in %s (%s); the rest is there\n", not_kept.size(),
          safe_name(folder).c_str(),
          not_kept.size() > NOT_KEPT_SHOWN ? ("the first " + std::to_string(NOT_KEPT_SHOWN) + " named above").c_str()
                                           : "named above");
  return status;
}

// The results asked for: the report, the results folder, the table for a tool. The exit status.
int give_results(const Options& options, const CameraRun& run, std::mutex& table_lock, StreamWriter* table_out) {
  if (!options.quiet) {
    printf("== %s: installer %s\n%s", options.vm ? "emulated ARM camera" : "simulated camera",
           safe_name(options.installer).c_str(), report_text(run, options.timeout_seconds).c_str());
    fflush(stdout);
  }
  std::string error;
  Fd results(options.results.empty() ? -1 : open(options.results.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!options.results.empty() && (!results || !write_results_folder(results.get(), run, error))) {
    return refuse(error.empty() ? "cannot write into " + options.results : error);
  }
  if (table_out != nullptr) {
    std::lock_guard<std::mutex> held(table_lock);
    write_camera_run(*table_out, run);
    if (!table_out->flush())
      return refuse(std::string("cannot write the table (") + strerror(table_out->error()) + ")");
  }
  if (run.ending == Ending::timed_out) {
    // A tool that reads the table and asked for no report names the time-out in its own words, with the
    // time limit its user gave it (of which this run had only what was left).
    if (table_out != nullptr && options.quiet) return 2;
    return refuse("the run did not end within " + std::to_string(options.timeout_seconds) +
                  " s (--timeout): the camera was ended");
  }
  return run.status();
}

// A run that the kernel cut short (out of memory, a panic) is a verdict on the package, not the
// installer's status: 1, as for any run that is not clean, unless the results could not be given.
int verdict_status(const CameraRun& run, int status) {
  bool cut_short = run.ending == Ending::out_of_memory || run.ending == Ending::kernel_panic;
  return cut_short && status == run.status() ? 1 : status;
}

// The emulated machine ended the camera's run before the camera reported, as `ending` says (its kernel
// panicked, or ended the camera's supervisor for want of memory its kernel keeps for itself, which no
// control group of the camera's counts): a table that says only that, with what the kernel said.
int machine_ended(const Options& options, Ending ending, const std::vector<std::string>& reports, Receiver& receiver,
                  std::mutex& table_lock, StreamWriter* table_out) {
  CameraRun run;
  run.unreported = true;
  run.exited = false;
  run.code = SIGKILL;
  run.ending = ending;
  run.kernel_reports = reports;
  run.emulated_machine = true;
  run.sent = std::move(receiver.run.sent);  // simcam's own
  return verdict_status(run, give_results(options, run, table_lock, table_out));
}

// The sandbox passed its memory bound and the kernel ended processes of it: the table the supervisor
// sent, if it lived to send it, with that ending, else one that says only that (the rest unknown).
int out_of_memory(const Options& options, MemoryBound& bound, Receiver& receiver, std::mutex& table_lock,
                  StreamWriter* table_out) {
  fprintf(stderr,
          "simcam: the sandbox passed its memory bound of %llu MiB (--memory-limit; it held at most %llu MiB): "
          "the kernel ended processes of it\n",
          static_cast<unsigned long long>(bound.limit_mib()),
          static_cast<unsigned long long>(bound.peak_bytes() >> 20));
  bound.remove();
  CameraRun run;
  if (receiver.run_received) {
    run = std::move(receiver.run);
  } else {
    run.unreported = true;
    run.exited = false;
    run.code = SIGKILL;
    run.sent = std::move(receiver.run.sent);  // simcam's own, whatever the camera reported
  }
  run.ending = Ending::out_of_memory;
  return verdict_status(run, give_results(options, run, table_lock, table_out));
}

}  // namespace

int run_outside(int argc, char** argv) {
  Options options;
  bool help = false;
  if (!parse_options(argc, argv, options, help)) {
    if (!help) return 2;
    print_usage(stdout);
    return 0;
  }
  // Gone with whoever started it: a tool killed (SIGKILL) takes the sandbox with it.
  pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) return 2;
  signal(SIGPIPE, SIG_IGN);

  Send send;
  if (int refused = plan(options, send); refused != 0) return refused;
  for (const std::string& folder : {options.keep, options.results}) {
    if (!folder.empty() && mkdir(folder.c_str(), 0755) != 0)
      return refuse("cannot make " + folder + " (" + strerror(errno) + ")");
  }
  if (!options.results.empty() && send.job.wrap_output && mkdir((options.results + "/wrap").c_str(), 0755) != 0) {
    return refuse("cannot make " + options.results + "/wrap (" + strerror(errno) + ")");
  }

  MemoryBound bound;
  std::string unbounded;
  std::uint64_t limit_mib = options.memory_limit_mib != 0 ? options.memory_limit_mib : DEFAULT_MEMORY_LIMIT_MIB;
  if (!bound.make(limit_mib, unbounded) && MemoryBound::enclosing_limit_mib() != 0) {
    fprintf(stderr,
            "simcam: note: memory is bounded in total by the cgroup simcam runs in (%llu MiB), not by one of "
            "the camera's own (%s): a package that passes it is not named out_of_memory\n",
            static_cast<unsigned long long>(MemoryBound::enclosing_limit_mib()), unbounded.c_str());
  } else if (!bound.made() && options.vm) {
    // The machine's memory is its own: the package cannot take more, whoever runs it.
    fprintf(stderr,
            "simcam: note: the emulated machine's memory (%llu MiB) bounds what the package takes; qemu's own is not "
            "bounded in total (%s): run as root for that\n",
            static_cast<unsigned long long>(send.machine.memory_mib), unbounded.c_str());
  } else if (!bound.made()) {
    fprintf(stderr,
            "simcam: note: memory is bounded per process only, not in total (%s): run as root, or under "
            "systemd-run --user --scope -p MemoryMax=%lluM -p MemorySwapMax=0 -p TasksMax=%llu where a user "
            "manager runs\n",
            unbounded.c_str(), static_cast<unsigned long long>(limit_mib),
            static_cast<unsigned long long>(SANDBOX_TASKS));
  }
  // Unheard, an interruption would leave the camera running: no run without it.
  Fd signals = interruption_signals();
  if (!signals) return refuse(std::string("cannot hear signals (") + strerror(errno) + ")");
  std::mutex table_lock;
  std::unique_ptr<StreamWriter> table_out;
  if (options.table_fd >= 0) table_out = std::make_unique<StreamWriter>(options.table_fd);

  std::uint64_t total = 0;
  for (const TreeEntry& entry : send.package_entries) total += entry.kind == TreeEntry::Kind::file ? entry.size : 0;
  std::uint64_t copied = 0, shown = 0;
  auto sent = [&](std::uint64_t bytes) {
    copied += bytes;
    if (!send.job.progress || copied - shown < PROGRESS_STEP) return;
    shown = copied;
    std::lock_guard<std::mutex> held(table_lock);
    table_out->line(progress_fields({STEP_COPYING, copied, total}));
    table_out->flush();
  };
  Sandbox sandbox;
  SentDigests digests;
  Sender sender{send, -1, sent, "", options.sealed_digests ? &digests : nullptr};
  if (options.vm ? !start_machine(send, bound, sender, sandbox) : !start_sandbox(send, bound, sandbox)) return 2;
  sender.fd = sandbox.stream.get();
  Receiver receiver{.options = options,
                    .fd = sandbox.results.get(),
                    .table_lock = table_lock,
                    .table_out = send.job.progress ? table_out.get() : nullptr};
  if (options.vm) {
    receiver.table_most = table_most(send);
    receiver.files_most = send.package_entries.size();
    receiver.given = &send.package_entries;
    receiver.file_most = send.machine.memory_mib * 1024 * 1024;  // what its RAM disk could hold
    receiver.trees_most = send.job.keep ? trees_most(send) : 0;
    // Its qemu dies with it (--die-with-parent).
    receiver.end_camera = [&sandbox] { syscall(SYS_pidfd_send_signal, sandbox.handle.get(), SIGKILL, nullptr, 0); };
  }
  // The emulated machine read the stream from its disk, written whole before it started.
  std::thread sending;
  if (!options.vm) {
    sending = std::thread([&] {
      sender();
      sandbox.stream.reset();
    });
  }
  std::thread receiving([&] { receiver(); });
  Waited waited = wait_for_sandbox(sandbox, signals.get(), options.timeout_seconds + GRACE_SECONDS);
  if (sending.joinable()) sending.join();
  receiving.join();

  if (waited.signal != 0) {
    fprintf(stderr, "simcam: interrupted (%s): the camera was ended\n", strsignal(waited.signal));
    return 128 + waited.signal;
  }
  // What was sent is simcam's to say: whatever the sandbox's table held in its place is replaced.
  receiver.run.sent.clear();
  for (const auto& [path, sha256] : digests) receiver.run.sent.push_back({path, sha256});
  if (bound.out_of_memory()) return out_of_memory(options, bound, receiver, table_lock, table_out.get());
  bound.remove();
  if (waited.out_of_time) {
    return refuse(std::string(options.vm ? "the emulated machine" : "the simulated camera") + " did not end within " +
                  std::to_string(options.timeout_seconds + GRACE_SECONDS) + " s: it was ended");
  }
  std::vector<std::string> reports = options.vm ? kernel_reports(waited.console) : std::vector<std::string>();
  if (!receiver.run_received && kernel_panicked(reports)) {
    std::string panic;
    for (const std::string& report : reports) {
      if (panic.empty() && kernel_panicked({report})) panic = report;
    }
    fprintf(stderr, "simcam: the emulated machine's kernel panicked (%s): the machine ended\n",
            safe_line(panic).c_str());
    return machine_ended(options, Ending::kernel_panic, reports, receiver, table_lock, table_out.get());
  }
  if (!receiver.run_received && kernel_killed_for_memory(reports)) {
    // What the machine said beside it, which may hold another reason.
    std::string said = waited.diagnostics + init_said(waited.console);
    if (!said.empty()) print_diagnostics(said);
    fprintf(stderr, "simcam: the emulated machine ran out of memory, and its kernel ended the camera's supervisor\n");
    return machine_ended(options, Ending::out_of_memory, reports, receiver, table_lock, table_out.get());
  }
  // What the machine's init said of itself, beside what qemu and bubblewrap said.
  if (options.vm) waited.diagnostics += init_said(waited.console);
  if (!receiver.run_received) {
    // Without findings, the kernel's reports may say why (its OOM killer's, say).
    for (const std::string& report : reports) waited.diagnostics += "the machine's kernel: " + report + "\n";
    if (!waited.diagnostics.empty()) print_diagnostics(waited.diagnostics);
    if (waited.diagnostics.find("bwrap:") != std::string::npos) {
      refuse("cannot make the sandbox");
      return refuse(sandbox_advice(waited.diagnostics));
    }
    const std::string camera = options.vm ? "the emulated camera" : "the simulated camera";
    if (!waited.diagnostics.empty()) return refuse(camera + " failed (its reason above)");
    return refuse(camera + " failed: " + (receiver.error.empty() ? sender.error : receiver.error));
  }
  if (!waited.diagnostics.empty()) print_diagnostics(waited.diagnostics);
  // The findings first, whatever became of the copies asked for after them.
  receiver.run.kernel_reports = reports;
  receiver.run.emulated_machine = options.vm;
  int status = verdict_status(receiver.run, give_results(options, receiver.run, table_lock, table_out.get()));
  if (!receiver.whole) {
    return refuse("the findings are written, but " + (receiver.error.empty() ? sender.error : receiver.error));
  }
  return receiver.not_kept.empty() ? status : name_not_kept(options.keep, receiver.not_kept, status);
}
