// The emulated ARM machine's parts on the workstation's side: the initramfs archive, as the kernel
// and busybox's cpio (an implementation we did not write) read it; the bound on a stream of untrusted
// length; the kernel's reports picked out of its console; and the ARM programs the machine takes.
#include "tools/simcam/vm_machine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "decrypt/fd.h"
#include "tests/support/test_support.h"
#include "tools/simcam/cpio.h"
#include "tools/simcam/machine.h"
#include "tools/simcam/stream.h"

namespace {

constexpr const char* HOST_BUSYBOX = "/bin/busybox";
constexpr const char* ARM_BUSYBOX = "/opt/camfw-armhf-busybox/bin/busybox";

bool exists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

class Initramfs : public testing::Test {
 protected:
  std::string write(const std::function<void(CpioWriter&)>& entries) {
    Fd out(open(archive_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    CpioWriter writer(out.get());
    entries(writer);
    EXPECT_TRUE(writer.finish());
    return test::read_file(archive_);
  }

  test::TempDir dir_;
  std::string archive_ = dir_ / "initramfs.cpio";
};

// Each entry's header as the "newc" form has it, field by field, the name and its padding to 4 bytes.
TEST_F(Initramfs, EachEntryIsANewcHeaderItsNameAndItsContentPaddedToFourBytes) {
  std::string archive = write([](CpioWriter& w) {
    w.folder("dev", 0755);
    w.character_device("dev/console", 0600, 5, 1);
    w.file("init", 0755, "#!x\n!");
  });
  const std::string expected =
      // ino, mode, uid, gid, nlink, mtime, filesize, devmajor, devminor, rdevmajor, rdevminor, namesize, check
      "070701"
      "00000001"
      "000041ED"
      "00000000"
      "00000000"
      "00000002"
      "00000000"
      "00000000"
      "00000000"
      "00000000"
      "00000000"
      "00000000"
      "00000004"
      "00000000"
      "dev" +
      std::string(1, '\0') + std::string(2, '\0') +
      "070701"
      "00000002"
      "00002180"
      "00000000"
      "00000000"
      "00000001"
      "00000000"
      "00000000"
      "00000000"
      "00000000"
      "00000005"
      "00000001"
      "0000000C"
      "00000000"
      "dev/console" +
      std::string(1, '\0') + std::string(2, '\0') +
      "070701"
      "00000003"
      "000081ED"
      "00000000"
      "00000000"
      "00000001"
      "00000000"
      "00000005"
      "00000000"
      "00000000"
      "00000000"
      "00000000"
      "00000005"
      "00000000"
      "init" +
      std::string(1, '\0') + std::string(1, '\0') + "#!x\n!" + std::string(3, '\0') +
      "070701"
      "00000004"
      "00000000"
      "00000000"
      "00000000"
      "00000001"
      "00000000"
      "00000000"
      "00000000"
      "00000000"
      "00000000"
      "00000000"
      "0000000B"
      "00000000"
      "TRAILER!!!" +
      std::string(1, '\0') + std::string(3, '\0');
  EXPECT_EQ(archive, expected);
}

// busybox's cpio lists and unpacks what the writer wrote: the folders, the files with their content and
// modes (one of them read from a descriptor), the device.
TEST_F(Initramfs, BusyboxCpioUnpacksItAsWritten) {
  if (!exists(HOST_BUSYBOX)) GTEST_SKIP() << "no " << HOST_BUSYBOX << " (apt-get install busybox-static)";
  std::string big(300000, 'b');
  test::write_file(dir_ / "module.ko", big);
  Fd module(open((dir_ / "module.ko").c_str(), O_RDONLY | O_CLOEXEC));
  write([&](CpioWriter& w) {
    w.folder("lib", 0755);
    w.folder("lib/modules", 0700);
    w.file_from("lib/modules/module.ko", 0644, module.get());
    w.file("init", 0755, "odd length");
    w.character_device("console", 0600, 5, 1);
  });
  test::Ran listed = test::run_capturing({"/bin/sh", "-c", std::string(HOST_BUSYBOX) + " cpio -t < " + archive_});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "lib\nlib/modules\nlib/modules/module.ko\ninit\nconsole\n");

  std::string unpacked = dir_ / "unpacked";
  ASSERT_EQ(mkdir(unpacked.c_str(), 0755), 0);
  test::Ran ran = test::run_capturing(
      {"/bin/sh", "-c",
       "cd " + unpacked + " && " + HOST_BUSYBOX + " cpio -i -d lib lib/modules 'lib/modules/*' init < " + archive_});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(test::read_file(unpacked + "/lib/modules/module.ko"), big);
  EXPECT_EQ(test::read_file(unpacked + "/init"), "odd length");
  struct stat status;
  ASSERT_EQ(stat((unpacked + "/init").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((unpacked + "/lib/modules").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST_F(Initramfs, AFileThatCannotBeReadFailsTheArchive) {
  Fd out(open(archive_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  CpioWriter writer(out.get());
  Fd folder(open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  writer.file_from("init", 0755, folder.get());  // a folder: its read fails
  EXPECT_FALSE(writer.finish());
}

// A stream of untrusted length is read no further than its bound, whichever way it is read: its lines,
// a block into memory, a block into a file (spliced from the pipe past what is buffered), a block passed
// over. The stream comes through a pipe, as the machine's findings do.
struct Bounded {
  const char* name;
  std::uint64_t limit;
  bool whole;  // the stream read to its end within the bound
};
void PrintTo(const Bounded& c, std::ostream* os) { *os << c.name; }

class BoundedStream : public testing::TestWithParam<Bounded> {};

const std::string BLOCK(300000, 'b');
const std::string STREAM = "a line\n" + BLOCK + "x\n";  // 300009 bytes

TEST_P(BoundedStream, IsReadNoFurtherThanItsBound) {
  test::TempDir dir;
  for (int way = 0; way < 3; ++way) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    Fd in(ends[0]), out(ends[1]);
    std::thread feeding([&] {
      // The reader may stop short: its end then goes, and this write fails rather than ending the test.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      (void)!write_all(out.get(), STREAM.data(), STREAM.size());
      out.reset();
    });
    StreamReader reader(in.get());
    reader.limit(GetParam().limit);
    std::string line, block, last;
    bool read = reader.line(line) && line == "a line";
    if (way == 0) read = read && reader.bytes(BLOCK.size(), block) && block == BLOCK;
    if (way == 1) {
      Fd into(open((dir / "copy").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      read = read && reader.to_file(into.get(), 0, BLOCK.size()) && test::read_file(dir / "copy") == BLOCK;
    }
    if (way == 2) read = read && reader.skip(BLOCK.size());
    read = read && reader.line(last) && last == "x";
    EXPECT_EQ(read, GetParam().whole) << "way " << way;
    if (!GetParam().whole) {
      EXPECT_EQ(reader.error(), "the stream holds more than it may") << "way " << way;
    }
    in.reset();  // a writer still waiting on a full pipe goes
    feeding.join();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BoundedStream,
                         testing::Values(Bounded{"unbounded", UINT64_MAX, true}, Bounded{"just_enough", 300009, true},
                                         Bounded{"one_byte_short", 300008, false},
                                         Bounded{"short_of_the_block", 200000, false}, Bounded{"nothing", 0, false}),
                         test::CaseName());

// The kernel's own reports of a fault, out of what its console said: the serial port's carriage
// returns and the time stamps left off, the machine's init's lines and the rest of the boot passed over.
struct Console {
  const char* name;
  std::string said;
  std::vector<std::string> reports;
  bool panicked;
};
void PrintTo(const Console& c, std::ostream* os) { *os << c.name; }

class KernelConsole : public testing::TestWithParam<Console> {};

TEST_P(KernelConsole, ReportsTheKernelsOwnFaults) {
  std::vector<std::string> reports = kernel_reports(GetParam().said);
  EXPECT_EQ(reports, GetParam().reports);
  EXPECT_EQ(kernel_panicked(reports), GetParam().panicked);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KernelConsole,
    testing::Values(
        Console{"a_quiet_boot",
                "[    0.010577] CPU0: Spectre v2: firmware did not set auxiliary control register IBE bit\r\n"
                "[    2.639083] reboot: Power down\r\n",
                {},
                false},
        Console{"a_panic",
                "[    3.100000] sysrq: Trigger a crash\r\n"
                "[    3.100100] Kernel panic - not syncing: sysrq triggered crash\r\n",
                {"Kernel panic - not syncing: sysrq triggered crash"},
                true},
        Console{"the_oom_killer",
                "[   12.5] dd invoked oom-killer: gfp_mask=0xcc0(GFP_KERNEL), order=0, oom_score_adj=0\r\n"
                "[   12.6] oom-kill:constraint=CONSTRAINT_NONE,nodemask=(null),task=dd,pid=77,uid=0\r\n"
                "[   12.7] Out of memory: Killed process 77 (dd) total-vm:410000kB\r\n",
                {"dd invoked oom-killer: gfp_mask=0xcc0(GFP_KERNEL), order=0, oom_score_adj=0",
                 "oom-kill:constraint=CONSTRAINT_NONE,nodemask=(null),task=dd,pid=77,uid=0",
                 "Out of memory: Killed process 77 (dd) total-vm:410000kB"},
                false},
        Console{"an_oops_made_a_panic",
                "[    5.0] Internal error: Oops: 5 [#1] SMP ARM\r\n"
                "[    5.1] Kernel panic - not syncing: Fatal exception\r\n",
                {"Internal error: Oops: 5 [#1] SMP ARM", "Kernel panic - not syncing: Fatal exception"},
                true},
        Console{"the_init_saying_why_it_stopped", "simcam: no /dev/vda in the machine (No such file)\r\n", {}, false},
        // A line without the kernel's time stamp is not the kernel's; nor is a panic named inside
        // another line.
        Console{"a_line_without_the_kernels_stamp",
                "[   12.5] sh invoked oom-killer: gfp_mask=0xcc0(GFP_KERNEL), order=0, oom_score_adj=0\r\n"
                "Kernel panic - not syncing: forged\r\n"
                "[ 1.x] Kernel panic - not syncing: forged\r\n"
                "[    13.1] Out of memory: Killed process 80 (Kernel panic - not syncing) total-vm:10kB\r\n",
                {"sh invoked oom-killer: gfp_mask=0xcc0(GFP_KERNEL), order=0, oom_score_adj=0",
                 "Out of memory: Killed process 80 (Kernel panic - not syncing) total-vm:10kB"},
                false},
        // A program's name with a line break in it: the kernel stamps each line of its message, and the
        // line the name made is the rest of the message, not a report of its own.
        Console{"a_program_name_with_a_line_break",
                "[   14.200000] Memory cgroup out of memory: Killed process 92 (\r\n"
                "[   14.200000] Oops: fake) total-vm:803464kB, anon-rss:0kB\r\n"
                "[   14.300000] Memory cgroup out of memory: Killed process 93 (\r\n"
                "[   14.300000] Kernel panic) total-vm:803464kB, anon-rss:0kB\r\n",
                {"Memory cgroup out of memory: Killed process 92 (\nOops: fake) total-vm:803464kB, anon-rss:0kB",
                 "Memory cgroup out of memory: Killed process 93 (\nKernel panic) total-vm:803464kB, anon-rss:0kB"},
                false},
        // Two messages of one microsecond share a stamp: the panic is found in the second.
        Console{"a_panic_in_the_microsecond_of_another_message",
                "[    3.100000] sysrq: Trigger a crash\r\n"
                "[    3.100000] Kernel panic - not syncing: sysrq triggered crash\r\n",
                {"sysrq: Trigger a crash\nKernel panic - not syncing: sysrq triggered crash"},
                true},
        Console{"a_line_cut_short_at_the_end",
                "[    3.1] Kernel panic - not syncing: Attempted to kill init!",
                {"Kernel panic - not syncing: Attempted to kill init!"},
                true},
        Console{"more_reports_than_are_kept",
                "[ 1.1] BUG: 1\r\n[ 1.2] BUG: 2\r\n[ 1.3] BUG: 3\r\n[ 1.4] BUG: 4\r\n[ 1.5] BUG: 5\r\n"
                "[ 1.6] BUG: 6\r\n[ 1.7] BUG: 7\r\n[ 1.8] BUG: 8\r\n[ 1.9] BUG: 9\r\n[ 2.0] BUG: 10\r\n"
                "[ 2.1] BUG: 11\r\n[ 2.2] BUG: 12\r\n[ 2.3] BUG: 13\r\n[ 2.4] BUG: 14\r\n[ 2.5] BUG: 15\r\n"
                "[ 2.6] BUG: 16\r\n[ 2.7] BUG: 17\r\n[ 2.8] BUG: 18\r\n"
                "[ 2.9] Kernel panic - not syncing: Fatal exception\r\n",
                {"BUG: 1", "BUG: 2", "BUG: 3", "BUG: 4", "BUG: 5", "BUG: 6", "BUG: 7", "BUG: 8",
                 "(3 more lines of the kernel's reports, not kept)", "BUG: 12", "BUG: 13", "BUG: 14", "BUG: 15",
                 "BUG: 16", "BUG: 17", "BUG: 18", "Kernel panic - not syncing: Fatal exception"},
                true}),
    test::CaseName());

// A kill for want of memory, the machine's or a control group's, and nothing else.
TEST(KernelConsole, AKillForWantOfMemoryIsToldApart) {
  const struct {
    std::string report;
    bool killed;
  } cases[] = {
      {"Out of memory: Killed process 74 (init) total-vm:3756kB, anon-rss:568kB", true},
      {"Memory cgroup out of memory: Killed process 90 (dd) total-vm:12600kB", true},
      {"dd invoked oom-killer: gfp_mask=0xcc0(GFP_KERNEL), order=0, oom_score_adj=0", false},
      {"oom-kill:constraint=CONSTRAINT_NONE,nodemask=(null),task=dd,pid=77,uid=0", false},
      {"Kernel panic - not syncing: System is deadlocked on memory", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kernel_killed_for_memory({c.report}), c.killed) << c.report;
  EXPECT_FALSE(kernel_killed_for_memory({}));
}

TEST(KernelConsole, TheInitsOwnLinesAreToldApart) {
  EXPECT_EQ(init_said("[ 1.0] virtio_blk virtio1: [vda] 8 512-byte logical blocks\r\n"
                      "simcam: cannot load the kernel module /lib/modules/virtio_blk.ko (Exec format error)\r\n"),
            "simcam: cannot load the kernel module /lib/modules/virtio_blk.ko (Exec format error)\n");
}

// The machine runs 32-bit ARM programs linked statically: a camera build's, Debian's ARM busybox.
TEST(MachinePrograms, OnlyAStaticArmProgramIsTaken) {
  test::TempDir dir;
  test::write_file(dir / "script", "#!/bin/sh\nexit 0\n", 0755);
  EXPECT_FALSE(is_static_arm_elf(dir / "script"));
  EXPECT_FALSE(is_static_arm_elf(dir / "none"));
  EXPECT_FALSE(is_static_arm_elf("/bin/sh"));  // this machine's, linked dynamically
  if (exists(HOST_BUSYBOX)) {
    EXPECT_FALSE(is_static_arm_elf(HOST_BUSYBOX));  // static, but this machine's
  }
  if (!exists(ARM_BUSYBOX)) GTEST_SKIP() << "no " << ARM_BUSYBOX << " (tools/setup-machine unpacks it)";
  EXPECT_TRUE(is_static_arm_elf(ARM_BUSYBOX));
}

}  // namespace
