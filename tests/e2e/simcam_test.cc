// The simulated camera itself (tools/simcam): the report it prints, line by line, for a package that
// meets every fate a file can have, and the way it refuses to run where it cannot make the camera.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e_settings.h"
#include "tests/support/test_support.h"

using e2e::package_key;
using e2e::setting;
using test::write_file;

namespace {

std::string sealed(const std::string& plaintext) {
  return test::encrypt(plaintext, package_key(), test::Encryptor::our_code);
}

class SimulatedCamera : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the simulated camera needs root";
    ASSERT_FALSE(setting("INSTALLER").empty()) << "INSTALLER is not set";
    ASSERT_FALSE(setting("SIMCAM").empty()) << "SIMCAM is not set";
    ASSERT_FALSE(e2e::key_file().empty()) << "neither KEY_FILE nor a KEY_STAMP naming one is set";
  }

  void put(const std::string& path, const std::string& content, int mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    write_file(path, content, mode);
  }
  void link_at(const std::string& target, const std::string& path) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
  }

  std::vector<std::string> simcam(const std::vector<std::string>& options) {
    std::vector<std::string> command = {"/usr/bin/env", "LC_ALL=C", setting("SIMCAM")};
    if (!setting("EMULATOR").empty()) command.insert(command.end(), {"--emulator", setting("EMULATOR")});
    command.insert(command.end(), options.begin(), options.end());
    return command;
  }

  test::TempDir dir_;
  std::string package_ = dir_ / "package";
  std::string outside_ = dir_ / "outside";
};

// Every fate of a package file (decrypted, left alone as a plain file, not decrypted, not decrypted
// and reported, deleted, a link, a FIFO) and of a file beside the RAM disk (unchanged, changed,
// deleted), under names that hold what would pass for the report's own lines and bytes that are not
// text. The scripts, run by the hand-over, change the camera as a hostile package might.
TEST_F(SimulatedCamera, ReportsEveryFateOfEveryFileLineByLine) {
  put(package_ + "/setup/check",
      sealed("#!/bin/sh\necho check ran\necho changed > /mnt/outside/changed\nrm /mnt/outside/deleted "
             "/mnt/ramdisk/setup/gone\n"),
      0755);
  put(package_ + "/setup/patch", sealed("#!/bin/sh\necho patch ran\necho patch complains >&2\n"), 0755);
  put(package_ + "/flash.pkg", "the package as it came\n");
  put(package_ + "/setup/install", sealed("stays sealed"));
  put(package_ + "/setup/sub/install", sealed("decrypted below the top"));
  put(package_ + "/setup/gone", sealed("deleted by check"));
  put(package_ + "/notes", sealed("not the installer's business"));
  link_at("flash.bin", package_ + "/latest");
  put(package_ + "/flash.bin", "");
  put(package_ + "/setup/new\nline: decrypted (0 bytes)", sealed("1"));
  put(package_ + "/setup/tab\there", sealed("22"));
  put(package_ + "/setup/quote\"back\\slash", sealed("333"));
  put(package_ + "/setup/h\xc3\xa9\x7f", sealed("4444"));
  link_at("nowhere\x01\"", package_ + "/setup/dangling");
  ASSERT_EQ(mkfifo((package_ + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(mknod((package_ + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  for (const char* name : {"kept", "changed", "deleted", "new\nline"}) put(outside_ + "/" + name, "as it was\n");

  test::Ran ran = test::run_capturing(simcam({"--outside", outside_, setting("INSTALLER"), package_}));

  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.out, "== simulated camera: installer " + setting("INSTALLER") + "\n" + R"(exit status: 0
-- standard output (the scripts' output included):
   | Unable to stat file: /mnt/ramdisk/setup/dangling
   | Mmap file fail /mnt/ramdisk/flash.bin (22:Invalid argument)
   | check ran
   | patch ran
-- standard error:
   | patch complains
-- services stopped, in order: qvstreamd qvrtspd qvrecorder qvptzd qvalarmd qvhttpd 
-- processes:
   qvevtd: killed
   loadgate.cgi: killed
   quorvane: killed
-- package file /mnt/ramdisk/flash.pkg: deleted
-- RAM disk size limit afterwards: 2048 MiB
-- package files:
   null: special file (c)
   flash.bin: not decrypted, reported
   flash.pkg: deleted
   notes: not decrypted
   setup/check: decrypted (109 bytes)
   setup/gone: deleted
   setup/h\xc3\xa9\x7f: decrypted (4 bytes)
   setup/install: left alone (plain file)
   setup/new\x0aline: decrypted (0 bytes): decrypted (1 bytes)
   setup/patch: decrypted (50 bytes)
   setup/quote\x22back\x5cslash: decrypted (3 bytes)
   setup/sub/install: decrypted (23 bytes)
   setup/tab\x09here: decrypted (2 bytes)
   latest: link to "flash.bin"
   setup/dangling: link to "nowhere\x01\x22", reported
   fifo: fifo
-- files outside the RAM disk:
   changed: changed
   deleted: deleted
   kept: unchanged
   new\x0aline: unchanged
)");
}

// Where the camera cannot be made, simcam refuses before it changes anything, and says why in the
// system's own words and what to do. Each case makes that place for real: a user who is not root, a
// root without the right to make namespaces (as in a container), a chroot whose root folder is not a
// mount point (made in a mount namespace of the test's own, on a read-only overlay of /usr), a
// machine without the emulator named (a PATH that holds only what simcam needs before it looks).
struct Refusal {
  const char* name;
  // The command that starts simcam in that place, given the test's folder; it lays out what it needs.
  std::vector<std::string> (*place)(const std::string& dir);
  std::vector<std::string> options;
  std::string err;
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

const char* const CHROOT_OF_A_PLAIN_FOLDER = R"sh(set -e
root=$1 simcam=$2
shift 2
mkdir "$root" "$root/usr" "$root/dev" "$root/empty"
for top in bin lib lib32 lib64 libx32 sbin; do
  if [ -L "/$top" ]; then ln -s "$(readlink "/$top")" "$root/$top"; fi
done
mknod "$root/dev/null" c 1 3
cp "$simcam" "$root/simcam"
mount -t overlay -o "lowerdir=/usr:$root/empty" simcam-test-usr "$root/usr"
exec chroot "$root" /usr/bin/bash /simcam "$@")sh";

const Refusal REFUSALS[] = {
    {"not_root",
     [](const std::string&) -> std::vector<std::string> {
       return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
     },
     {},
     "simcam: needs root (it makes mount and PID namespaces): run it as root, e.g. with sudo\n"},
    {"root_without_the_right_to_make_namespaces",
     [](const std::string&) -> std::vector<std::string> {
       return {"setpriv", "--inh-caps=-sys_admin", "--bounding-set=-sys_admin"};
     },
     {},
     "simcam: cannot make mount and PID namespaces here (unshare: unshare failed: Operation not permitted)\n"
     "simcam: this root may not make namespaces, as in a container without CAP_SYS_ADMIN: run simcam on the "
     "machine itself, or in a container given that right (docker run --privileged)\n"},
    {"chroot_whose_root_is_not_a_mount_point",
     [](const std::string& dir) -> std::vector<std::string> {
       return {"unshare", "--mount",    "--propagation", "private", "sh", "-c", CHROOT_OF_A_PLAIN_FOLDER,
               "sh",      dir + "/root"};
     },
     {},
     "simcam: cannot make mount and PID namespaces here (unshare: cannot change root filesystem propagation: "
     "Invalid argument)\n"
     "simcam: the root folder is not a mount point, as in a chroot made from a plain folder: run simcam outside "
     "the chroot, or make the chroot's folder a mount point before entering it (mount --bind DIR DIR)\n"},
    {"no_emulator",
     [](const std::string& dir) -> std::vector<std::string> {
       std::filesystem::create_directories(dir + "/bin");
       for (const char* program : {"unshare", "true"}) {
         std::filesystem::create_symlink(std::string("/usr/bin/") + program, dir + "/bin/" + program);
       }
       return {"/usr/bin/env", "PATH=" + dir + "/bin", "/usr/bin/bash"};
     },
     {"--emulator", "qemu-arm-static"},
     "simcam: no emulator qemu-arm-static: install Debian's qemu-user-static (apt-get install "
     "qemu-user-static)\n"},
};

class SimcamRefuses : public SimulatedCamera, public testing::WithParamInterface<Refusal> {};

TEST_P(SimcamRefuses, NamingTheReasonAndWhatToDo) {
  const Refusal& c = GetParam();
  if (std::string(c.name) == "chroot_whose_root_is_not_a_mount_point" && !std::filesystem::is_symlink("/lib")) {
    GTEST_SKIP() << "this machine's /lib is not merged into /usr: the chroot would need copies of its libraries";
  }
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);  // for the user who is not root
  put(package_ + "/flash.bin", sealed("image"));
  std::vector<std::string> command = c.place(dir_.path());
  command.push_back(setting("SIMCAM"));
  command.insert(command.end(), c.options.begin(), c.options.end());
  command.insert(command.end(), {setting("INSTALLER"), package_});

  test::Ran ran = test::run_capturing(command);

  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, c.err);
  EXPECT_EQ(std::filesystem::exists(dir_ / "root/tmp"), false) << "simcam went on to make its folder";
}

INSTANTIATE_TEST_SUITE_P(Cases, SimcamRefuses, testing::ValuesIn(REFUSALS), test::CaseName());

}  // namespace
