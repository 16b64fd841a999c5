// measure_run [--reads] OUT COMMAND [ARG...]: runs a command and writes to OUT its wall time in
// nanoseconds, its peak resident memory in KiB and its minor page faults ("<ns> <kib> <faults>"; the
// faults include those of the programs it waited for); with --reads, a fourth figure, the bytes the
// command itself read through read(2) and its kin (its rchar, however the page cache served them).
// Ends with the command's status. The benchmarks wrap the installer in it inside the simulated camera.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// The bytes the ended, not yet reaped, process `child` read; -1 when /proc does not say.
long long bytes_read(pid_t child) {
  std::ifstream io("/proc/" + std::to_string(child) + "/io");
  for (std::string line; std::getline(io, line);) {
    if (line.rfind("rchar: ", 0) == 0) return std::stoll(line.substr(7));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  bool reads = argc > 1 && strcmp(argv[1], "--reads") == 0;
  int first = reads ? 2 : 1;
  if (argc < first + 2) {
    fprintf(stderr, "usage: measure_run [--reads] OUT COMMAND [ARG...]\n");
    return 2;
  }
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
  FILE* out = fopen(argv[first], "w");
  if (out == nullptr) return perror("measure_run"), 2;
  fprintf(out, "%lld %ld %ld", static_cast<long long>(elapsed.count()), usage.ru_maxrss, usage.ru_minflt);
  if (reads) fprintf(out, " %lld", read_bytes);
  fputc('\n', out);
  if (fclose(out) != 0) return perror("measure_run"), 2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
