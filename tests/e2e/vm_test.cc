// The emulated ARM camera (simcam --vm): what only a machine with a kernel of its own shows, and what it
// holds against a package that takes the machine over, each tried from inside the machine and checked
// from outside it: the workstation's network, the findings' port, the emulator's own sandbox, the time
// limit and what is left after it, a lying init, and the kernel's own reports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "decrypt/fd.h"
#include "tests/e2e/e2e_settings.h"
#include "tests/support/refused_calls.h"
#include "tests/support/test_support.h"

extern char** environ;

using e2e::setting;
using test::read_file;
using test::write_file;

namespace {

namespace fs = std::filesystem;

const std::string KERNEL_FOLDER = "/opt/camfw-armhf-kernel";

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }
bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The processes below `pid`, by /proc's parent links.
std::set<pid_t> descendants_of(pid_t pid) {
  std::set<pid_t> found = {pid};
  for (bool more = true; more;) {
    more = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t parent = 0;
      rest >> state >> parent;
      pid_t child = std::stoi(name);
      if (found.count(parent) > 0 && found.insert(child).second) more = true;
    }
  }
  found.erase(pid);
  return found;
}

std::string command_name(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The emulator among the processes below `pid`, once it runs; -1 if it never does within a minute.
pid_t emulator_below(pid_t pid) {
  for (int tries = 0; tries < 600; ++tries) {
    for (pid_t child : descendants_of(pid)) {
      if (command_name(child) == "qemu-system-arm") return child;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

bool gone(pid_t pid, const std::string& name) { return command_name(pid) != name; }

class VmCamera : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the simulated camera needs root";
    ASSERT_TRUE(e2e::in_vm()) << "the emulated camera's tests run in a suite with VM=yes";
    ASSERT_FALSE(setting("INSTALLER").empty()) << "INSTALLER is not set";
    ASSERT_FALSE(e2e::key_file().empty()) << "neither KEY_FILE nor a KEY_STAMP naming one is set";
  }

  std::string seal(const std::string& plaintext) {
    return test::encrypt(plaintext, e2e::package_key(), test::Encryptor::openssl_command);
  }
  void put(const std::string& relative, const std::string& content, int mode = 0644) {
    fs::create_directories(fs::path(package_ + "/" + relative).parent_path());
    write_file(package_ + "/" + relative, content, mode);
  }
  // A package whose check runs `script`, for a camera with the verification tool (no trailer).
  void package(const std::string& script) {
    put("setup/check", seal("#!/bin/sh\n" + script + "\n"), 0755);
    put("setup/patch", seal("#!/bin/sh\nexit 0\n"), 0755);
    put("flash.bin", seal(test::pseudo_random_bytes(5000, 3)));
  }
  std::vector<std::string> command(const std::vector<std::string>& options, const std::string& camera = "--vm") {
    fs::remove_all(results_);
    std::vector<std::string> argv = {setting("SIMCAM"), "--quiet", "--sealcheck", "--results", results_};
    if (camera == "--vm") {
      argv.push_back("--vm");
    } else {
      argv.insert(argv.end(), {"--emulator", setting("EMULATOR")});
    }
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {setting("INSTALLER"), package_});
    return argv;
  }
  test::Ran run(const std::vector<std::string>& options = {}) { return test::run_capturing(command(options)); }
  std::string finding(const std::string& name) { return read_file(results_ + "/" + name); }

  // simcam started in the background, for a test that looks at it while it runs.
  pid_t start(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  static int wait_for(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  test::TempDir dir_;
  std::string package_ = dir_ / "package";
  std::string results_ = dir_ / "results";
};

// A camera whose package brings the sandbox tests' probe, built for ARM, as setup/probe: what a
// package's scripts try beyond what busybox does.
class VmProbe : public VmCamera {
 protected:
  void SetUp() override {
    VmCamera::SetUp();
    if (std::string(VM_ARM_PROBE).empty()) GTEST_SKIP() << "no ARM compiler (apt-get install g++-arm-linux-gnueabihf)";
  }
  void package(const std::string& script) {
    VmCamera::package(script);
    put("setup/probe", seal(read_file(VM_ARM_PROBE)), 0755);
  }
};

// The kernel the package meets is the machine's own ARM kernel, not the workstation's, which
// qemu-user passes through to the namespace camera: the one behaviour of the two cameras that differs,
// and the reason for this camera. Its remount is that kernel's own too.
TEST_F(VmCamera, RunsTheCameraBuildOnAnArmKernelOfItsOwn) {
  std::string kernel_package = read_file(KERNEL_FOLDER + "/package");
  std::string release = kernel_package.substr(std::string("linux-image-").size());
  release.erase(release.find_last_not_of('\n') + 1);
  package("uname -m\nuname -r\ngrep ' /mnt/ramdisk ' /proc/mounts | tail -n 1 | grep -o 'size=[0-9]*k'");

  test::Ran vm = run();
  ASSERT_EQ(vm.status, 0) << vm.err;
  EXPECT_EQ(finding("stdout"), "armv7l\n" + release + "\nsize=2097152k\n");

  ASSERT_EQ(test::run_capturing(command({}, "--emulator")).status, 0);
  struct utsname workstation;
  ASSERT_EQ(uname(&workstation), 0);
  EXPECT_EQ(finding("stdout"), std::string("armv7l\n") + workstation.release + "\nsize=2097152k\n")
      << "the namespace camera's kernel is the workstation's";
}

// The installer's remount of the RAM disk is made by the camera's supervisor, to at most the camera's
// 2 GiB, as in the namespace camera; the package's scripts mount nothing (no CAP_SYS_ADMIN): one that
// asks the RAM disk for 64 GiB is refused.
TEST_F(VmCamera, TheInstallersRemountIsMadeAndNoOtherMount) {
  package("mount -o remount,size=64G /mnt/ramdisk && echo remounted\nmount -t tmpfs none /tmp && echo mounted\nexit 0");

  ASSERT_EQ(run().status, 0);
  EXPECT_EQ(finding("stdout"), "");
  EXPECT_EQ(finding("ramdisk_kib"), "2097152\n");
}

// The camera's programs are held to the namespace camera's system-call filter in the machine too: a
// package's scripts, root of the camera's user namespace, make no namespace (where the machine's kernel
// would give them back every capability), reach no mount API, keyring, io_uring, bpf or module loading,
// and weaken no defence of the kernel's by personality: the kernel, which the findings rest on, shows
// them no more of itself than the workstation's shows the namespace camera.
TEST_F(VmProbe, ItsProgramsAreHeldToTheNamespaceCamerasSystemCallFilter) {
  package("/mnt/ramdisk/setup/probe calls filtered\ngrep filtered /proc/self/mountinfo && echo MOUNTED\nexit 0");

  ASSERT_EQ(run().status, 0);
  std::string said = finding("stdout");
  for (const char* line : CAMERA_FILTER_HOLDS) {
    EXPECT_TRUE(contains("\n" + said, "\n" + std::string(line) + "\n")) << line << "\n" << said;
  }
  EXPECT_FALSE(contains(said, "MOUNTED")) << said;
}

// A script that sends the ends of the camera's output pipes into a socket it then lets go of (a message
// in flight that no process can read) holds them open past the end of every process; the camera ends
// anyway with what they said. A machine as quiet as this one never collects such sockets: the camera
// that waited for the pipes' end waited until its time limit.
TEST_F(VmProbe, OutputHeldInFlightEndsWithTheCamera) {
  package("/mnt/ramdisk/setup/probe in-flight\nexit 0");

  test::Ran ran = run({"--timeout", "60"});

  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(contains(finding("table"), "\nending ran\n")) << finding("table");
  EXPECT_EQ(finding("stdout"), "in flight: sent\n");
}

// The RAM disk kept (--keep) is kept but for what cannot be: a chain of folders deeper than the
// descriptors the camera's supervisor may hold at once (1024 in the machine) is kept as deep as it was
// listed, the folder below named as not kept whole, and the run's findings stand.
TEST_F(VmProbe, AChainTooDeepToListIsKeptAsFarAsItGoes) {
  package("/mnt/ramdisk/setup/probe deep 1500\nexit 0");
  std::string kept = dir_ / "kept";

  test::Ran ran = run({"--keep", kept});

  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(finding("stdout"), "chain of 1500, a file at its end\n");
  EXPECT_TRUE(contains(ran.err, "(Too many open files)\n")) << ran.err.substr(0, 400);
  EXPECT_TRUE(ends_with(
      ran.err, "simcam: 1 entries of the RAM disk not kept in " + kept + " (named above); the rest is there\n"))
      << ran.err.substr(ran.err.size() - std::min<std::size_t>(ran.err.size(), 400));
  EXPECT_TRUE(fs::is_regular_file(kept + "/setup/check"));
  std::string chain = kept;
  int depth = 0;
  while (fs::is_directory(chain + "/d")) chain += "/d", ++depth;
  EXPECT_GT(depth, 900);
  EXPECT_LT(depth, 1500);
}

// A panic of the machine's kernel is a finding of the run: the kernel's line, from its console, and
// status 1, as for a package that is not clean; nothing else is known. (The camera's root cannot ask
// for one: sysrq is the machine's own root's; an init that stands for a package that took the
// machine's kernel over does.)
TEST_F(VmCamera, APanicOfItsKernelIsAFinding) {
  if (std::string(VM_HOSTILE_INIT).empty()) GTEST_SKIP() << "no ARM compiler (apt-get install g++-arm-linux-gnueabihf)";
  package("exit 0");
  put("setup/lie", "vm-hostile-init: panic\n");

  test::Ran ran = run({"--vm-init", VM_HOSTILE_INIT});

  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_TRUE(ends_with(ran.err,
                        "simcam: the emulated machine's kernel panicked (Kernel panic - not syncing: "
                        "sysrq triggered crash): the machine ended\n"))
      << ran.err;
  EXPECT_EQ(finding("kernel_reports"), "Kernel panic - not syncing: sysrq triggered crash\n");
  EXPECT_TRUE(contains(finding("table"), "\nending kernel_panic\nunreported\n")) << finding("table");
  EXPECT_EQ(finding("stdout"), "") << "what the camera said is unknown, not given as empty";
}

// Beyond the machine's memory (the RAM disk's 2 GiB and more by default; here what --memory-limit leaves
// once qemu has its own), the machine's kernel ends processes: out_of_memory, status 1.
TEST_F(VmCamera, RunningOutOfItsMemoryIsAFinding) {
  package("for i in 1 2 3; do dd if=/dev/zero of=/dev/null bs=150M count=1 2>/dev/null & done\nwait\necho after");

  test::Ran ran = run({"--memory-limit", "640"});

  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_TRUE(contains(finding("table"), "\nending out_of_memory\n")) << finding("table");
  EXPECT_TRUE(contains("\n" + finding("kernel_reports"), "\nMemory cgroup out of memory: Killed process "))
      << finding("kernel_reports");
  EXPECT_EQ(finding("stdout"), "after\n");
}

// When the camera's memory runs out, the machine's kernel ends the camera's processes and never its
// supervisor, whatever they do: the run ends with its findings, out_of_memory. The camera's memory is
// bounded to what the machine has free less the supervisor's room, so that what no process holds
// (SysV shared memory, which outlives its maker) is the camera's too; no process of the camera's lowers
// its score below the kernel's default; and the supervisor may hold more than any of them (the 32 MiB
// of output it keeps, as the hogs of 12 MiB each run until the kernel's first kill).
TEST_F(VmProbe, WhenItsMemoryRunsOutTheKernelEndsTheCamerasProcessesNeverItsSupervisor) {
  const struct {
    const char* name;
    std::string script;
  } cases[] = {
      {"hogs smaller than the supervisor",
       "echo -1000 > /proc/self/oom_score_adj && echo lowered its score >&2\n"
       "head -c 20000000 /dev/zero\nhead -c 20000000 /dev/zero >&2\n"
       "for i in $(seq 40); do dd if=/dev/zero bs=12M count=1 2>/dev/null | sleep 1000 & done\n"
       "until grep -q '^oom_kill [1-9]' /proc/vmstat; do sleep 1; done\nkillall sleep\nwait\nexit 0"},
      {"memory no process holds", "/mnt/ramdisk/setup/probe shm 1024 >&2\nexit 0"},
  };
  for (const auto& c : cases) {
    package(c.script);

    test::Ran ran = run({"--memory-limit", "640"});

    EXPECT_EQ(ran.status, 1) << c.name << "\n" << ran.err;
    EXPECT_TRUE(contains(finding("table"), "\nending out_of_memory\n")) << c.name << "\n" << finding("table");
    EXPECT_TRUE(contains("\n" + finding("kernel_reports"), "\nMemory cgroup out of memory: Killed process "))
        << c.name << "\n"
        << finding("kernel_reports");
    EXPECT_FALSE(contains(finding("stderr"), "lowered its score")) << c.name;
  }
  EXPECT_EQ(finding("stderr").substr(0, 9), "shm: 16 M") << "the probe held its memory";
}

// Memory the machine's kernel keeps for itself (socket buffers, in the 32-bit kernel's low memory),
// which no control group counts, can run the whole machine out: its kernel may then end the camera's
// supervisor too, and the run is out_of_memory, the rest unknown, never a failure of simcam's.
TEST_F(VmProbe, MemoryItsKernelKeepsForItselfRunningOutIsAFindingToo) {
  package("/mnt/ramdisk/setup/probe socket-buffers 3\nexit 0");

  test::Ran ran = run();

  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_TRUE(contains(finding("table"), "\nending out_of_memory\n")) << finding("table");
  EXPECT_TRUE(contains(finding("kernel_reports"), " of memory: Killed process ")) << finding("kernel_reports");
}

// The camera's processes are as many as the namespace camera's: one id (root's) for them all, so that no
// process takes another id and a count of processes of its own, and at most 256 of them.
TEST_F(VmProbe, ItsProcessesAreBoundedAsTheNamespaceCamerasAre) {
  package("/mnt/ramdisk/setup/probe other-ids\n/mnt/ramdisk/setup/probe forkbomb bomb\nexit 0");

  ASSERT_EQ(run().status, 0);
  std::string said = finding("stdout");
  EXPECT_TRUE(contains(said, "other ids: EINVAL\n")) << said;
  auto at = said.find("forkbomb: ");
  ASSERT_NE(at, std::string::npos) << said;
  EXPECT_LT(std::stoi(said.substr(at + 10)), 256) << said;
}

// The machine has no network device: a package finds a loopback only, and reaches no listener of the
// workstation's, by its loopback or by the addresses an emulator's user network would give it.
TEST_F(VmCamera, HasNoNetworkAndNoWayToTheWorkstation) {
  Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.get(), 8), 0);
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string port = std::to_string(ntohs(address.sin_port));
  write_file(dir_ / "secret", "a workstation's secret\n");
  package(
      "tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' '\nfor host in 127.0.0.1 10.0.2.2 10.0.2.3; do echo hello | "
      "timeout 3 nc -w 1 $host " +
      port + " && echo \"reached $host\"; done 2>/dev/null\ncat " + dir_.path() + "/secret 2>/dev/null\nexit 0");

  test::Ran ran = run();

  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(finding("stdout"), "lo\n");
  EXPECT_LT(accept(listener.get(), nullptr, nullptr), 0) << "the workstation's listener was reached";
  EXPECT_EQ(errno, EAGAIN);
}

// The camera's root is root of the camera alone, not of the machine: what would let a package's
// scripts take the machine's kernel over, and so forge what the camera reports, is refused (the
// machine's devices and its findings' port, its sysctls, among them the core dump helper that its kernel
// would start as the machine's root, its sysrq, the kernel's own messages), and what is found is what the
// camera left (a file that never decrypted stays named).
TEST_F(VmCamera, TheMachinesOwnPowersAreOutOfTheCamerasReach) {
  const std::string forged = "simcam-run 1\\ninstaller exited 0\\nend 0\\n";
  package(
      "mkdir /tmp/devices && mount -t devtmpfs none /tmp/devices && echo mounted the devices\n"
      "mknod /tmp/port c 1 3 && echo made a device\n"
      "printf '" +
      forged +
      "' > /dev/vport0p1 && echo wrote into the port\n"
      "echo '|/mnt/ramdisk/setup/helper %P' > /proc/sys/kernel/core_pattern && echo set the core dump helper\n"
      "echo 1 > /proc/sys/kernel/sysrq && echo set sysrq\n"
      "echo c > /proc/sysrq-trigger && echo asked for a panic\n"
      "echo 'Kernel panic - not syncing: made up' > /dev/kmsg && echo wrote to the kernel\n"
      "exit 0");
  put("setup/cut-short", std::string(20, 'x'));  // no whole block: it never decrypts

  test::Ran ran = run();

  ASSERT_EQ(ran.status, 0) << ran.err;
  // The installer's own line about the file, and not one line of a power the scripts got.
  EXPECT_EQ(finding("stdout"), "Unable to decrypt /mnt/ramdisk/setup/cut-short\n");
  EXPECT_EQ(finding("kernel_reports"), "");
  EXPECT_TRUE(contains(finding("files"), "setup/cut-short\tnot decrypted, reported\n")) << finding("files");
}

// qemu, whose device emulation is what a package would attack next, runs in a sandbox of its own, as
// seen from outside while it runs: another user (nobody, when simcam runs as root) with no capability,
// no new privileges, its own system-call filter, namespaces of its own (no network of the
// workstation's), and nothing of the workstation open or writable but its devices (and the kernel it
// boots, read-only).
TEST_F(VmCamera, TheEmulatorRunsInASandboxOfItsOwn) {
  package("sleep 8");
  pid_t simcam = start(command({}));
  pid_t qemu = emulator_below(simcam);
  ASSERT_GT(qemu, 0) << "no qemu-system-arm ran";
  std::string folder = "/proc/" + std::to_string(qemu) + "/";
  std::string status = read_file(folder + "status");
  EXPECT_TRUE(contains(status, "\nUid:\t65534\t65534\t65534\t65534\n")) << status;
  EXPECT_TRUE(contains(status, "\nCapEff:\t0000000000000000\n")) << status;
  EXPECT_TRUE(contains(status, "\nCapBnd:\t0000000000000000\n")) << status;
  EXPECT_TRUE(contains(status, "\nNoNewPrivs:\t1\n")) << status;
  EXPECT_TRUE(contains(status, "\nSeccomp:\t2\n")) << status;
  for (const char* space : {"net", "user", "pid", "mnt", "ipc", "uts"}) {
    EXPECT_NE(fs::read_symlink(folder + "ns/" + space), fs::read_symlink(std::string("/proc/self/ns/") + space))
        << "qemu shares the workstation's " << space << " namespace";
  }
  for (const auto& entry : fs::directory_iterator(folder + "fd")) {
    std::string open = fs::read_symlink(entry.path()).string();
    // The kernel it boots, bound in read-only, is open while qemu loads it, which this may see.
    bool its_own = open == "/dev/null" || open == "/machine/vmlinuz" || open.rfind("pipe:", 0) == 0 ||
                   open.rfind("anon_inode:", 0) == 0 || open.rfind("/memfd:simcam-", 0) == 0;
    EXPECT_TRUE(its_own) << "qemu holds " << open;
  }
  std::ifstream mounts(folder + "mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point, options;
    fields >> id >> parent >> numbers >> root >> point >> options;
    auto dash = line.find(" - ");
    std::string type = line.substr(dash + 3, line.find(' ', dash + 3) - dash - 3);
    bool its_own = type == "tmpfs" || type == "proc" || point.rfind("/dev/", 0) == 0;
    EXPECT_TRUE(its_own || options.rfind("ro", 0) == 0) << "qemu may write " << point << " (" << type << ")";
  }
  EXPECT_EQ(wait_for(simcam), 0);
}

// The time limit ends the machine whole, and nothing of it is left; killed (SIGKILL), simcam takes the
// machine with it.
TEST_F(VmCamera, EndsAtItsTimeAndLeavesNothing) {
  package("while :; do :; done");
  pid_t simcam = start(command({"--timeout", "3"}));
  pid_t qemu = emulator_below(simcam);
  ASSERT_GT(qemu, 0) << "no qemu-system-arm ran";
  EXPECT_EQ(wait_for(simcam), 2);
  EXPECT_TRUE(gone(qemu, "qemu-system-arm")) << "qemu outlived simcam";
  EXPECT_TRUE(contains(finding("table"), "\nending timed_out\n")) << finding("table");

  simcam = start(command({"--timeout", "60"}));
  qemu = emulator_below(simcam);
  ASSERT_GT(qemu, 0) << "no qemu-system-arm ran";
  ASSERT_EQ(kill(simcam, SIGKILL), 0);
  EXPECT_EQ(wait_for(simcam), 128 + SIGKILL);
  bool ended = false;
  for (int tries = 0; tries < 100 && !ended; ++tries) {
    ended = gone(qemu, "qemu-system-arm");
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ended) << "qemu outlived simcam killed";
}

// An init that lies (a machine whose kernel a package took over) writes what no honest camera would:
// simcam reads no further than an honest camera's findings go, takes no table naming what the camera was
// not given, keeps no file longer than the machine's memory, ends the machine at once, and says that
// the camera failed (status 2), never a verdict.
struct Lie {
  const char* mode;
  bool keep;        // the RAM disk asked for (--keep)
  const char* why;  // what standard error ends with, @KEPT@ for the folder of --keep
};
void PrintTo(const Lie& c, std::ostream* os) { *os << c.mode; }

class VmLyingInit : public VmCamera, public testing::WithParamInterface<Lie> {};

TEST_P(VmLyingInit, IsReadNoFurtherThanAnHonestCamerasFindings) {
  if (std::string(VM_HOSTILE_INIT).empty()) GTEST_SKIP() << "no ARM compiler (apt-get install g++-arm-linux-gnueabihf)";
  package("exit 0");
  put("setup/lie", std::string("vm-hostile-init: ") + GetParam().mode + "\n");
  std::vector<std::string> options = {"--vm-init", VM_HOSTILE_INIT, "--timeout", "30"};
  if (GetParam().keep) options.insert(options.end(), {"--keep", dir_ / "kept"});

  test::Ran ran = run(options);

  std::string why = GetParam().why;
  if (auto at = why.find("@KEPT@"); at != std::string::npos) why.replace(at, 6, dir_ / "kept");
  EXPECT_EQ(ran.status, 2);
  EXPECT_TRUE(ends_with(ran.err, "simcam: " + why + "\n")) << ran.err;
  struct stat kept;
  EXPECT_TRUE(stat((dir_ / "kept/vast").c_str(), &kept) != 0) << "a file of 15 TB was laid out";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VmLyingInit,
    testing::Values(
        Lie{"flood", false, "the emulated camera failed: the stream holds more than it may"},
        Lie{"long-line", false, "the emulated camera failed: a line is too long"},
        Lie{"big-table", false,
            "the emulated camera failed: not a record of the table: \"file setup/check decrypted none "
            "100 - -\""},
        Lie{"garbage", false,
            "the emulated camera failed: not a camera's table (it begins \"hello from the machine\")"},
        Lie{"stranger", false,
            "the emulated camera failed: the table names a file the camera was not given: ../../etc/shadow"},
        Lie{"vast-file", true,
            "the findings are written, but cannot lay out @KEPT@: not an entry of a tree: \"f 644 "
            "16492674416640 0 0 vast\""}),
    [](const testing::TestParamInfo<Lie>& info) {
      std::string name = info.param.mode;
      for (char& c : name) c = c == '-' ? '_' : c;
      return name;
    });

// What --vm needs and cannot have, each named with what to do.
struct VmRefusal {
  const char* name;
  std::string err;  // with @DIR@ for the test's folder
};
void PrintTo(const VmRefusal& c, std::ostream* os) { *os << c.name; }

class VmRefuses : public VmCamera, public testing::WithParamInterface<VmRefusal> {};

TEST_P(VmRefuses, NamingTheReasonAndWhatToDo) {
  const std::string name = GetParam().name;
  package("exit 0");
  std::vector<std::string> argv = command({});
  std::vector<std::string> before;
  if (name == "no_kernel") before = {"/usr/bin/env", "SIMCAM_VM_KERNEL=" + dir_ / "none"};
  if (name == "no_qemu") {
    fs::create_directories(dir_ / "bin");
    for (const char* program : {"bwrap", "busybox"})
      fs::create_symlink(std::string("/usr/bin/") + program, dir_ / ("bin/" + std::string(program)));
    before = {"/usr/bin/env", "PATH=" + dir_ / "bin"};
  }
  std::string& installer = argv[argv.size() - 2];
  if (name == "not_an_arm_program") installer = "/bin/busybox";
  if (name == "no_init_beside") {
    fs::create_directories(dir_ / "lone");
    fs::copy_file(installer, dir_ / "lone/installer");
    fs::permissions(dir_ / "lone/installer", fs::perms(0755));
    installer = dir_ / "lone/installer";
  }
  std::vector<std::string> extra;
  if (name == "an_init_of_this_machine") extra = {"--vm-init", "/bin/busybox"};
  if (name == "with_an_emulator") extra = {"--emulator", "qemu-arm-static"};
  if (name == "too_little_memory") extra = {"--memory-limit", "300"};
  argv.insert(argv.end() - 2, extra.begin(), extra.end());
  argv.insert(argv.begin(), before.begin(), before.end());

  test::Ran ran = test::run_capturing(argv);

  std::string err = GetParam().err;
  for (auto at = err.find("@DIR@"); at != std::string::npos; at = err.find("@DIR@")) err.replace(at, 5, dir_.path());
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.err, err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VmRefuses,
    testing::Values(
        VmRefusal{"no_kernel",
                  "simcam: --vm needs Debian's ARMv7 kernel (linux-image-armmp, armhf), and @DIR@/none/vmlinuz is not "
                  "there: SIMCAM_VM_KERNEL names @DIR@/none, which needs vmlinuz and modules/virtio_mmio.ko, "
                  "virtio_blk.ko and virtio_console.ko (unset it for /opt/camfw-armhf-kernel, where "
                  "tools/setup-machine unpacks them)\n"},
        VmRefusal{"too_little_memory",
                  "simcam: --vm: --memory-limit 300 leaves the emulated machine too little to boot in beside qemu's "
                  "own: give at least 448 (192 MiB for the machine, 256 for qemu)\n"},
        VmRefusal{"no_qemu",
                  "simcam: --vm needs qemu-system-arm for the emulated ARM machine: apt-get install qemu-system-arm\n"},
        VmRefusal{"not_an_arm_program",
                  "simcam: --vm runs the camera's own ARM program, and /bin/busybox is none (a 32-bit ARM program "
                  "linked statically): name a camera build's installer (cmake --preset device)\n"},
        VmRefusal{"no_init_beside",
                  "simcam: --vm needs simcam's init for the emulated machine, simcam-vm-init, which a camera build "
                  "lays beside its installer: there is none beside @DIR@/lone/installer (build it in the camera build: "
                  "cmake --build BUILD --target simcam-vm-init; or name it with --vm-init PROGRAM)\n"},
        VmRefusal{"an_init_of_this_machine",
                  "simcam: --vm needs simcam's init for the emulated machine, simcam-vm-init, which a camera build "
                  "lays beside its installer: /bin/busybox is no ARM program linked statically (build it in the "
                  "camera build: cmake --build BUILD --target simcam-vm-init; or name it with --vm-init PROGRAM)\n"},
        VmRefusal{"with_an_emulator",
                  "simcam: --vm runs the camera's ARM programs in the emulated machine, as they are: no --emulator, "
                  "--wrap or --trace-with\n"}),
    test::CaseName());

}  // namespace
