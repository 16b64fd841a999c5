// measure_run [--reads] [--every-process] OUT COMMAND [ARG...]: runs a command and writes to OUT its
// wall time in nanoseconds, its peak resident memory in KiB and its minor page faults ("<ns> <kib>
// <faults>"; the faults include those of the programs it waited for); with --reads, a further figure,
// the bytes the command itself read through read(2) and its kin (its rchar, however the page cache
// served them); with --every-process, a last figure, the processor time (user and system) in
// microseconds of the command and of every process it started, whoever its parent was when it ended.
// Ends with the command's status. The benchmarks wrap the installer in it inside the simulated camera.
//
// A process's processor time reaches its parent's children's usage only when its parent waits for
// it. bubblewrap with a PID namespace of its own does not wait for the namespace's first process: it
// learns the command's status from that process through an eventfd and exits, and the first process,
// which waited for everything inside, is adopted and reaped by the machine's init, its time with it.
// So the command's own usage (what `time` shows) leaves out all of a sandbox's. With --every-process,
// measure_run is a child subreaper: every process of the command that is orphaned comes to it, and it
// reaps every one before it reads its children's usage.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// How long the processes the command left may take to end after it did.
constexpr unsigned LEFT_SECONDS = 30;

// The bytes the ended, not yet reaped, process `child` read; -1 when /proc does not say.
long long bytes_read(pid_t child) {
  std::ifstream io("/proc/" + std::to_string(child) + "/io");
  for (std::string line; std::getline(io, line);) {
    if (line.rfind("rchar: ", 0) == 0) return std::stoll(line.substr(7));
  }
  return -1;
}

long long microseconds(const timeval& time) { return static_cast<long long>(time.tv_sec) * 1000000 + time.tv_usec; }

void out_of_time(int) {}

// Reaps every process left (the command's orphans, which came here as to a subreaper). False when
// some were still running after LEFT_SECONDS: their time would be missing.
bool reap_the_rest() {
  struct sigaction action = {};
  action.sa_handler = out_of_time;  // no SA_RESTART: the alarm ends the wait
  sigaction(SIGALRM, &action, nullptr);
  alarm(LEFT_SECONDS);
  while (wait(nullptr) > 0) {
  }
  bool all = errno == ECHILD;
  alarm(0);
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  bool reads = false, every_process = false;
  int first = 1;
  for (; first < argc && strncmp(argv[first], "--", 2) == 0; ++first) {
    if (strcmp(argv[first], "--reads") == 0) {
      reads = true;
    } else if (strcmp(argv[first], "--every-process") == 0) {
      every_process = true;
    } else {
      break;
    }
  }
  if (argc < first + 2) {
    fprintf(stderr, "usage: measure_run [--reads] [--every-process] OUT COMMAND [ARG...]\n");
    return 2;
  }
  if (every_process && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return perror("measure_run: subreaper"), 2;
  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child < 0) return perror("measure_run: fork"), 2;
  if (child == 0) {
    execvp(argv[first + 1], argv + first + 1);
    _exit(127);
  }
  // Its reads are read while it is a zombie: reaped, its /proc entry is gone.
  siginfo_t ended = {};
  if (reads && waitid(P_PID, child, &ended, WEXITED | WNOWAIT) != 0) return perror("measure_run: waitid"), 2;
  long long read_bytes = reads ? bytes_read(child) : 0;
  int status = 0;
  struct rusage usage {};
  if (wait4(child, &status, 0, &usage) != child) return perror("measure_run: wait4"), 2;
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  struct rusage everyone {};
  if (every_process) {
    if (!reap_the_rest()) {
      fprintf(stderr, "measure_run: processes of the command still ran %u s after it ended; not measured\n",
              LEFT_SECONDS);
      return 2;
    }
    getrusage(RUSAGE_CHILDREN, &everyone);
  }
  FILE* out = fopen(argv[first], "w");
  if (out == nullptr) return perror("measure_run"), 2;
  fprintf(out, "%lld %ld %ld", static_cast<long long>(elapsed.count()), usage.ru_maxrss, usage.ru_minflt);
  if (reads) fprintf(out, " %lld", read_bytes);
  if (every_process) fprintf(out, " %lld", microseconds(everyone.ru_utime) + microseconds(everyone.ru_stime));
  fputc('\n', out);
  if (fclose(out) != 0) return perror("measure_run"), 2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
