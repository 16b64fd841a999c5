// trace_run COMMAND [ARG...]: runs a command as a traced child, the way a debugger would hold it,
// and ends with its status. The simulated camera uses it to show that the installer refuses to run
// under a tracer.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: trace_run COMMAND [ARG...]\n");
    return 2;
  }
  pid_t child = fork();
  if (child < 0) {
    perror("trace_run: fork");
    return 2;
  }
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  for (;;) {
    int status = 0;
    if (waitpid(child, &status, 0) < 0) {
      perror("trace_run: waitpid");
      return 2;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    // The stop at exec is ours; any other signal goes on to the child.
    int signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
    ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
  }
}
