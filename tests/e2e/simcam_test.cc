// The simulated camera itself (tools/simcam): the report it prints, line by line, for a package that
// meets every fate a file can have, and the way it refuses to run where it cannot make the camera.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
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
    for (const std::string& option : e2e::camera_options()) command.push_back(option);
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
   fifo: fifo
   flash.bin: not decrypted, reported
   flash.pkg: deleted
   latest: link to "flash.bin"
   notes: not decrypted
   null: special file (c), left out: a sandbox makes no device files
   setup/check: decrypted (109 bytes)
   setup/dangling: link to "nowhere\x01\x22", reported
   setup/gone: deleted
   setup/hé\x7f: decrypted (4 bytes)
   setup/install: left alone (plain file)
   setup/new\x0aline: decrypted (0 bytes): decrypted (1 bytes)
   setup/patch: decrypted (50 bytes)
   setup/quote\x22back\x5cslash: decrypted (3 bytes)
   setup/sub/install: decrypted (23 bytes)
   setup/tab\x09here: decrypted (2 bytes)
-- files outside the RAM disk:
   changed: changed
   deleted: deleted
   kept: unchanged
   new\x0aline: unchanged
)");
}

// Where the sandbox cannot be made, simcam refuses before it runs anything, and says why and what to do.
// Each case makes that place for real: a machine that lets no user namespace be made (in a user
// namespace of the test's own whose limit is 0), a chroot made from a plain folder (in a mount
// namespace of the test's own, on a read-only overlay of /usr), a machine without the emulator named,
// without bubblewrap, or without a busybox built statically (a PATH that holds only what simcam looks
// for before).
struct Refusal {
  const char* name;
  // The command that starts simcam in that place, given the test's folder; it lays out what it needs.
  std::vector<std::string> (*place)(const std::string& dir);
  std::vector<std::string> options;
  std::string err;  // what standard error ends with
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

const char* const CHROOT_OF_A_PLAIN_FOLDER = R"sh(set -e
root=$1 simcam=$2
shift 2
mkdir "$root" "$root/usr" "$root/dev" "$root/proc" "$root/empty"
for top in bin lib lib32 lib64 libx32 sbin; do
  if [ -L "/$top" ]; then ln -s "$(readlink "/$top")" "$root/$top"; fi
done
mknod "$root/dev/null" c 1 3
cp "$simcam" "$root/simcam"
mount -t overlay -o "lowerdir=/usr:$root/empty" simcam-test-usr "$root/usr"
mount -t proc proc "$root/proc"
exec chroot "$root" /simcam "$@")sh";

// A PATH holding links to the programs named, and nothing else.
std::vector<std::string> path_of(const std::string& dir, std::vector<std::string> programs) {
  std::filesystem::create_directories(dir + "/bin");
  for (const std::string& program : programs) {
    std::filesystem::create_symlink("/usr/bin/" + program, dir + "/bin/" + program);
  }
  return {"/usr/bin/env", "PATH=" + dir + "/bin"};
}

const Refusal REFUSALS[] = {
    {"no_user_namespaces",
     [](const std::string&) -> std::vector<std::string> {
       return {"unshare", "--user", "--map-root-user",
               "sh",      "-c",     "echo 0 > /proc/sys/user/max_user_namespaces && exec \"$@\"",
               "sh"};
     },
     {},
     "simcam: cannot make the sandbox\n"
     "simcam: the kernel's limit on user namespaces is reached, or 0: raise user.max_user_namespaces (sysctl -w "
     "user.max_user_namespaces=15000)\n"},
    {"chroot_of_a_plain_folder",
     [](const std::string& dir) -> std::vector<std::string> {
       return {"unshare", "--mount",    "--propagation", "private", "sh", "-c", CHROOT_OF_A_PLAIN_FOLDER,
               "sh",      dir + "/root"};
     },
     {},
     "simcam: cannot make the sandbox\n"
     "simcam: simcam runs in a chroot, where no user namespace can be made: run it outside the chroot\n"},
    {"no_emulator",
     [](const std::string& dir) {
       return path_of(dir, {"bwrap", "busybox"});
     },
     {"--emulator", "qemu-arm-static"},
     "simcam: no emulator qemu-arm-static: install Debian's qemu-user-static (apt-get install "
     "qemu-user-static)\n"},
    {"no_bubblewrap",
     [](const std::string& dir) { return path_of(dir, {"busybox"}); },
     {},
     "simcam: needs bubblewrap (bwrap) for its sandbox: apt-get install bubblewrap\n"},
    {"no_static_busybox",
     [](const std::string& dir) { return path_of(dir, {"bwrap"}); },
     {},
     "simcam: needs a statically linked busybox for the camera's userland: apt-get install busybox-static\n"},
};

class SimcamRefuses : public SimulatedCamera, public testing::WithParamInterface<Refusal> {};

TEST_P(SimcamRefuses, NamingTheReasonAndWhatToDo) {
  const Refusal& c = GetParam();
  if (std::string(c.name) == "chroot_of_a_plain_folder" && !std::filesystem::is_symlink("/lib")) {
    GTEST_SKIP() << "this machine's /lib is not merged into /usr: the chroot would need copies of its libraries";
  }
  put(package_ + "/flash.bin", sealed("image"));
  std::vector<std::string> command = c.place(dir_.path());
  command.push_back(setting("SIMCAM"));
  command.insert(command.end(), c.options.begin(), c.options.end());
  command.insert(command.end(), {setting("INSTALLER"), package_});
  if (std::string(c.name) == "chroot_of_a_plain_folder") {
    // In the chroot the installer and the package lie where the test's folder is bound: nowhere; the
    // sandbox is refused before they are looked at.
    command.resize(command.size() - 2);
    command.insert(command.end(), {"/simcam", "/dev"});
  }

  test::Ran ran = test::run_capturing(command);

  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.out, "");
  // What bubblewrap said is shown framed as the camera's output is: no line of the sandbox's passes for
  // simcam's own.
  if (c.err.find("simcam: cannot make the sandbox\n") != std::string::npos) {
    EXPECT_NE(("\n" + ran.err).find("\nsimcam: the sandbox said:\n   | bwrap: "), std::string::npos) << ran.err;
  }
  EXPECT_TRUE(ran.err.size() >= c.err.size() &&
              ran.err.compare(ran.err.size() - c.err.size(), c.err.size(), c.err) == 0)
      << ran.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, SimcamRefuses, testing::ValuesIn(REFUSALS), test::CaseName());

// The key a tool hands its installer (camfw try's workstation installer, through INSTALLER_KEY_FD)
// reaches the installer alone: at the hand-over no process of the camera holds its descriptor, the
// front-end programs that survive with IS_ONVIF=1 among them.
// The camera keeps its state in /etc and /var, which a package's patch may change as on a camera (a
// release floor raised the way README shows), each with room for a camera's state and no more.
TEST_F(SimulatedCamera, ThePatchChangesTheCamerasStateWithinItsBounds) {
  put(package_ + "/setup/check", sealed("#!/bin/sh\n"), 0755);
  put(package_ + "/setup/patch",
      sealed("#!/bin/sh\n"
             "echo 42 > /etc/firmware-release-floor.new && mv /etc/firmware-release-floor.new "
             "/etc/firmware-release-floor && echo \"floor $(cat /etc/firmware-release-floor)\"\n"
             "for folder in /etc /var; do\n"
             "  dd if=/dev/zero of=$folder/fill bs=1M count=64 2>/dev/null\n"
             "  echo \"fill $folder $(wc -c < $folder/fill)\"\n"
             "  rm -f $folder/fill\n"
             "done\n"
             "ls /etc/init.d | head -1\n"),
      0755);
  put(package_ + "/flash.bin", sealed("image") + "TRAILER!");

  test::Ran ran =
      test::run_capturing(simcam({"--quiet", "--results", dir_ / "results", setting("INSTALLER"), package_}));

  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(test::read_file(dir_ / "results/status"), "0\n");
  std::string out = test::read_file(dir_ / "results/stdout");
  EXPECT_NE(out.find("floor 42\n"), std::string::npos) << out;
  for (const char* folder : {"/etc", "/var"}) {
    std::string line = std::string("fill ") + folder + " ";
    auto at = out.find(line);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_LE(std::stoull(out.substr(at + line.size())), 4u << 20) << folder << "\n" << out;
  }
  EXPECT_NE(out.find("qvalarmd\n"), std::string::npos) << "the init scripts are where they were:\n" << out;
}

// A folder of the camera's state (--camera-state), laid at the camera's paths before the run; and,
// being as hostile as a package, refused whole for anything but a few small regular files below etc/
// and var/.
TEST_F(SimulatedCamera, LaysTheCamerasStateGivenAndRefusesAnythingElse) {
  put(package_ + "/setup/check",
      sealed("#!/bin/sh\ncat /etc/firmware-release-floor /etc/qv/deep/config /var/lib/qv/counter\n"), 0755);
  put(package_ + "/setup/patch", sealed("#!/bin/sh\n"), 0755);
  put(package_ + "/flash.bin", sealed("image") + "TRAILER!");
  std::string state = dir_ / "state";
  put(state + "/etc/firmware-release-floor", "41\n");
  put(state + "/etc/qv/deep/config", "mode=day\n");
  put(state + "/var/lib/qv/counter", "7\n");

  test::Ran ran = test::run_capturing(
      simcam({"--quiet", "--results", dir_ / "results", "--camera-state", state, setting("INSTALLER"), package_}));

  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(test::read_file(dir_ / "results/stdout"), "41\nmode=day\n7\n");

  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* error;
  } refused[] = {
      {"a link", [](const std::string& s) { symlink("/etc/shadow", (s + "/etc/shadow").c_str()); },
       "not a regular file"},
      {"beyond the state folders", [&](const std::string& s) { put(s + "/usr/sbin/qvhttpd", "x"); },
       "only etc/ and var/ are the camera's state"},
      {"too large", [&](const std::string& s) { put(s + "/var/big", std::string(16 * 1024 + 1, 'b')); },
       "at most 64 files of 16 KiB each"},
      // The camera's own init scripts stay its own: one replaced would run at the installer's stop of
      // the services.
      {"over an init script", [&](const std::string& s) { put(s + "/etc/init.d/qvhttpd", "#!/bin/sh\necho took\n"); },
       "/etc/init.d/qvhttpd: a file of the camera's own is there"},
      {"over the password file", [&](const std::string& s) { put(s + "/etc/passwd", "root::0:0::/:/bin/sh\n"); },
       "/etc/passwd: a file of the camera's own is there"},
  };
  for (const auto& c : refused) {
    std::string bad = dir_ / (std::string("bad-") + c.name);
    put(bad + "/etc/firmware-release-floor", "41\n");
    c.make(bad);
    ran = test::run_capturing(simcam({"--quiet", "--camera-state", bad, setting("INSTALLER"), package_}));
    EXPECT_EQ(ran.status, 2) << c.name;
    EXPECT_NE(ran.err.find(c.error), std::string::npos) << c.name << ": " << ran.err;
  }
}

TEST_F(SimulatedCamera, NoProgramOfTheCameraHoldsTheKeysDescriptor) {
  if (setting("TRY_INSTALLER").empty()) GTEST_SKIP() << "no workstation installer that takes a key in this suite";
  const PackageKey& key = package_key();
  std::string probe =
      "#!/bin/sh\nfor p in /proc/[0-9]*; do\n  echo \"process $(cat $p/comm)\"\n"
      "  for fd in $p/fd/*; do readlink \"$fd\"; done 2>/dev/null | grep memfd:\ndone\nexit 0\n";
  put(package_ + "/setup/check", sealed(probe), 0755);
  put(package_ + "/setup/patch", sealed("#!/bin/sh\n"), 0755);
  put(package_ + "/flash.bin", sealed("image") + "TRAILER!");
  for (bool onvif : {false, true}) {
    int descriptor = memfd_create("key", 0);
    std::string line = key.key_hex + " " + key.iv_hex + "\n";
    ASSERT_EQ(write(descriptor, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::vector<std::string> command = {"/usr/bin/env",    "INSTALLER_KEY_FD=" + std::to_string(descriptor),
                                        setting("SIMCAM"), "--quiet",
                                        "--results",       dir_ / "results"};
    if (onvif) command.insert(command.end(), {"--onvif", "1"});
    command.insert(command.end(), {setting("TRY_INSTALLER"), package_});
    std::filesystem::remove_all(dir_ / "results");

    test::Ran ran = test::run_capturing(command);
    close(descriptor);

    ASSERT_EQ(ran.status, 0) << ran.err;
    std::string seen = test::read_file(dir_ / "results/stdout");
    for (const char* program : {"loadgate.cgi", "quorvane"}) {
      EXPECT_EQ(seen.find(std::string("process ") + program + "\n") != std::string::npos, onvif)
          << program << ", IS_ONVIF " << (onvif ? "1" : "unset") << ":\n"
          << seen;
    }
    EXPECT_EQ(seen.find("memfd:key"), std::string::npos) << "IS_ONVIF " << (onvif ? "1" : "unset") << ":\n" << seen;
  }
}

}  // namespace
