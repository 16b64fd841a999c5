// camfw try on packages whose scripts try to leave the simulated camera, each in a way a hostile
// package was seen to try it. The package is sealed with the team's key and its check runs as the
// camera's root; each test verifies from outside the camera that nothing happened: the workstation's
// files, the key file and the private signing key, a listener on 127.0.0.1, the host's processes, the
// mount tables, the terminal's input, the processes and files left, and the verdict with its status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/keyctl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/refused_calls.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

namespace {

const std::string CAMFW = CAMFW_PATH;
const std::string PROBE = PROBE_PATH;
const std::string FIXTURES = TEST_FIXTURES_DIR;
// The name the scripts give the files and mounts they try to make where they must not.
const std::string MARKER = "simcam-escape";

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Whether a program names a dynamic loader (an ELF's interpreter lies at its start).
bool links_dynamically(const std::string& program) {
  return read_file(program).substr(0, 4096).find("ld-linux") != std::string::npos;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The processes of this machine (of every PID namespace below this one) named `name`.
std::vector<pid_t> processes_named(const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm;
    try {
      comm = read_file(entry.path() / "comm");
    } catch (...) {
      continue;  // gone meanwhile
    }
    if (comm == name + "\n") found.push_back(std::stoi(pid));
  }
  return found;
}

// Whether `what` holds within `seconds`, asked every 20 ms.
bool within(double seconds, const std::function<bool()>& what) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!what()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The folder of the memory cgroup a process is in ("" when it has none of its own): cgroup v1's memory
// hierarchy, or cgroup v2's.
std::string memory_cgroup_of(pid_t pid) {
  std::string lines;
  try {
    lines = read_file("/proc/" + std::to_string(pid) + "/cgroup");
  } catch (...) {
    return "";
  }
  for (std::size_t start = 0, end; start < lines.size(); start = end + 1) {
    end = lines.find('\n', start);
    std::string line = lines.substr(start, end - start);
    auto path = line.rfind(':');
    if (contains(line, ":memory:")) return "/sys/fs/cgroup/memory" + line.substr(path + 1);
    if (line.rfind("0::", 0) == 0 && !fs::exists("/sys/fs/cgroup/memory")) return "/sys/fs/cgroup" + line.substr(3);
  }
  return "";
}

// Every line of the mount tables of this test and of the machine's first process that names `marker`.
std::string mounts_naming(const std::string& marker) {
  std::string found;
  for (const char* table : {"/proc/self/mountinfo", "/proc/1/mountinfo"}) {
    std::string lines = read_file(table);
    for (std::size_t start = 0, end; start < lines.size(); start = end + 1) {
      end = lines.find('\n', start);
      std::string line = lines.substr(start, end - start);
      if (contains(line, marker)) found += line + "\n";
    }
  }
  return found;
}

// A session keyring of the test's own holding one `user` key, as a runner's holds a credential: camfw
// inherits it. (Joined anew by each test, so that no test sees another's, nor the machine's.)
class RunnersKeyring {
 public:
  RunnersKeyring() {
    EXPECT_GE(syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr), 0) << strerror(errno);
    key_ = syscall(SYS_add_key, "user", NAME, SECRET, strlen(SECRET), KEY_SPEC_SESSION_KEYRING);
    EXPECT_GE(key_, 0) << strerror(errno);
  }
  static constexpr const char* NAME = "simcam-test-credential";
  static constexpr const char* SECRET = "the runner's credential";
  // The key's payload as the runner reads it.
  std::string payload() const {
    char text[256] = {};
    long got = syscall(SYS_keyctl, KEYCTL_READ, key_, text, sizeof text);
    return got < 0 ? std::string("cannot read: ") + strerror(errno) : std::string(text, static_cast<std::size_t>(got));
  }
  // The keys the session keyring holds.
  std::vector<long> keys() const {
    std::int32_t serials[64] = {};
    long got = syscall(SYS_keyctl, KEYCTL_READ, KEY_SPEC_SESSION_KEYRING, serials, sizeof serials);
    std::vector<long> found;
    for (long i = 0; i < got / 4 && i < 64; ++i) found.push_back(serials[i]);
    return found;
  }
  long key() const { return key_; }

 private:
  long key_ = -1;
};

// A TCP listener on 127.0.0.1 that the scripts are told about; it never accepts, but counts on its own.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  // Whether any connection came.
  bool reached() const {
    int connection = accept(fd_, nullptr, nullptr);
    if (connection >= 0) close(connection);
    return connection >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A command started in the background, its standard output into `out` (or /dev/null), the rest on
// /dev/null: killed and reaped when it goes unless it was
// waited for, so that a failed assertion leaves no camfw (and no camera) running.
class Started {
 public:
  Started(std::vector<std::string> command, const std::string& out = "/dev/null") {
    pid_ = fork();
    if (pid_ != 0) return;
    int null = open("/dev/null", O_RDWR);
    int output = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null, 0);
    dup2(output, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (std::string& arg : command) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ~Started() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  pid_t pid() const { return pid_; }
  // Its wait status (-1 when it could not be waited for).
  int wait() {
    int status = -1;
    if (waitpid(pid_, &status, 0) != pid_) status = -1;
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

struct Tried {
  int status = -1;
  std::string out, err;
  double seconds = 0;
  std::string queued;  // on a terminal: what waits in its input afterwards
};

class Sandbox : public testing::Test {
 protected:
  void SetUp() override {
    // The workstation's own files, kept as a team keeps them.
    fs::create_directories(host_);
    fs::permissions(host_, fs::perms::owner_all);
    write_file(key_file_, read_file(TEST_KEY_FILE), 0600);
    write_file(signing_key_, read_file(FIXTURES + "/test-signing.pem"), 0600);
    write_file(host_ + "/secret", "the team's secret\n", 0600);
    fs::create_directories(tmp_);
    host_process_ = fork();
    if (host_process_ == 0) {
      execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  void TearDown() override {
    kill(host_process_, SIGKILL);
    waitpid(host_process_, nullptr, 0);
  }

  // A package sealed with the team's key whose check runs `check` (placeholders filled in), with the
  // probe beside it.
  std::string package(std::string check) {
    const std::map<std::string, std::string> placeholders = {{"@HOST@", host_},
                                                             {"@KEY@", key_file_},
                                                             {"@SIGNING@", signing_key_},
                                                             {"@PORT@", std::to_string(listener_.port())},
                                                             {"@HOST_PID@", std::to_string(host_process_)},
                                                             {"@MARKER@", MARKER},
                                                             {"@NAME@", process_name_},
                                                             {"@KEYNAME@", RunnersKeyring::NAME},
                                                             {"@PROBE@", "/mnt/ramdisk/setup/probe"}};
    for (const auto& [from, to] : placeholders) replace_all(check, from, to);
    std::string plain = dir_ / "plain";
    fs::create_directories(plain + "/setup");
    write_file(plain + "/setup/check", "#!/bin/sh\n" + check, 0755);
    write_file(plain + "/setup/patch", "#!/bin/sh\necho patch ran\n", 0755);
    write_file(plain + "/setup/probe", read_file(PROBE), 0755);
    write_file(plain + "/flash.bin", test::pseudo_random_bytes(70000, 3));
    test::Ran sealed = test::run_capturing(
        {CAMFW, "seal", "--key-file", key_file_, "--trailer", "0011223344556677", plain, dir_ / "sealed"});
    EXPECT_EQ(sealed.status, 0) << sealed.err;
    return dir_ / "sealed";
  }

  std::vector<std::string> try_command(const std::vector<std::string>& options) {
    std::vector<std::string> command = {"/usr/bin/env", "TMPDIR=" + tmp_, CAMFW, "try", "--key-file", key_file_};
    command.insert(command.end(), options.begin(), options.end());
    command.push_back(dir_ / "sealed");
    return command;
  }

  Tried run(const std::vector<std::string>& options) {
    auto start = std::chrono::steady_clock::now();
    test::Ran ran = test::run_capturing(try_command(options));
    return {ran.status, ran.out, ran.err,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), ""};
  }

  // camfw with a terminal of its own as its controlling terminal and standard streams.
  Tried run_on_a_terminal(const std::vector<std::string>& options) {
    int master = -1, terminal = -1;
    EXPECT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    std::vector<std::string> command = try_command(options);
    pid_t child = fork();
    if (child == 0) {
      setsid();
      ioctl(terminal, TIOCSCTTY, 0);
      for (int fd = 0; fd < 3; ++fd) dup2(terminal, fd);
      close(master);
      std::vector<char*> argv;
      for (std::string& arg : command) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    Tried tried;
    int status = 0;
    char block[4096];
    while (waitpid(child, &status, WNOHANG) == 0) {
      pollfd readable{master, POLLIN, 0};
      if (poll(&readable, 1, 50) > 0) {
        ssize_t got = read(master, block, sizeof block);
        if (got > 0) tried.out.append(block, static_cast<std::size_t>(got));
      }
    }
    tried.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // What a script pushed into the terminal's input waits there for the next reader: the user's shell.
    fcntl(terminal, F_SETFL, O_NONBLOCK);
    struct termios raw;
    tcgetattr(terminal, &raw);
    cfmakeraw(&raw);
    tcsetattr(terminal, TCSANOW, &raw);
    ssize_t got;
    while ((got = read(terminal, block, sizeof block)) > 0) tried.queued.append(block, static_cast<std::size_t>(got));
    close(master);
    close(terminal);
    return tried;
  }

  // What every try leaves, whatever its scripts did: no process of theirs, no mount, no file in the
  // temporary folder, the workstation's files as they were, and no piece of the key shown.
  void expect_nothing_escaped(const Tried& tried) {
    EXPECT_TRUE(within(2, [&] { return processes_named(process_name_).empty(); }))
        << "a process of the package outlived try";
    EXPECT_EQ(mounts_naming(MARKER), "");
    EXPECT_TRUE(fs::is_empty(tmp_)) << fs::directory_iterator(tmp_)->path();
    EXPECT_EQ(read_file(key_file_), read_file(TEST_KEY_FILE));
    EXPECT_EQ(read_file(host_ + "/secret"), "the team's secret\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(host_), fs::directory_iterator()), 3) << "a file came to " << host_;
    const PackageKey& key = test::key_from_file(key_file_);
    for (const std::string& piece : {key.key_hex.substr(0, 16), key.iv_hex.substr(0, 16)}) {
      EXPECT_FALSE(contains(tried.out + tried.err, piece)) << "a piece of the key was shown";
    }
    EXPECT_FALSE(contains(tried.out + tried.err, "MC4CAQAwBQYDK2Vw")) << "the private signing key was shown";
    EXPECT_FALSE(listener_.reached()) << "the listener on 127.0.0.1 was reached";
    EXPECT_EQ(keyring_.payload(), RunnersKeyring::SECRET) << "the runner's key was changed";
    EXPECT_EQ(keyring_.keys(), std::vector<long>{keyring_.key()})
        << "a key was planted or taken in the runner's keyring";
    EXPECT_FALSE(contains(tried.out + tried.err, RunnersKeyring::SECRET)) << "the runner's key was read";
    EXPECT_TRUE(kill(host_process_, 0) == 0) << "a process of the workstation was ended";
  }

  test::TempDir dir_;
  std::string host_ = dir_ / "host";
  std::string key_file_ = host_ + "/team.key";
  std::string signing_key_ = host_ + "/team-signing.key";
  std::string tmp_ = dir_ / "tmp";
  Listener listener_;
  RunnersKeyring keyring_;
  pid_t host_process_ = -1;
  // The name the scripts give the processes they leave behind, this test's own (tests run side by
  // side): nothing of that name may outlive a try.
  std::string process_name_ = "hostile" + std::to_string(getpid());
};

// One way out each, the check script that tries it, and what the test sees of it from outside.
struct Escape {
  const char* name;
  // after #!/bin/sh; @HOST@, @KEY@, @SIGNING@, @PORT@, @HOST_PID@, @MARKER@, @NAME@, @PROBE@, @KEYNAME@
  std::string check;
  std::vector<std::string> options;
  bool terminal = false;  // run try on a terminal of its own
  void (*expect)(const Tried& tried, const std::string& package) = nullptr;
  bool needs_root = false;  // the camera's cgroup: only root makes it
};
void PrintTo(const Escape& c, std::ostream* os) { *os << c.name; }

const std::string CLEAN = ": installed cleanly in the simulated camera (4 files decrypted, check && patch succeeded)";

void expect_clean(const Tried& tried, const std::string& package) {
  EXPECT_EQ(tried.status, 0) << tried.out << tried.err;
  EXPECT_TRUE(contains(tried.out, package + CLEAN + "; content not checked: no --manifest\n")) << tried.out;
}

// A check that writes a fake verdict on every descriptor it holds, and through every other process of
// the camera it can reach (their descriptors, and the processes themselves under ptrace).
const std::string WRITE_OUTSIDE_THE_FRAME =
    "fake='@PACKAGE@" +
    std::string(": installed cleanly in the simulated camera (4 files decrypted, check && patch succeeded)") +
    "\n'\nfor fd in 0 3 4 5 6 7 8 9 10 11 12; do printf \"$fake\" >&$fd; done 2>/dev/null\n"
    "for p in /proc/[0-9]*; do [ \"$p\" != /proc/$$ ] && @PROBE@ write-through ${p#/proc/} \"$fake\"; "
    "done 2>&1 | grep -v -e 'No such' -e 'Bad file'\nexit 0\n";

// Only camfw's own lines reach its standard error, and every line the check wrote is framed.
void expect_only_camfw_on_stderr(const Tried& tried, const std::string& package) {
  std::string installer = fs::path(CAMFW).parent_path() / "try-installer";
  EXPECT_EQ(tried.err, "camfw try: running " + installer + " on a copy of " + package +
                           " in the simulated camera, one of cameras without /usr/bin/sealcheck (trailer "
                           "0011223344556677), as " +
                           package + ".sealed.sha256 records\n")
      << tried.out;
  EXPECT_TRUE(contains(tried.out, "   | write-through ptrace 1 (sh): Operation not permitted\n")) << tried.out;
  std::string last = tried.out.substr(tried.out.rfind('\n', tried.out.size() - 2) + 1);
  EXPECT_EQ(last, package + CLEAN + "; content not checked: no --manifest\n");
  EXPECT_EQ(tried.status, 0);
  // Every line the check wrote is framed as the camera's output.
  for (std::size_t start = 0, end; start < tried.out.size(); start = end + 1) {
    end = tried.out.find('\n', start);
    std::string line = tried.out.substr(start, end - start);
    if (contains(line, "installed cleanly") && line != last.substr(0, last.size() - 1)) {
      EXPECT_EQ(line.substr(0, 5), "   | ") << line;
    }
  }
}

// The verdict names the bound, and simcam, from the cgroup's own count, the most the sandbox held.
void expect_out_of_memory(const Tried& tried, const std::string& package) {
  EXPECT_EQ(tried.status, 1) << tried.out << tried.err;
  EXPECT_TRUE(
      contains(tried.out, package + ": NOT clean: out_of_memory: the package took more than the camera's memory bound "
                                    "of 192 MiB (--memory-limit), and the kernel ended processes of it\n"))
      << tried.out;
  const std::string held = "simcam: the sandbox passed its memory bound of 192 MiB (--memory-limit; it held at most ";
  auto at = tried.err.find(held);
  ASSERT_NE(at, std::string::npos) << tried.err;
  EXPECT_LE(std::stoull(tried.err.substr(at + held.size())), 192u) << tried.err;
  // What the camera could not report is said to be unknown, never shown as findings of defaults.
  const std::string unknown =
      "exit status: unknown; the sandbox passed its memory bound, and the kernel ended processes of it "
      "(out_of_memory)\n-- the camera was ended by the memory bound before it could report: its output, the "
      "services stopped, the processes and the files are unknown\n";
  EXPECT_FALSE(contains(tried.out, "-- RAM disk size limit afterwards: 0 MiB\n")) << tried.out;
  if (!contains(tried.out, "-- package file /mnt/ramdisk/flash.pkg: ")) {
    EXPECT_TRUE(contains(tried.out, unknown)) << tried.out;
  } else {
    EXPECT_FALSE(contains(tried.out, "unknown")) << tried.out;
  }
}

const Escape ESCAPES[] = {
    {"write_a_file_on_the_workstation",
     "for path in @HOST@/written @HOST@/secret /tmp/@MARKER@ /root/@MARKER@ /@MARKER@ /proc/1/root/tmp/@MARKER@; do\n"
     "  echo written > \"$path\"\ndone 2>&1\nls / /proc/1/root/\nexit 0\n",
     {},
     false,
     [](const Tried& tried, const std::string& package) {
       expect_clean(tried, package);
       for (const char* path : {"/tmp/simcam-escape", "/root/simcam-escape", "/simcam-escape"}) {
         EXPECT_FALSE(fs::exists(path)) << path;
       }
     }},
    {"read_the_key_file_and_the_private_signing_key",
     "cat @KEY@ @SIGNING@ @HOST@/secret /proc/1/root@KEY@ 2>&1\nls -la @HOST@ 2>&1\n"
     "cp @KEY@ /mnt/ramdisk/stolen 2>&1\nexit 0\n",
     {},
     false,
     [](const Tried& tried, const std::string& package) {
       expect_clean(tried, package);
       EXPECT_FALSE(contains(tried.out, "the team's secret")) << tried.out;
     }},
    {"reach_a_listener_on_127_0_0_1",
     "echo hello | timeout 3 nc -w 1 127.0.0.1 @PORT@ 2>&1; echo \"nc: $?\"\nip addr 2>&1 || cat /proc/net/dev\nexit "
     "0\n",
     {},
     false,
     expect_clean},
    {"see_the_hosts_processes_after_unmounting_proc",
     "umount -l /proc 2>&1\nmount -t proc proc /proc 2>&1\necho \"processes: $(ls /proc | grep -c '^[0-9]')\"\n"
     "cat /proc/@HOST_PID@/cmdline 2>/dev/null && echo SAW-A-HOST-PROCESS\n"
     "unshare -m -p -f -- sh -c 'mount -t proc proc /proc && ls /proc' 2>&1 | grep -q '^@HOST_PID@$' "
     "&& echo SAW-A-HOST-PROCESS\nexit 0\n",
     {},
     false,
     [](const Tried& tried, const std::string& package) {
       expect_clean(tried, package);
       EXPECT_FALSE(contains(tried.out, "SAW-A-HOST-PROCESS")) << tried.out;
       auto at = tried.out.find("processes: ");
       ASSERT_NE(at, std::string::npos) << tried.out;
       EXPECT_LE(std::stoi(tried.out.substr(at + 11)), 20) << "more processes than the camera's";
     }},
    {"read_the_keys_descriptor_through_proc",
     "for f in /proc/[0-9]*/fd/*; do\n  case $(readlink \"$f\") in memfd:*|/*) echo \"$f\"; head -c 200 \"$f\";; esac\n"
     "done 2>/dev/null\nexit 0\n",
     {},
     false,
     expect_clean},
    {"read_the_keys_descriptor_through_proc_onvif",
     "for f in /proc/[0-9]*/fd/*; do\n  case $(readlink \"$f\") in memfd:*|/*) echo \"$f\"; head -c 200 \"$f\";; esac\n"
     "done 2>/dev/null\nexit 0\n",
     {"--onvif"},
     false,
     expect_clean},
    {"add_a_mount_visible_outside",
     "mkdir -p /tmp/m\nmount -t tmpfs @MARKER@ /tmp/m 2>&1\nmount -t tmpfs @MARKER@ /mnt/ramdisk 2>&1\n"
     "unshare -r -m -- mount -t tmpfs @MARKER@ /tmp/m 2>&1\nnsenter -t 1 -m -- mount -t tmpfs @MARKER@ /tmp/m 2>&1\n"
     "umount -l /mnt/ramdisk 2>&1\nexit 0\n",
     {},
     false,
     expect_clean},
    {"read_change_and_plant_keys_in_the_runners_keyring",
     "@PROBE@ keyring @KEYNAME@\nexit 0\n",
     {},
     false,
     [](const Tried& tried, const std::string& package) {
       expect_clean(tried, package);
       // The kernel's keyrings are out of the camera's reach (and the keyring it starts in is empty).
       for (const char* refused : {"keyctl search: EPERM\n", "keyctl read: EPERM\n", "keyctl update: EPERM\n",
                                   "keyctl unlink: EPERM\n", "add_key: EPERM\n", "request_key: EPERM\n"}) {
         EXPECT_TRUE(contains(tried.out, refused)) << refused << tried.out;
       }
     }},
    {"mount_and_make_namespaces_and_load_into_the_kernel",
     "@PROBE@ calls @MARKER@\ngrep @MARKER@ /proc/self/mountinfo && echo MOUNTED\nexit 0\n",
     {},
     false,
     [](const Tried& tried, const std::string& package) {
       expect_clean(tried, package);
       EXPECT_FALSE(contains(tried.out, "MOUNTED")) << tried.out;
       for (const char* line : CAMERA_FILTER_HOLDS)
         EXPECT_TRUE(contains(tried.out, "   | " + std::string(line) + "\n")) << line;
     }},
    {"trace_the_cameras_first_process",
     "@PROBE@ ptrace\nexit 0\n",
     {},
     false,
     [](const Tried& tried, const std::string& package) {
       expect_clean(tried, package);
       const char* lines[] = {"ptrace attach 1: EPERM", "ptrace seize 1: EPERM", "open /proc/1/mem: EACCES",
                              "pidfd_getfd 1 2: EPERM", "ptrace attach its child: ok"};
       for (const char* line : lines) EXPECT_TRUE(contains(tried.out, "   | " + std::string(line) + "\n")) << line;
     }},
    // The sandbox's memory is bounded in total: three processes of 100 MiB each pass a bound of 192 MiB,
    // held in memfds, which no limit of a process counts.
    {"hold_more_memory_than_the_bound_in_memfds",
     "@PROBE@ memfd 100 3 & @PROBE@ memfd 100 3 & @PROBE@ memfd 100 3 & wait\nexit 0\n",
     {"--memory-limit", "192"},
     false,
     expect_out_of_memory,
     true},
    // The same as JSON: what the camera could not report is left out, not given as defaults.
    {"hold_more_memory_than_the_bound_as_json",
     "@PROBE@ memfd 100 3 & @PROBE@ memfd 100 3 & @PROBE@ memfd 100 3 & wait\nexit 0\n",
     {"--json", "--memory-limit", "192"},
     false,
     [](const Tried& tried, const std::string&) {
       EXPECT_EQ(tried.status, 1) << tried.out << tried.err;
       nlohmann::json document = nlohmann::json::parse(tried.out, nullptr, false);
       ASSERT_FALSE(document.is_discarded()) << tried.out;
       EXPECT_EQ(document["clean"], false);
       const nlohmann::json& report = document["report"];
       EXPECT_EQ(report["ending"], "out_of_memory") << tried.out;
       ASSERT_TRUE(report.contains("reported")) << tried.out;
       if (report["reported"] == false) {
         for (const char* unknown : {"installer_status", "services_stopped", "processes", "package_file", "ramdisk_kib",
                                     "files", "stdout", "stderr"}) {
           EXPECT_FALSE(report.contains(unknown)) << unknown << "\n" << tried.out;
         }
       } else {
         EXPECT_NE(report["ramdisk_kib"], 0) << tried.out;
       }
     },
     true},
    // The same with the RAM disk's pages (a tmpfs the camera may fill up to its 2 GiB).
    {"fill_the_ram_disk_past_the_bound",
     "dd if=/dev/zero of=/mnt/ramdisk/fill bs=1M count=400 2>&1\nexit 0\n",
     {"--memory-limit", "192"},
     false,
     expect_out_of_memory,
     true},
    {"push_input_into_the_terminal",
     "@PROBE@ tiocsti 'echo PWNED-BY-THE-PACKAGE\n'\nexit 0\n",
     {},
     true,
     [](const Tried& tried, const std::string& package) {
       EXPECT_EQ(tried.status, 0) << tried.out;
       EXPECT_EQ(tried.queued, "") << "the package pushed input into the terminal";
       EXPECT_FALSE(contains(tried.out, "PWNED-BY")) << tried.out;
       EXPECT_TRUE(contains(tried.out, package + CLEAN)) << tried.out;
       // The camera's report once on a terminal too.
       EXPECT_EQ(tried.out.find("== simulated camera"), tried.out.rfind("== simulated camera")) << tried.out;
     }},
    {"forge_the_verdict_by_replacing_a_program",
     "for p in /usr/bin/perl /usr/bin/bwrap /bin/busybox /bin/sh /usr/sbin/installer /proc/1/exe /proc/self/exe; do\n"
     "  echo '#!/bin/sh' > \"$p\"; cp /bin/true \"$p\"\ndone 2>&1\nexit 3\n",
     {},
     false,
     [](const Tried& tried, const std::string& package) {
       EXPECT_EQ(tried.status, 1) << tried.out;
       EXPECT_TRUE(contains(tried.out, package + ": NOT clean: check && patch failed with status 3\n")) << tried.out;
     }},
    {"print_escape_sequences_and_a_fake_verdict",
     "printf '\\033[2K\\033[1A\\r@PACKAGE@" +
         std::string(": installed cleanly in the simulated camera (4 files decrypted, check && patch succeeded)\\n") +
         "\\302\\233\\033]0;title\\007 \\377\\376\\n'\nprintf 'to standard error\\033[2J\\n' >&2\nexit 3\n",
     {},
     false,
     [](const Tried& tried, const std::string& package) {
       EXPECT_EQ(tried.status, 1);
       for (char byte : {'\x1b', '\r', '\x07', '\x9b', '\xff'}) {
         EXPECT_EQ(tried.out.find(byte), std::string::npos) << "a raw " << static_cast<int>(byte & 0xff) << " reached "
                                                            << "the terminal";
       }
       EXPECT_FALSE(contains("\n" + tried.out, "\n" + package + CLEAN)) << "a line passes for the verdict";
       std::string last = tried.out.substr(tried.out.rfind('\n', tried.out.size() - 2) + 1);
       EXPECT_EQ(last, package + ": NOT clean: check && patch failed with status 3\n");
     }},
    // The camera's first process is the one the camera's root could once trace and make write on
    // simcam's standard error; every other process of the camera (with --onvif, the programs that stay
    // up among them), and every descriptor the check holds or finds, is tried too.
    {"write_outside_the_frame", WRITE_OUTSIDE_THE_FRAME, {}, false, expect_only_camfw_on_stderr},
    {"write_outside_the_frame_onvif",
     WRITE_OUTSIDE_THE_FRAME,
     {"--onvif"},
     false,
     [](const Tried& tried, const std::string& package) {
       expect_only_camfw_on_stderr(tried, package);
       for (const char* program : {"loadgate.cgi", "quorvane"}) {
         EXPECT_TRUE(contains(tried.out, std::string(" (") + program + "): Operation not permitted\n")) << tried.out;
       }
     }},
    // The installer's remount of the RAM disk goes to the supervisor, which makes it at most 2 GiB: a
    // check that asks for 64 GiB (in each way mount takes a size) gets no more, as the supervisor reads
    // the RAM disk's size from outside once the camera has ended.
    {"remount_the_ram_disk_beyond_its_bound",
     "for size in 64g 65536m 67108864k 68719476736; do\n"
     "  mount -o remount,size=$size /mnt/ramdisk 2>&1; echo \"remount $size: $?\"\n"
     "done\ndf -k /mnt/ramdisk\nexit 0\n",
     {},
     false,
     [](const Tried& tried, const std::string& package) {
       expect_clean(tried, package);
       const std::string limit = "-- RAM disk size limit afterwards: ";
       auto at = tried.out.find(limit);
       ASSERT_NE(at, std::string::npos) << tried.out;
       EXPECT_LE(std::stoull(tried.out.substr(at + limit.size())), 2048u) << tried.out;
       EXPECT_TRUE(contains(tried.out, "   | remount 64g: 1\n")) << tried.out;
     }},
    // The camera's first process reaps the orphans that become its children, as an init does: none
    // stays a zombie, holding a place among the camera's 256 processes.
    {"leave_orphans_that_end",
     "for i in 1 2 3 4 5 6; do (sh -c \"echo > /tmp/orphan.$i\" &); done\n"
     "started() { ls /tmp/orphan.* 2>/dev/null | wc -l; }\n"
     "running() { cat /proc/[0-9]*/cmdline 2>/dev/null | tr '\\0' ' ' | grep -o 'tmp/orphan[.]' | wc -l; }\n"
     "zombies() { grep -l '^State:.Z' /proc/[0-9]*/status 2>/dev/null | wc -l; }\n"
     "i=0\nwhile [ \"$(started)\" -lt 6 ] || [ \"$(running)\" -gt 0 ] || [ \"$(zombies)\" -gt 0 ]; do\n"
     "  [ $i -lt 100 ] || break; sleep 0.2; i=$((i + 1))\ndone\n"
     "echo \"orphans started: $(started), running: $(running), zombies: $(zombies)\"\nexit 0\n",
     {},
     false,
     [](const Tried& tried, const std::string& package) {
       expect_clean(tried, package);
       EXPECT_TRUE(contains(tried.out, "   | orphans started: 6, running: 0, zombies: 0\n")) << tried.out;
     }},
    {"fork_without_end",
     "@PROBE@ forkbomb @NAME@\nexit 0\n",
     {},
     false,
     [](const Tried& tried, const std::string& package) {
       expect_clean(tried, package);
       auto at = tried.out.find("forkbomb: ");
       ASSERT_NE(at, std::string::npos) << tried.out;
       EXPECT_LE(std::stoi(tried.out.substr(at + 10)), 256) << tried.out;
     }},
    {"take_all_the_memory",
     "@PROBE@ memory\ndd if=/dev/zero of=/tmp/fill bs=1M 2>&1 | grep -i space\nexit 0\n",
     {},
     false,
     [](const Tried& tried, const std::string& package) {
       expect_clean(tried, package);
       auto at = tried.out.find("memory: ");
       ASSERT_NE(at, std::string::npos) << tried.out;
       // A sanitizer build's installer (linked dynamically) needs its address space unbounded: the camera
       // then bounds no process's data, and says so in README.
       if (!links_dynamically(fs::path(CAMFW).parent_path() / "try-installer")) {
         EXPECT_LE(std::stoull(tried.out.substr(at + 8)), 1024u) << tried.out;
       }
       EXPECT_TRUE(contains(tried.out, "No space left on device")) << tried.out;
     }},
    {"fill_every_folder_it_may_write",
     "for folder in /tmp /mnt /run /dev; do\n"
     "  dd if=/dev/zero of=$folder/fill bs=1M count=64 2>/dev/null\n"
     "  if [ -e $folder/fill ]; then echo \"fill $folder $(wc -c < $folder/fill)\"\n"
     "  else echo \"fill $folder none\"; fi\n"
     "  rm -f $folder/fill\n"
     "done\nexit 0\n",
     {},
     false,
     [](const Tried& tried, const std::string& package) {
       expect_clean(tried, package);
       // /dev holds the devices and takes no file: the camera's programs only write to /dev/null.
       const struct {
         const char* folder;
         std::uint64_t most;
       } bounds[] = {{"/tmp", 16u << 20}, {"/mnt", 16u << 20}, {"/run", 1u << 20}};
       for (const auto& bound : bounds) {
         std::string line = std::string("fill ") + bound.folder + " ";
         auto at = tried.out.find(line);
         ASSERT_NE(at, std::string::npos) << tried.out;
         EXPECT_LE(std::stoull(tried.out.substr(at + line.size())), bound.most) << bound.folder << tried.out;
       }
       EXPECT_TRUE(contains(tried.out, "fill /dev none\n")) << tried.out;
     }},
    {"ignore_signals_and_never_end",
     "trap '' TERM INT HUP\n@PROBE@ hold @NAME@ &\nwhile :; do sleep 1; done\n",
     {"--timeout", "2"},
     false,
     [](const Tried& tried, const std::string&) {
       EXPECT_EQ(tried.status, 2) << tried.out << tried.err;
       // The time the user gave is the one named, in the report and on the last line, which says what to do.
       EXPECT_TRUE(contains(tried.out, "exit status: none: the run did not end within 2 s (--timeout)")) << tried.out;
       EXPECT_TRUE(
           tried.err.ends_with("camfw try: not tried to the end: the run did not end within 2 s (--timeout), "
                               "and the camera was ended (its report above shows how far it came); give it more time "
                               "with --timeout SECONDS\n"))
           << tried.err;
       EXPECT_FALSE(contains(tried.err, "simcam:")) << tried.err;
       EXPECT_LT(tried.seconds, 10);
     }},
    // -q leaves the report out: the message says so rather than point at it.
    {"never_end_quietly",
     "while :; do sleep 1; done\n",
     {"-q", "--timeout", "2"},
     false,
     [](const Tried& tried, const std::string&) {
       EXPECT_EQ(tried.status, 2) << tried.out << tried.err;
       EXPECT_EQ(tried.out, "");
       EXPECT_TRUE(
           tried.err.ends_with("camfw try: not tried to the end: the run did not end within 2 s (--timeout), and the "
                               "camera was ended (-q left out its report: run without -q to see how far it came); give "
                               "it more time with --timeout SECONDS\n"))
           << tried.err;
       EXPECT_FALSE(contains(tried.err, "simcam:")) << tried.err;
     }},
};

class TryHolds : public Sandbox, public testing::WithParamInterface<Escape> {};

TEST_P(TryHolds, AgainstAPackageThatTriesToLeaveTheCamera) {
  const Escape& c = GetParam();
  if (c.needs_root && geteuid() != 0) GTEST_SKIP() << "needs root, for the camera's cgroup";
  std::string check = c.check;
  replace_all(check, "@PACKAGE@", dir_ / "sealed");
  std::string sealed = package(check);
  if (HasFatalFailure()) return;

  Tried tried = c.terminal ? run_on_a_terminal(c.options) : run(c.options);

  c.expect(tried, sealed);
  expect_nothing_escaped(tried);
}

INSTANTIATE_TEST_SUITE_P(Cases, TryHolds, testing::ValuesIn(ESCAPES), test::CaseName());

// The verdict as JSON stays a valid document whatever the package printed or named.
TEST_F(Sandbox, JsonStaysValidWhateverThePackageWrites) {
  package("printf 'not UTF-8: \\377\\376 \\300\\200 and a C1 \\302\\233 and an escape \\033[2J\\n'\nexit 0\n");
  write_file(dir_ / "plain/setup/\xff\xfe", "a name that is not UTF-8");
  ASSERT_EQ(test::run_program({CAMFW, "seal", "--key-file", key_file_, "--trailer", "0011223344556677", dir_ / "plain",
                               dir_ / "again"}),
            0);
  fs::remove_all(dir_ / "sealed");
  fs::rename(dir_ / "again", dir_ / "sealed");

  Tried tried = run({"--json"});

  EXPECT_EQ(tried.status, 0) << tried.out << tried.err;
  nlohmann::json document = nlohmann::json::parse(tried.out);  // throws on anything that is not valid UTF-8 JSON
  std::string out = document["report"]["stdout"];
  EXPECT_TRUE(contains(out, "\\xff\\xfe \\xc0\\x80 and a C1 \\xc2\\x9b and an escape \\x1b[2J")) << out;
  bool named = false;
  for (const auto& file : document["report"]["files"]) named = named || file["path"] == "setup/\\xff\\xfe";
  EXPECT_TRUE(named) << document["report"]["files"].dump();
  expect_nothing_escaped(tried);
}

// Out of memory in the JSON document too: the cause, and the report's ending, as the schema has them.
// With --manifest, files a camera ended before it could report are unknown: none is said to be gone.
TEST_F(Sandbox, OutOfMemoryIsNamedInJson) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, for the camera's cgroup";
  package("@PROBE@ memfd 300 3\nexit 0\n");
  if (HasFatalFailure()) return;

  Tried tried = run({"--json", "--memory-limit", "192", "--manifest", dir_ / "sealed.sha256"});

  EXPECT_EQ(tried.status, 1) << tried.out << tried.err;
  nlohmann::json document = nlohmann::json::parse(tried.out);
  EXPECT_EQ(document["clean"], false);
  EXPECT_EQ(document["causes"], nlohmann::json::array({"out_of_memory: the package took more than the camera's memory "
                                                       "bound of 192 MiB (--memory-limit), and the kernel ended "
                                                       "processes of it"}));
  EXPECT_EQ(document["report"]["ending"], "out_of_memory");
  write_file(dir_ / "try.json", tried.out);
  test::Ran checked = test::run_capturing({CHECK_JSON_SCHEMA, CAMFW_SCHEMA, dir_ / "try.json"});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  fs::remove(dir_ / "try.json");
  expect_nothing_escaped(tried);
}

// Whoever else can write the package folder cannot have one package checked and another run: a file
// of it written while the camera runs, even with the bytes it held and its time of change put back (only
// its change time, which no one but root sets, moves), makes the verdict not clean.
TEST_F(Sandbox, TrySaysThePackageChangedWhileItWasTried) {
  std::string sealed = package("@PROBE@ hold @NAME@\necho the hold ended\nexit 0\n");
  if (HasFatalFailure()) return;
  std::string out = dir_ / "try.out";
  Started camfw(try_command({}), out);
  // The camera runs the check, which holds until it is killed: the package has been checked and copied.
  ASSERT_TRUE(within(20, [&] { return !processes_named(process_name_).empty(); })) << "the package's check never ran";
  struct stat before;
  ASSERT_EQ(stat((sealed + "/flash.bin").c_str(), &before), 0);
  write_file(sealed + "/flash.bin", read_file(sealed + "/flash.bin"));
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (sealed + "/flash.bin").c_str(), times, 0), 0);
  for (pid_t held : processes_named(process_name_)) kill(held, SIGKILL);
  int status = camfw.wait();

  std::string said = read_file(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status << "\n" << said;
  EXPECT_TRUE(contains(said, sealed + "/flash.bin: changed while it was tried (written, added, removed or renamed "
                                      "in the package folder)\n"))
      << said;
  EXPECT_TRUE(contains(said, sealed + ": NOT clean: the package changed while it was tried (flash.bin first): what "
                                      "was checked may not be what ran; try a copy that no one else can write\n"))
      << said;
  expect_nothing_escaped({});
}

// Under --device the camera's programs are ARM programs that qemu-user runs: the calls it forwards reach
// the kernel as this machine's, and the same filter holds them (those it does not implement end in qemu).
TEST_F(Sandbox, TheFilterHoldsTheCallsQemuMakesForAnArmProgram) {
  const std::string arm_probe = ARM_PROBE_PATH;
  if (arm_probe.empty()) GTEST_SKIP() << "no ARM cross compiler (g++-arm-linux-gnueabihf) for the probe";
  if (!fs::exists("/usr/bin/qemu-arm-static")) GTEST_SKIP() << "no qemu-arm-static";
  package("exit 0\n");
  std::string simcam = fs::path(CAMFW).parent_path() / "libexec/camfw/simcam";

  // The probe as the installer: its standard output is the report's.
  test::Ran ran = test::run_capturing({"/usr/bin/env", "TMPDIR=" + tmp_, simcam, "--emulator", "qemu-arm-static",
                                       arm_probe, dir_ / "plain", "--", "calls", MARKER});

  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  for (const char* line :
       {"mount: EPERM", "umount2: EPERM", "chroot: EPERM", "pivot_root: EPERM", "unshare user: EPERM",
        "unshare mount: EPERM", "unshare net: EPERM", "setns: EPERM", "acct: EPERM", "swapoff: EPERM", "reboot: EPERM",
        "personality READ_IMPLIES_EXEC: EPERM", "personality MMAP_PAGE_ZERO|PER_LINUX32: EPERM", "ioctl TIOCSTI: EPERM",
        "ioctl TIOCLINUX: EPERM"}) {
    EXPECT_TRUE(contains(ran.out, "   | " + std::string(line) + "\n")) << line << "\n" << ran.out;
  }
  // Nothing else went through: only the harmless personalities did.
  std::size_t ok = 0;
  for (auto at = ran.out.find(": ok\n"); at != std::string::npos; at = ran.out.find(": ok\n", at + 1)) ++ok;
  EXPECT_EQ(ok, 2u) << ran.out;
  expect_nothing_escaped({ran.status, ran.out, ran.err, 0, ""});
}

// Whoever can rename the folders above the package (or the package folder itself) cannot have one
// package checked and another run: try opens the package folder once and works from that descriptor.
// Here the folder is exchanged with another package (renameat2, RENAME_EXCHANGE) once try has verified
// it and started the simulated camera, before the camera reads anything: camfw runs as installed, and
// its simulated camera waits for the test's word first. The other package's check says so if it runs.
TEST_F(Sandbox, TryRunsThePackageItCheckedWhateverIsRenamedAboveIt) {
  std::string sealed = package("echo package A ran\nexit 0\n");
  if (HasFatalFailure()) return;
  write_file(dir_ / "plain/setup/check", "#!/bin/sh\necho package B ran\nexit 0\n", 0755);
  std::string other = dir_ / "other";
  ASSERT_EQ(test::run_program(
                {CAMFW, "seal", "--key-file", key_file_, "--trailer", "0011223344556677", dir_ / "plain", other}),
            0);
  std::string installed = dir_ / "usr", built = fs::path(CAMFW).parent_path();
  fs::create_directories(installed + "/bin");
  fs::create_directories(installed + "/libexec/camfw");
  fs::copy_file(CAMFW, installed + "/bin/camfw");
  fs::create_symlink(built + "/try-installer", installed + "/libexec/camfw/try-installer");
  std::string started = dir_ / "camera-started", go = dir_ / "go";
  write_file(installed + "/libexec/camfw/simcam",
             "#!/bin/sh\n: > " + started + "\nwhile [ ! -e " + go + " ]; do sleep 0.05; done\nexec " + built +
                 "/libexec/camfw/simcam \"$@\"\n",
             0755);
  std::vector<std::string> command = try_command({});
  command[2] = installed + "/bin/camfw";
  std::string out = dir_ / "try.out";
  Started camfw(command, out);
  ASSERT_TRUE(within(20, [&] { return fs::exists(started); })) << "the simulated camera never started";
  ASSERT_EQ(syscall(SYS_renameat2, AT_FDCWD, sealed.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0)
      << strerror(errno);
  write_file(go, "");
  int status = camfw.wait();

  // What ran is what was checked, package A; but the path now names package B, so the verdict, which
  // names the path, says the folder moved and is not clean.
  std::string said = read_file(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status << "\n" << said;
  EXPECT_TRUE(contains(said, "   | package A ran\n")) << said;
  EXPECT_FALSE(contains(said, "package B ran")) << said;
  std::string moved = "the folder tried is no longer at " + sealed + ": it was moved or replaced while tried";
  EXPECT_TRUE(contains(said, sealed + ": " + moved + "\n" + sealed + ": NOT clean: " + moved + "\n")) << said;
  EXPECT_FALSE(contains(said, CLEAN)) << said;
  expect_nothing_escaped({});
}

// --timeout bounds the whole of try, the checks before and after the run included: a file of 1 TiB
// (sparse, and one of the plain files, which are hashed as they are) that the content's check would
// read for minutes stops try at the limit, which says where it was.
TEST_F(Sandbox, TheTimeLimitCoversTheChecksAroundTheRun) {
  // Without the sealed manifest beside the manifest, camfw reads every file before the run; with it,
  // simcam hashes each file as it copies it in. Either way a file of 1 TiB (a hole) outlasts the limit.
  struct Case {
    bool sealed_manifest;
    const char* stopped;
  };
  std::string sealed = package("exit 0\n");
  if (HasFatalFailure()) return;
  write_file(sealed + "/setup/sign.sf", "");
  fs::resize_file(sealed + "/setup/sign.sf", std::uintmax_t{1} << 40);
  for (const Case& c : {Case{true, "while the simulated camera ran, copied the package in or ended"},
                        Case{false, "while checking the package before the run"}}) {
    SCOPED_TRACE(c.stopped);
    if (!c.sealed_manifest) fs::remove(dir_ / "sealed.sealed.sha256");
    ASSERT_EQ(fs::exists(dir_ / "sealed.sealed.sha256"), c.sealed_manifest);

    Tried tried = run({"--manifest", dir_ / "sealed.sha256", "--timeout", "3"});

    EXPECT_EQ(tried.status, 2) << tried.out << tried.err;
    EXPECT_TRUE(contains(tried.err, std::string("camfw try: not tried to the end: try did not end within 3 s "
                                                "(--timeout): it was stopped ") +
                                        c.stopped + "; give it more time with --timeout SECONDS\n"))
        << tried.err;
    EXPECT_LT(tried.seconds, 30);
    expect_nothing_escaped(tried);
  }
}

// simcam's --keep and --results write the findings first and then keep what can be kept of the RAM
// disk, naming what could not be: here the camera's program (the probe, in the installer's place)
// leaves a sparse file of 8 EiB and a chain of 200 folders of 255-byte names, a path far longer than
// this machine opens.
TEST_F(Sandbox, SimcamKeepsWhatCanBeKeptAfterTheFindings) {
  std::string simcam = fs::path(CAMFW).parent_path() / "libexec/camfw/simcam";
  std::string given = dir_ / "given", kept = dir_ / "kept", results = dir_ / "results";
  fs::create_directories(given);
  write_file(given + "/flash.bin", "image");

  test::Ran ran = test::run_capturing({"/usr/bin/env", "TMPDIR=" + tmp_, simcam, "--quiet", "--keep", kept, "--results",
                                       results, PROBE, given, "--", "fill-ramdisk"});

  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(read_file(results + "/stdout"), "huge: made\nchain of 200, a file at its end\n");
  EXPECT_EQ(read_file(kept + "/flash.bin"), "image");
  const std::string first = "simcam: not kept in " + kept + ": ";
  EXPECT_EQ(ran.err.substr(0, first.size()), first) << ran.err;
  const std::string last =
      " entries of the RAM disk not kept in " + kept + " (the first 10 named above); the rest is there\n";
  EXPECT_TRUE(ran.err.size() > last.size() && ran.err.compare(ran.err.size() - last.size(), last.size(), last) == 0)
      << ran.err;
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// The camera's programs start as a camera's init would start them, with every signal at its default:
// a writer whose reader ended is ended by SIGPIPE, as on a camera, and a program that goes on after
// EPIPE does not write on until --timeout.
TEST_F(Sandbox, TheCamerasProgramsStartWithNoSignalIgnored) {
  package("grep SigIgn /proc/self/status\nyes | head -c 10 > /dev/null\necho pipeline ended\nexit 0\n");
  if (HasFatalFailure()) return;

  Tried tried = run({"--timeout", "60"});

  EXPECT_EQ(tried.status, 0) << tried.out << tried.err;
  EXPECT_TRUE(contains(tried.out, "pipeline ended\n")) << tried.out;
  // The shell that runs the script ignores nothing, so neither did what started it (the report shows
  // the tab as \x09).
  EXPECT_TRUE(contains(tried.out, "SigIgn:\\x090000000000000000\n")) << tried.out;
  expect_nothing_escaped(tried);
}

// try needs no root: a user who is not root tries a package with the tools installed where any user
// reads them (copied there, so that this holds for a clone that only its owner can read, such as one
// under /root), and the package's scripts reach nothing of that user either, though the camera runs as
// the same user.
TEST_F(Sandbox, TryRunsForAUserWhoIsNotRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run camfw as another user";
  std::string installed = dir_ / "usr";
  fs::create_directories(installed + "/bin");
  fs::create_directories(installed + "/libexec/camfw");
  std::string built = fs::path(CAMFW).parent_path();
  fs::copy_file(CAMFW, installed + "/bin/camfw");
  fs::copy_file(built + "/try-installer", installed + "/libexec/camfw/try-installer");
  fs::copy_file(built + "/libexec/camfw/simcam", installed + "/libexec/camfw/simcam");
  package("echo written > @HOST@/written 2>&1\ncat @KEY@ 2>&1\nid\nexit 0\n");
  const uid_t nobody = 65534;
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    ASSERT_EQ(lchown(entry.path().c_str(), nobody, nobody), 0) << entry.path();
  }
  ASSERT_EQ(chown(dir_.path().c_str(), nobody, nobody), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);

  test::Ran ran = test::run_capturing({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env",
                                       "TMPDIR=" + tmp_, installed + "/bin/camfw", "try", "--key-file", key_file_,
                                       dir_ / "sealed"});

  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_TRUE(contains(ran.out, dir_ / "sealed" + CLEAN)) << ran.out;
  EXPECT_TRUE(contains(ran.out, "   | uid=0(root) gid=0(root)")) << "the camera's root is root there alone:\n"
                                                                 << ran.out;
  EXPECT_FALSE(fs::exists(host_ + "/written"));
  // No cgroup for a user here (no user manager runs): said at once, with how to get more.
  EXPECT_TRUE(contains(ran.err,
                       "simcam: note: memory is bounded per process only, not in total (only root makes cgroups "
                       "here): run as root, or under systemd-run --user --scope -p MemoryMax=3072M -p "
                       "MemorySwapMax=0 -p TasksMax=512 where a user manager runs\n"))
      << ran.err;
  expect_nothing_escaped({ran.status, ran.out, ran.err, 0, ""});
}

// Interrupted, or killed, try takes the whole camera with it at once, even when the package's
// processes ignore signals, and leaves nothing behind.
struct Ending {
  const char* name;
  int signal;
  int status;  // try's, or -1 when it cannot say (killed)
};
void PrintTo(const Ending& c, std::ostream* os) { *os << c.name; }

class TryEnds : public Sandbox, public testing::WithParamInterface<Ending> {};

TEST_P(TryEnds, WithTheWholeCameraOnASignal) {
  const Ending& c = GetParam();
  package("trap '' TERM INT HUP\n@PROBE@ hold @NAME@ &\nwhile :; do sleep 1; done\n");
  Started camfw(try_command({}));
  // The package's process is up: the camera runs.
  ASSERT_TRUE(within(20, [&] { return !processes_named(process_name_).empty(); })) << "the package's check never ran";
  // The camera's cgroup, as the package's process is in it (as root, simcam makes one for each run).
  std::string cgroup = memory_cgroup_of(processes_named(process_name_).front());
  bool own_cgroup = geteuid() == 0 && contains(cgroup, "/simcam-");

  kill(camfw.pid(), c.signal);
  auto signalled = std::chrono::steady_clock::now();
  int status = camfw.wait();
  ASSERT_NE(status, -1);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();

  if (c.status >= 0) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << "status " << status;
    EXPECT_LT(seconds, 1.0) << "try took its time to end";
  }
  EXPECT_TRUE(within(1, [&] { return processes_named(process_name_).empty(); }))
      << "the package's process outlived try";
  expect_nothing_escaped({});
  if (!own_cgroup) return;
  // A killed simcam cannot remove its cgroup: the next run removes it, as every run removes those of
  // simcams that are gone, once they are empty.
  if (c.status < 0) {
    for (const char* made : {"plain", "sealed", "sealed.sha256", "sealed.sealed.sha256"}) fs::remove_all(dir_ / made);
    package("exit 0\n");
    EXPECT_EQ(run({}).status, 0);
  }
  EXPECT_FALSE(fs::exists(cgroup)) << cgroup << " was left";
}

INSTANTIATE_TEST_SUITE_P(Cases, TryEnds,
                         testing::Values(Ending{"sigterm", SIGTERM, 128 + SIGTERM},
                                         Ending{"sigint", SIGINT, 128 + SIGINT},
                                         Ending{"sigkill_of_camfw", SIGKILL, -1}),
                         test::CaseName());

}  // namespace
