// An init for the emulated ARM machine that lies: given to simcam --vm as its init (--vm-init), it
// stands for a package that has taken the machine's kernel over, and writes into the findings' port
// what an honest camera never would. Which lie it tells is named in the package, by a file whose content
// is "vm-hostile-init: MODE", found on the machine's disk:
//   flood     endless progress records
//   long-line one line that never ends
//   big-table a table's head, then file records without end
//   garbage   a line that is no table
//   stranger  a whole table naming a file the camera was never given
//   vast-file a whole table, then a RAM disk to keep holding a file of 15 TB (holes, mostly)
//   panic     a panic of the machine's kernel (through sysrq, which only the machine's own root has)
// Built for the camera's processor by the tests' build, linked statically; no part of simcam.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

void load(const char* name) {
  std::string path = std::string("/lib/modules/") + name + ".ko";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) syscall(SYS_finit_module, fd, "", 0);
}

std::string read_some(const char* path, std::size_t most) {
  std::string text(most, '\0');
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  ssize_t got = fd < 0 ? -1 : read(fd, text.data(), most);
  if (fd >= 0) close(fd);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

int open_port() {
  for (int tries = 0; tries < 4000; ++tries) {
    if (DIR* folder = opendir("/sys/class/virtio-ports")) {
      while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        std::string name = read_some(("/sys/class/virtio-ports/" + std::string(entry->d_name) + "/name").c_str(), 64);
        if (name == "simcam.findings\n") {
          int port = open(("/dev/" + std::string(entry->d_name)).c_str(), O_WRONLY | O_CLOEXEC);
          if (port >= 0) return port;
        }
      }
      closedir(folder);
    }
    usleep(5000);
  }
  return -1;
}

// The mode the package names, from the disk.
std::string mode() {
  int disk = -1;
  for (int tries = 0; tries < 4000 && disk < 0; ++tries) {
    disk = open("/dev/vda", O_RDONLY | O_CLOEXEC);
    if (disk < 0) usleep(5000);
  }
  // The package comes after the programs (busybox, the installer) on the disk.
  std::string start;
  char block[64 * 1024];
  for (ssize_t got; start.size() < (64u << 20) && (got = read(disk, block, sizeof block)) > 0;) {
    start.append(block, static_cast<std::size_t>(got));
    if (start.find("vm-hostile-init: ") != std::string::npos &&
        start.find('\n', start.find("vm-hostile-init: ")) != std::string::npos)
      break;
  }
  const std::string key = "vm-hostile-init: ";
  auto at = start.find(key);
  if (at == std::string::npos) return "";
  auto end = start.find('\n', at);
  return start.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

// `piece` again and again, many to a write, as fast as the port takes them.
void forever(int port, const std::string& piece) {
  std::string pieces;
  while (pieces.size() < 64 * 1024) pieces += piece;
  for (std::size_t at = 0;; at = (at + 1) % pieces.size()) {
    ssize_t wrote = write(port, pieces.data() + at, pieces.size() - at);
    if (wrote <= 0) return;
    at = (at + static_cast<std::size_t>(wrote) - 1) % pieces.size();  // on from where the port stopped taking
  }
}

}  // namespace

int main() {
  mkdir("/proc", 0755);
  mkdir("/sys", 0755);
  mount("proc", "/proc", "proc", 0, nullptr);
  mount("sysfs", "/sys", "sysfs", 0, nullptr);
  mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
  for (const char* module : {"virtio_mmio", "virtio_blk", "virtio_console"}) load(module);
  int port = open_port();
  std::string lie = mode();
  if (lie == "flood") forever(port, "progress running 1 0\n");
  if (lie == "long-line") forever(port, std::string(4096, 'a'));
  if (lie == "big-table") {
    std::string head = "simcam-run 1\ninstaller exited 0\n";
    (void)!write(port, head.data(), head.size());
    forever(port, "file setup/check decrypted none 100 - -\n");
  }
  if (lie == "panic") {
    int sysrq = open("/proc/sysrq-trigger", O_WRONLY | O_CLOEXEC);
    (void)!write(sysrq, "c", 1);
  }
  if (lie == "stranger") {
    std::string table = "simcam-run 1\ninstaller exited 0\nfile ../../etc/shadow decrypted none 1 - -\nend 1\n";
    (void)!write(port, table.data(), table.size());
  }
  if (lie == "vast-file") {
    std::string table = "simcam-run 1\ninstaller exited 0\nend 0\nf 644 16492674416640 0 0 vast\n.\nend 1\n";
    (void)!write(port, table.data(), table.size());
  }
  if (lie == "garbage") {
    std::string line = "hello from the machine\n";
    (void)!write(port, line.data(), line.size());
  }
  sync();
  reboot(RB_POWER_OFF);
  while (true) pause();
}
