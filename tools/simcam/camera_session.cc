#include "tools/simcam/camera_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "base/io.h"
#include "tools/simcam/camera.h"
#include "tools/simcam/camera_run.h"
#include "tools/simcam/fates.h"
#include "tools/simcam/mount_service.h"
#include "tools/simcam/safe_text.h"
#include "tools/simcam/tree_stream.h"

namespace {

// What is kept of each output stream; the rest is counted.
constexpr std::size_t OUTPUT_KEPT = 16 * 1024 * 1024;
constexpr const char* CAMERA_PATH = "PATH=/bin:/sbin:/usr/bin:/usr/sbin";
constexpr std::uint64_t PROGRESS_STEP = 64 * 1024 * 1024;

RunEnd run_end = nullptr;

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// What the caller watches while the camera runs.
struct Watch {
  pid_t installer = -1;
  bool installer_ended = false;
  int installer_status = 0;
  struct rusage usage {};
  std::uint64_t started_ns = 0, ended_ns = 0;
  std::map<pid_t, std::size_t> programs;  // running camera programs, by pid: their index
  std::vector<bool> program_ended;
  bool camera_ended = false;
  Fd out, err;
  Captured out_kept, err_kept;
  bool timed_out = false;
};

void keep_output(int fd, Captured& kept, Fd& pipe_end) {
  char block[64 * 1024];
  ssize_t got = read(fd, block, sizeof block);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (got <= 0) {
    pipe_end.reset();
    return;
  }
  std::size_t room = OUTPUT_KEPT - std::min(OUTPUT_KEPT, kept.bytes.size());
  std::size_t take = std::min(room, static_cast<std::size_t>(got));
  kept.bytes.append(block, take);
  kept.dropped += static_cast<std::uint64_t>(got) - take;
}

void reap(Watch& watch, const CameraPlace& place) {
  int status = 0;
  struct rusage usage {};
  pid_t pid;
  while ((pid = wait4(-1, &status, WNOHANG, &usage)) > 0) {
    if (pid == watch.installer) {
      watch.installer_ended = true;
      watch.installer_status = status;
      watch.usage = usage;
      watch.ended_ns = now_ns();
    } else if (auto program = watch.programs.find(pid); program != watch.programs.end()) {
      watch.program_ended[program->second] = true;
      watch.programs.erase(program);
    } else if (pid == place.ended_with()) {
      watch.camera_ended = true;
    }
  }
}

bool children_left(const Watch& watch) {
  return !watch.installer_ended || !watch.programs.empty() || !watch.camera_ended;
}

// The signals the supervisor hears of, blocked and read from a descriptor. Without it, an interruption
// or a child's end would go unheard: the run stops, with the reason.
Fd signal_descriptor() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
  Fd heard(sigprocmask(SIG_BLOCK, &signals, nullptr) == 0 ? signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK) : -1);
  if (!heard) stop(std::string("cannot hear signals (") + strerror(errno) + ")");
  return heard;
}

// A timer that fires once after `seconds`, or every `seconds`. One that cannot be set stops the run with
// the reason: poll would pass over its descriptor, and a deadline that never fires is no limit.
Fd timer_after(std::uint64_t seconds, bool again) {
  Fd timer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  struct itimerspec when {};
  when.it_value.tv_sec = static_cast<time_t>(std::min<std::uint64_t>(seconds, 365ULL * 24 * 3600));
  if (seconds == 0) when.it_value.tv_nsec = 1;
  if (again) when.it_interval = when.it_value;
  if (!timer || timerfd_settime(timer.get(), 0, &when, nullptr) != 0) {
    stop(std::string("cannot set a timer for the run (") + strerror(errno) + ")");
  }
  return timer;
}

// What the caller waits for while the camera runs, and once it ends: slots of its poll.
enum RunSlot : std::size_t { RUN_OUT, RUN_ERR, RUN_MOUNTS, RUN_SIGNALS, RUN_DEADLINE, RUN_SECOND, RUN_SLOTS };
enum EndSlot : std::size_t { END_OUT, END_ERR, END_SIGNALS, END_SLOTS };

// Waits for what happens while the camera runs, until the installer ends or the time is up; `running`
// hears of every second.
void watch_the_run(Watch& watch, const CameraPlace& place, MountService* mounts, int signals, std::uint64_t timeout,
                   const std::function<void(std::uint64_t seconds)>& running) {
  Fd deadline = timer_after(timeout, false), second = timer_after(1, true);
  std::uint64_t seconds = 0;
  while (!watch.installer_ended && !watch.timed_out) {
    pollfd waiting[RUN_SLOTS] = {};
    waiting[RUN_OUT] = {watch.out.get(), POLLIN, 0};
    waiting[RUN_ERR] = {watch.err.get(), POLLIN, 0};
    waiting[RUN_MOUNTS] = {mounts != nullptr ? mounts->fd() : -1, POLLIN, 0};
    waiting[RUN_SIGNALS] = {signals, POLLIN, 0};
    waiting[RUN_DEADLINE] = {deadline.get(), POLLIN, 0};
    waiting[RUN_SECOND] = {second.get(), POLLIN, 0};
    if (poll(waiting, RUN_SLOTS, -1) < 0 && errno != EINTR) {
      stop(std::string("cannot watch the camera (") + strerror(errno) + ")");
    }
    if (waiting[RUN_OUT].revents != 0) keep_output(watch.out.get(), watch.out_kept, watch.out);
    if (waiting[RUN_ERR].revents != 0) keep_output(watch.err.get(), watch.err_kept, watch.err);
    if (waiting[RUN_MOUNTS].revents != 0) mounts->serve();
    if (waiting[RUN_SIGNALS].revents != 0) {
      signalfd_siginfo info;
      while (read(signals, &info, sizeof info) == sizeof info) {
      }
      reap(watch, place);
    }
    if (waiting[RUN_DEADLINE].revents != 0) watch.timed_out = true;
    std::uint64_t ticks = 0;
    if (waiting[RUN_SECOND].revents != 0 && read(second.get(), &ticks, sizeof ticks) == sizeof ticks && running) {
      running(seconds += ticks);
    }
  }
}

// What the output pipes hold now, read; their ends closed. Called once every process of the camera is
// gone: a write end that is still open is held by no process but by a message in flight on a socket
// that no process holds either (sent into itself), which only the kernel's collection of such sockets
// closes, whenever it runs; nothing more comes through it.
void read_what_is_left(Watch& watch) {
  for (auto [pipe_end, kept] : {std::pair{&watch.out, &watch.out_kept}, std::pair{&watch.err, &watch.err_kept}}) {
    while (*pipe_end) {
      pollfd readable = {pipe_end->get(), POLLIN, 0};
      if (poll(&readable, 1, 0) <= 0) break;
      keep_output(pipe_end->get(), *kept, *pipe_end);
    }
    pipe_end->reset();
  }
}

// Ends the camera whole (its first process, and with it every process of its PID namespace), and waits
// until every process is gone and the output is read to its end (or to what is left in it once they
// are gone).
void end_camera(Watch& watch, const CameraPlace& place, int signals) {
  if (!watch.camera_ended) kill(place.first(), SIGKILL);
  if (!watch.installer_ended) kill(watch.installer, SIGKILL);
  for (const auto& [pid, index] : watch.programs) kill(pid, SIGKILL);
  while (children_left(watch) || watch.out || watch.err) {
    if (!children_left(watch)) {
      read_what_is_left(watch);
      break;
    }
    pollfd waiting[END_SLOTS] = {};
    waiting[END_OUT] = {watch.out.get(), POLLIN, 0};
    waiting[END_ERR] = {watch.err.get(), POLLIN, 0};
    waiting[END_SIGNALS] = {signals, POLLIN, 0};
    if (poll(waiting, END_SLOTS, 1000) < 0 && errno != EINTR) stop("cannot wait for the camera's end");
    if (waiting[END_OUT].revents != 0) keep_output(watch.out.get(), watch.out_kept, watch.out);
    if (waiting[END_ERR].revents != 0) keep_output(watch.err.get(), watch.err_kept, watch.err);
    signalfd_siginfo info;
    while (read(signals, &info, sizeof info) == sizeof info) {
    }
    reap(watch, place);
  }
}

Fd standard_input(StreamReader& in) {
  std::string line, content;
  std::uint64_t size = 0;
  std::vector<std::string> f;
  if (!in.line(line) || (f = fields_of(line)).size() != 2 || f[0] != "stdin" || !number_field(f[1], size) ||
      !in.bytes(size, content)) {
    stop("no standard input for the installer in the stream");
  }
  // Sealed: nothing in the camera can change it through /proc.
  Fd input(memfd_create("stdin", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!input || !write_all(input.get(), content.data(), content.size()) || lseek(input.get(), 0, SEEK_SET) != 0 ||
      fcntl(input.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    stop(std::string("cannot keep the installer's standard input (") + strerror(errno) + ")");
  }
  return input;
}

void read_tree_into(StreamReader& in, const char* which, int folder, std::vector<TreeEntry>& entries) {
  std::string line, error;
  if (!in.line(line) || line != std::string("tree ") + which) stop(std::string("no ") + which + " in the stream");
  if (!read_tree(in, folder, 07777, entries, error)) stop(std::string("cannot lay out the ") + which + ": " + error);
}

// Waits until the process bears its program's name. An exec closes the descriptors it must close before
// it names the process, so the end of the report pipe (CameraPlace::start) comes a moment early, and a
// killall in that moment would miss it.
void wait_for_name(pid_t pid, const std::string& name) {
  std::string path = "/proc/" + std::to_string(pid) + "/comm";
  for (int tries = 0; tries < 5000; ++tries) {
    Fd comm(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char text[32] = {};
    ssize_t got = comm ? read(comm.get(), text, sizeof text - 1) : -1;
    if (got <= 0 || std::string(text, static_cast<std::size_t>(got)) == name + "\n") return;
    usleep(1000);
  }
  stop("the camera's " + name + " did not start");
}

void start_programs(CameraPlace& place, Watch& watch, int null) {
  watch.program_ended.assign(std::size(CAMERA_PROGRAMS), false);
  for (std::size_t i = 0; i < std::size(CAMERA_PROGRAMS); ++i) {
    Launch launch;
    launch.path = std::string(CAMERA_PROGRAM_DIR) + CAMERA_PROGRAMS[i];
    // Busybox under the program's name: the name is what killall looks for, argv[0] what busybox runs.
    launch.argv = {"sleep", "infinity"};
    launch.environment = {CAMERA_PATH};
    launch.input = launch.output = launch.errors = null;
    std::string error;
    Fd no_mounts;
    pid_t pid = place.start(launch, no_mounts, error);
    if (pid < 0) stop(error);
    watch.programs[pid] = i;
  }
  for (const auto& [pid, index] : watch.programs) wait_for_name(pid, CAMERA_PROGRAMS[index]);
}

void start_installer(const Job& job, CameraPlace& place, Watch& watch, int input, MountService* mounts) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) stop("cannot make the installer's pipes");
  Launch launch;
  launch.path = job.command[0];
  launch.argv = job.command;
  for (const auto& [name, value] : job.environment) launch.environment.push_back(name + "=" + value);
  launch.input = input;
  launch.output = out[1];
  launch.errors = err[1];
  launch.kept_descriptor = job.key_descriptor;
  launch.bounded_memory = !job.host_libraries;
  launch.mounts_to_supervisor = mounts != nullptr;
  launch.traces_its_own_only = true;
  watch.started_ns = now_ns();
  std::string error;
  Fd listener;
  watch.installer = place.start(launch, listener, error);
  if (mounts != nullptr) mounts->listen(std::move(listener));
  close(out[1]);
  close(err[1]);
  if (watch.installer < 0) stop(error);
  watch.out = Fd(out[0]);
  watch.err = Fd(err[0]);
  // Read as they come: a blocking read would stop the watch, the deadline included, on a quiet stream.
  if (fcntl(watch.out.get(), F_SETFL, O_NONBLOCK) != 0 || fcntl(watch.err.get(), F_SETFL, O_NONBLOCK) != 0) {
    stop(std::string("cannot read the installer's output as it comes (") + strerror(errno) + ")");
  }
  // The key went to the installer alone: the supervisor gives it up too.
  if (job.key_descriptor >= 0) close(job.key_descriptor);
}

std::vector<std::string> services_stopped(int run) {
  Fd record(open_beneath(run, "services-stopped", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  std::vector<std::string> services;
  if (!record || fstat(record.get(), &status) != 0 || !S_ISREG(status.st_mode)) return services;
  char text[64 * 1024];
  ssize_t got = read(record.get(), text, sizeof text);
  std::string lines(text, got > 0 ? static_cast<std::size_t>(got) : 0);
  for (std::size_t start = 0, end; start < lines.size() && services.size() < 64; start = end + 1) {
    end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    if (end > start) services.push_back(lines.substr(start, end - start));
  }
  return services;
}

PackageFile package_file_fate(int ramdisk, const std::vector<TreeEntry>& laid) {
  bool came = std::any_of(laid.begin(), laid.end(), [](const TreeEntry& e) { return e.path == PACKAGE_FILE_NAME; });
  if (!came) return PackageFile::absent;
  struct stat status;
  return fstatat(ramdisk, PACKAGE_FILE_NAME, &status, AT_SYMLINK_NOFOLLOW) == 0 ? PackageFile::kept
                                                                                : PackageFile::deleted;
}

std::uint64_t ramdisk_kib() {
  struct statfs status;
  if (statfs(outside_camera(RAMDISK).c_str(), &status) != 0) return 0;
  return status.f_blocks * status.f_bsize / 1024;
}

// Whether a process has ended or is ending: a zombie not yet reaped, one on its way out (PF_EXITING in
// /proc/PID/stat's flags), or one with SIGKILL pending. On a busy machine a killed process may take a
// moment to end after its killer went on.
bool ending(pid_t pid) {
  std::string folder = "/proc/" + std::to_string(pid) + "/";
  auto text_of = [](const std::string& path) {
    Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char text[4096] = {};
    ssize_t got = file ? read(file.get(), text, sizeof text - 1) : -1;
    return got > 0 ? std::string(text, static_cast<std::size_t>(got)) : std::string();
  };
  std::string stat = text_of(folder + "stat"), status = text_of(folder + "status");
  if (stat.empty() || status.empty()) return true;
  // After the name's closing parenthesis: state, ppid, pgrp, session, tty, tpgid, flags.
  unsigned long flags = 0;
  char state = '?';
  const unsigned long PF_EXITING = 0x4;
  auto after_name = stat.rfind(')');
  if (after_name != std::string::npos &&
      sscanf(stat.c_str() + after_name + 1, " %c %*d %*d %*d %*d %*d %lu", &state, &flags) == 2 &&
      (state == 'Z' || state == 'X' || (flags & PF_EXITING) != 0)) {
    return true;
  }
  const std::uint64_t KILL = 1ULL << (SIGKILL - 1);
  for (const char* pending : {"\nSigPnd:\t", "\nShdPnd:\t"}) {
    auto at = status.find(pending);
    if (at != std::string::npos && (strtoull(status.c_str() + at + strlen(pending), nullptr, 16) & KILL) != 0) {
      return true;
    }
  }
  return false;
}

void record_processes(const Watch& watch, CameraRun& run) {
  std::vector<bool> ended = watch.program_ended;
  for (const auto& [pid, index] : watch.programs) ended[index] = ended[index] || ending(pid);
  for (std::size_t i = 0; i < std::size(CAMERA_PROGRAMS); ++i) {
    run.processes.push_back({CAMERA_PROGRAMS[i], ended[i] ? ProcessFate::killed : ProcessFate::survived});
  }
}

// Progress of a long step, for a tool that shows it.
class ProgressOut {
 public:
  ProgressOut(StreamWriter& out, bool wanted) : out_(out), wanted_(wanted) {}
  void say(const char* step, std::uint64_t done, std::uint64_t total) {
    if (!wanted_) return;
    out_.line(progress_fields({step, done, total}));
    out_.flush();
  }
  std::function<void(std::uint64_t)> counter(const char* step, std::uint64_t total) {
    if (!wanted_) return nullptr;
    return [this, step, total, done = std::uint64_t{0}, shown = std::uint64_t{0}](std::uint64_t bytes) mutable {
      done += bytes;
      if (done - shown >= PROGRESS_STEP || done == total) {
        shown = done;
        say(step, done, total);
      }
    };
  }

 private:
  StreamWriter& out_;
  bool wanted_;
};

}  // namespace

void set_run_end(RunEnd end) { run_end = end; }

void stop(const std::string& why) {
  // One line, whatever names it holds: in the emulated machine it is a line of the console, beside the
  // kernel's own.
  fprintf(stderr, "simcam: %s\n", safe_line(why).c_str());
  fflush(stderr);
  if (run_end != nullptr) run_end(2);
  _exit(2);
}

void run_camera(StreamReader& in, StreamWriter& results, CameraPlace& place) {
  Fd signals = signal_descriptor();
  Job job;
  std::string error;
  if (!read_job(in, job, error)) stop(error);
  ProgressOut told(results, job.progress);

  CameraRoot root;
  if (!make_camera_root(job, root, error) || !lay_programs(in, root, error)) stop(error);
  Fd input = standard_input(in);
  std::vector<TreeEntry> package, outside;
  read_tree_into(in, "package", root.ramdisk.get(), package);
  std::map<std::string, std::string> outside_before;
  if (job.outside) {
    read_tree_into(in, "outside", root.outside.get(), outside);
    outside_before = digests_of(root.outside.get(), outside);
  }
  if (!place.prepare(job, root, error)) stop(error);
  if (!lay_state_files(job, root, error) || !lay_release_floor(job, root, error)) stop(error);
  std::string floor_before = job.release_file.empty() ? "" : release_floor_in(root, job.release_file);
  std::unique_ptr<MountService> mounts;
  if (place.serves_mounts()) {
    mounts = std::make_unique<MountService>(outside_camera(RAMDISK), root.root.get(), job.ramdisk_room_set,
                                            job.ramdisk_room_kib, job.break_shell);
  }

  place.make(root);
  Watch watch;
  Fd null(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) stop(std::string("cannot open /dev/null (") + strerror(errno) + ")");
  start_programs(place, watch, null.get());
  told.say(STEP_RUNNING, 0, 0);
  start_installer(job, place, watch, input.get(), mounts.get());
  watch_the_run(watch, place, mounts.get(), signals.get(), job.timeout_seconds,
                [&](std::uint64_t seconds) { told.say(STEP_RUNNING, seconds, 0); });

  CameraRun run;
  record_processes(watch, run);
  end_camera(watch, place, signals.get());
  run.ending = watch.timed_out && !WIFEXITED(watch.installer_status) ? Ending::timed_out : Ending::ran;
  if (place.ran_out_of_memory()) run.ending = Ending::out_of_memory;
  run.exited = WIFEXITED(watch.installer_status);
  run.code = run.exited ? WEXITSTATUS(watch.installer_status) : WTERMSIG(watch.installer_status);
  run.wall_ns = watch.ended_ns > watch.started_ns ? watch.ended_ns - watch.started_ns : 0;
  run.max_rss_kib = static_cast<std::uint64_t>(watch.usage.ru_maxrss);
  run.minor_faults = static_cast<std::uint64_t>(watch.usage.ru_minflt);
  run.services_stopped = services_stopped(root.run.get());
  run.package_file = package_file_fate(root.ramdisk.get(), package);
  run.ramdisk_kib = ramdisk_kib();
  run.out = std::move(watch.out_kept);
  run.err = std::move(watch.err_kept);
  run.shell_failed = shell_failed(run.err.bytes);
  std::uint64_t to_hash = 0;
  for (const TreeEntry& entry : package) to_hash += entry.kind == TreeEntry::Kind::file ? entry.size : 0;
  run.files =
      file_fates(root.ramdisk.get(), package, run.out, run.err, job.digests, told.counter(STEP_CHECKING, to_hash));
  run.refused = refusal_of(run, run.refusal);
  if (!job.release_file.empty()) {
    run.release_file_given = true;
    run.release_file = job.release_file;
    run.floor_before = floor_before;
    run.floor_after = release_floor_in(root, job.release_file);
  }
  run.outside_given = job.outside;
  if (job.outside) run.outside = outside_fates(root.outside.get(), outside, outside_before);
  write_camera_run(results, run);
  // Sent before the trees asked for, which may be long: the table is there whatever becomes of them.
  if (!results.flush()) stop(std::string("cannot send the results (") + strerror(results.error()) + ")");

  // The findings are sent: what the RAM disk holds follows, each file that cannot be read passed over
  // with the reason.
  std::vector<TreeEntry> entries;
  if (job.keep && (!list_tree(root.ramdisk.get(), entries, error, true) ||
                   !write_tree(results, root.ramdisk.get(), entries, nullptr, error, true))) {
    stop("cannot send the RAM disk's contents: " + error);
  }
  if (job.wrap_output &&
      (!list_tree(root.wrap.get(), entries, error) || !write_tree(results, root.wrap.get(), entries, nullptr, error))) {
    stop("cannot send what the wrapping program wrote: " + error);
  }
  if (!results.flush()) stop(std::string("cannot send the results (") + strerror(results.error()) + ")");
}
