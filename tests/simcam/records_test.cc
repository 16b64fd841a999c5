// The records that cross between simcam's two parts and camfw, each written and read from one table:
// the job into the camera and the fate table out of it.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "decrypt/fd.h"
#include "tests/support/test_support.h"
#include "tools/simcam/camera_run.h"
#include "tools/simcam/job.h"

namespace {

// Writes records into a file and reads them back through one path in a temporary folder, so a test
// can compare the exact text written or feed any text to a reader.
class Records : public testing::Test {
 protected:
  // What `write` writes, as text.
  template <class Write>
  std::string written(Write write) {
    // O_TRUNC empties the file on each call, so text from an earlier write or read never stays
    // behind in what is compared.
    Fd fd(open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    {
      // The writer lives only in this block, so it is gone before the file is read back; the text
      // returned is what the file holds once it has ended.
      StreamWriter out(fd.get());
      write(out);
    }
    return test::read_file(path_);
  }
  // `text` read by `read`.
  template <class Read>
  bool read(const std::string& text, Read read) {
    test::write_file(path_, text);
    Fd fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    StreamReader in(fd.get());
    return read(in);
  }

  test::TempDir dir_;
  // Built from dir_, so dir_ must stay declared above it: members are made in the order they are
  // declared.
  std::string path_ = dir_ / "stream";
};

// Gives every field of the run a value other than its default, so that any field the writer leaves
// out or the reader drops shows up in the test below.
CameraRun every_field_set() {
  CameraRun run;
  run.ending = Ending::timed_out;
  run.unreported = true;
  run.kernel_reports = {"Kernel panic - not syncing: sysrq triggered crash", "oom-kill:\tx"};
  run.emulated_machine = true;
  run.exited = false;
  // With exited false, code 9 is written as "installer signal 9"; with exited true it would be an
  // exit status, which the reader refuses past 255.
  run.code = 9;
  // The three measures share one record: "measure 123456789 2048 77".
  run.wall_ns = 123456789;
  run.max_rss_kib = 2048;
  run.minor_faults = 77;
  run.services_stopped = {"qvstreamd", "qv rtspd"};
  run.processes = {{"qvevtd", ProcessFate::killed}, {"quorvane", ProcessFate::survived}};
  run.package_file = PackageFile::deleted;
  run.ramdisk_kib = 2097152;
  run.shell_failed = true;
  run.refused = true;
  run.refusal = SignatureFault::older_release;
  FileRecord file;
  file.path = "setup/a b";
  file.fate = FileFate::link;
  file.naming = Naming::undecryptable;
  file.size = 5;
  file.sha256 = "ab";
  file.target = "../x";
  run.files = {file};
  run.release_file_given = true;
  run.release_file = "/etc/firmware-release-floor";
  run.floor_before = "41";
  // A space inside a value is written as \x20 and a tab as \x09, so each record still splits on
  // its spaces: this value becomes "none\x20(no\x20file)".
  run.floor_after = "none (no file)";
  run.outside_given = true;
  run.outside = {{"etc/floor", OutsideFate::changed}};
  // The output record gives the byte count and then the count dropped ("output stdout 4 3"), then
  // the bytes themselves and a newline; hence "out\n\n".
  run.out = {"out\n", 3};
  run.err = {"err", 0};
  return run;
}

// The records come in the writer's fixed order, not in the order the fields were set; "end 1"
// counts the one file record.
const std::string EVERY_FIELD_TABLE =
    "simcam-run 1\n"
    "ending timed_out\n"
    "unreported\n"
    "emulated-machine\n"
    "kernel-report Kernel\\x20panic\\x20-\\x20not\\x20syncing:\\x20sysrq\\x20triggered\\x20crash\n"
    "kernel-report oom-kill:\\x09x\n"
    "installer signal 9\n"
    "measure 123456789 2048 77\n"
    "service qvstreamd\n"
    "service qv\\x20rtspd\n"
    "process qvevtd killed\n"
    "process quorvane survived\n"
    "package-file deleted\n"
    "ramdisk-kib 2097152\n"
    "shell-failed\n"
    "refusal older_release\n"
    "file setup/a\\x20b link undecryptable 5 ab ../x\n"
    "release-floor /etc/firmware-release-floor 41 none\\x20(no\\x20file)\n"
    "outside-given\n"
    "outside etc/floor changed\n"
    "output stdout 4 3\nout\n\n"
    "output stderr 3 0\nerr\n"
    "end 1\n";

TEST_F(Records, TheFateTableIsWrittenOneRecordAFieldAndReadBackWhole) {
  EXPECT_EQ(written([](StreamWriter& out) { write_camera_run(out, every_field_set()); }), EVERY_FIELD_TABLE);

  CameraRun run;
  std::string error;
  ASSERT_TRUE(read(EVERY_FIELD_TABLE, [&](StreamReader& in) { return read_camera_run(in, run, error); })) << error;
  EXPECT_EQ(run.ending, Ending::timed_out);
  EXPECT_TRUE(run.unreported);
  EXPECT_EQ(run.kernel_reports,
            (std::vector<std::string>{"Kernel panic - not syncing: sysrq triggered crash", "oom-kill:\tx"}));
  EXPECT_TRUE(run.emulated_machine);
  EXPECT_FALSE(run.exited);
  EXPECT_EQ(run.code, 9);
  EXPECT_EQ(run.wall_ns, 123456789u);
  EXPECT_EQ(run.max_rss_kib, 2048u);
  EXPECT_EQ(run.minor_faults, 77u);
  EXPECT_EQ(run.services_stopped, (std::vector<std::string>{"qvstreamd", "qv rtspd"}));
  // Checks the size first so that indexing the second process cannot run past the end.
  ASSERT_EQ(run.processes.size(), 2u);
  EXPECT_EQ(run.processes[1].name, "quorvane");
  EXPECT_EQ(run.processes[1].fate, ProcessFate::survived);
  EXPECT_EQ(run.package_file, PackageFile::deleted);
  EXPECT_EQ(run.ramdisk_kib, 2097152u);
  EXPECT_TRUE(run.shell_failed);
  EXPECT_TRUE(run.refused);
  EXPECT_EQ(run.refusal, SignatureFault::older_release);
  ASSERT_EQ(run.files.size(), 1u);
  EXPECT_EQ(run.files[0].path, "setup/a b");
  EXPECT_EQ(run.files[0].fate, FileFate::link);
  EXPECT_EQ(run.files[0].naming, Naming::undecryptable);
  EXPECT_EQ(run.files[0].size, 5u);
  EXPECT_EQ(run.files[0].sha256, "ab");
  EXPECT_EQ(run.files[0].target, "../x");
  EXPECT_TRUE(run.release_file_given);
  EXPECT_EQ(run.release_file, "/etc/firmware-release-floor");
  EXPECT_EQ(run.floor_before, "41");
  EXPECT_EQ(run.floor_after, "none (no file)");
  EXPECT_TRUE(run.outside_given);
  ASSERT_EQ(run.outside.size(), 1u);
  EXPECT_EQ(run.outside[0].path, "etc/floor");
  EXPECT_EQ(run.outside[0].fate, OutsideFate::changed);
  EXPECT_EQ(run.out.bytes, "out\n");
  EXPECT_EQ(run.out.dropped, 3u);
  EXPECT_EQ(run.err.bytes, "err");
}

struct BadTable {
  const char* name;
  const char* table;
  const char* error;
};
// Lets gtest print a failing case by its name alone.
void PrintTo(const BadTable& c, std::ostream* os) { *os << c.name; }

// Each table differs from one the reader takes in a single way. A status above 255 is refused, a
// flag may carry no value, and the count in "end" must match the file records: "end 1" with no
// file record fails.
const BadTable BAD_TABLES[] = {
    {"cut_short", "simcam-run 1\ninstaller exited 0\n", "the table ends before its end record"},
    {"no_installer", "simcam-run 1\nend 0\n", "the table has no installer record"},
    {"unknown_fate", "simcam-run 1\ninstaller exited 0\nfile setup/a eaten none 0 - -\nend 1\n",
     "not a record of the table: \"file setup/a eaten none 0 - -\""},
    {"a_field_too_many", "simcam-run 1\ninstaller exited 0 1\nend 0\n",
     "not a record of the table: \"installer exited 0 1\""},
    {"status_past_255", "simcam-run 1\ninstaller exited 256\nend 0\n",
     "not a record of the table: \"installer exited 256\""},
    {"a_flag_with_a_value", "simcam-run 1\ninstaller exited 0\nshell-failed yes\nend 0\n",
     "not a record of the table: \"shell-failed yes\""},
    {"files_miscounted", "simcam-run 1\ninstaller exited 0\nend 1\n", "not a record of the table: \"end 1\""},
    {"an_ending_of_no_camera", "simcam-run 1\nending rebooted\ninstaller exited 0\nend 0\n",
     "not a record of the table: \"ending rebooted\""},
};

// Takes the fixture's read helper and adds a parameter, so each bad table goes through the same
// file path.
class BadFateTable : public Records, public testing::WithParamInterface<BadTable> {};

TEST_P(BadFateTable, IsRefusedWithItsReason) {
  CameraRun run;
  std::string error;
  EXPECT_FALSE(read(GetParam().table, [&](StreamReader& in) { return read_camera_run(in, run, error); }));
  // The reason is compared word for word, so rewording a reader's error means changing the table
  // too.
  EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadFateTable, testing::ValuesIn(BAD_TABLES), test::CaseName());

TEST_F(Records, TheJobIsWrittenOneRecordAFieldAndReadBackWhole) {
  Job job;
  job.sealcheck = true;
  job.arm_userland = true;
  job.emulator = "/usr/bin/qemu-arm-static";
  job.ramdisk_room_set = true;
  // Room 0 is still written as "ramdisk-room 0": whether the record appears depends on
  // ramdisk_room_set, not on the value.
  job.ramdisk_room_kib = 0;
  job.timeout_seconds = 60;
  job.keep = true;
  // Both sizes go into one record: "sizes 16384 1024".
  job.ramdisk_kib = 16384;
  job.outside_kib = 1024;
  job.environment = {{"IS_ONVIF", "1"}};
  job.command = {"/usr/sbin/installer", "-d"};
  // Written as "key-descriptor 3"; a job with no such record reads back as -1 (checked at the
  // end).
  job.key_descriptor = 3;
  job.release_file = "/etc/firmware-release-floor";
  job.release_floor_set = true;
  job.release_floor = 42;
  const std::string text =
      "simcam-job 1\n"
      "sealcheck\n"
      "arm-userland /usr/bin/qemu-arm-static\n"
      "ramdisk-room 0\n"
      "timeout 60\n"
      "keep\n"
      "sizes 16384 1024\n"
      "key-descriptor 3\n"
      "release-file /etc/firmware-release-floor\n"
      "release-floor 42\n"
      "env IS_ONVIF 1\n"
      "argv /usr/sbin/installer\n"
      "argv -d\n"
      "job-end\n";
  EXPECT_EQ(written([&](StreamWriter& out) { write_job(out, job); }), text);

  Job back;
  std::string error;
  ASSERT_TRUE(read(text, [&](StreamReader& in) { return read_job(in, back, error); })) << error;
  EXPECT_TRUE(back.sealcheck);
  EXPECT_TRUE(back.arm_userland);
  EXPECT_EQ(back.emulator, "/usr/bin/qemu-arm-static");
  // Fields that were never set have no record, and they read back as false.
  EXPECT_FALSE(back.host_libraries);
  EXPECT_TRUE(back.ramdisk_room_set);
  EXPECT_EQ(back.ramdisk_room_kib, 0u);
  EXPECT_EQ(back.timeout_seconds, 60u);
  EXPECT_TRUE(back.keep);
  EXPECT_FALSE(back.digests);
  EXPECT_EQ(back.ramdisk_kib, 16384u);
  EXPECT_EQ(back.outside_kib, 1024u);
  EXPECT_EQ(back.environment, (std::vector<std::pair<std::string, std::string>>{{"IS_ONVIF", "1"}}));
  EXPECT_EQ(back.command, (std::vector<std::string>{"/usr/sbin/installer", "-d"}));
  EXPECT_EQ(back.key_descriptor, 3);
  EXPECT_EQ(back.release_file, "/etc/firmware-release-floor");
  EXPECT_TRUE(back.release_floor_set);
  EXPECT_EQ(back.release_floor, 42u);

  // Without a descriptor or a room: none read.
  Job plain;
  // A job with only the timeout, sizes and command still reads. The descriptor and the room take
  // the reader's defaults.
  ASSERT_TRUE(read("simcam-job 1\ntimeout 5\nsizes 1 2\nargv /x\njob-end\n", [&](StreamReader& in) {
    return read_job(in, plain, error);
  })) << error;
  EXPECT_EQ(plain.key_descriptor, -1);
  EXPECT_FALSE(plain.ramdisk_room_set);
}

}  // namespace
