// measure_run OUT COMMAND [ARG...]: runs a command and writes to OUT its wall time in nanoseconds, its
// peak resident memory in KiB and its minor page faults ("<ns> <kib> <faults>"; the faults include
// those of the programs it waited for); ends with the command's status. The benchmarks wrap the
// installer in it inside the simulated camera.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: measure_run OUT COMMAND [ARG...]\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child < 0) return perror("measure_run: fork"), 2;
  if (child == 0) {
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(child, &status, 0, &usage) != child) return perror("measure_run: wait4"), 2;
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  FILE* out = fopen(argv[1], "w");
  if (out == nullptr) return perror("measure_run"), 2;
  fprintf(out, "%lld %ld %ld\n", static_cast<long long>(elapsed.count()), usage.ru_maxrss, usage.ru_minflt);
  fclose(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
