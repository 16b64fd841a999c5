#include "guard/guard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/test_support.h"

namespace {

// qemu-arm-static does not emulate ptrace; there the gate is tried end to end, with the emulator traced.
bool ptrace_works() {
  pid_t child = fork();
  if (child == 0) _exit(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 0 : 1);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class Guard : public testing::Test {
 protected:
  void SetUp() override {
    if (!ptrace_works()) {
      GTEST_SKIP() << "ptrace does not work here (qemu-arm-static does not emulate it); the end-to-end suite "
                      "tries the gate on this build with the emulator traced";
    }
  }
};

TEST(GuardGate, PassesAnUntracedRunAndMakesItUndumpable) {
  EXPECT_TRUE(test::passes_in_child([] {
    EXPECT_EQ(tracer_pid(), 0);
    EXPECT_EQ(guard_gate(), 0);
    EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  }));
}

// With every descriptor in use, the process's status cannot be read. The gate, before anything is
// written, refuses then; the watcher, while files are being written, must not take that for a tracer.
TEST(GuardWatch, AnUnreadableStatusIsNoTracer) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    guard_start_background();
    struct rlimit none = {0, 0};
    if (setrlimit(RLIMIT_NOFILE, &none) != 0) _exit(3);
    if (tracer_pid() != -1) _exit(4);  // the status really cannot be read now
    if (guard_gate() != -1) _exit(5);
    // Many times the watcher's interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Guard, GateRefusesATracedRun) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    _exit(guard_gate() == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSTOPPED(status));
  ASSERT_EQ(ptrace(PTRACE_CONT, child, nullptr, nullptr), 0);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the gate let a traced run through";
}

TEST_F(Guard, BackgroundWatchEndsTheProcessWhenATracerAttaches) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    guard_start_background();
    (void)!write(ready[1], "r", 1);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    _exit(0);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  close(ready[1]);
  ASSERT_EQ(ptrace(PTRACE_SEIZE, child, nullptr, nullptr), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
