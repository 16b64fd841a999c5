#include "tools/simcam/mount_service.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "tools/simcam/camera.h"
#include "tools/simcam/stream.h"

namespace {

constexpr std::size_t MOST_STRING = 4096;

// A size as mount's size= option takes it (a number of bytes, or of k, m or g), in KiB; 0 for none.
std::uint64_t size_kib(const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  std::uint64_t value = 0;
  if (digits == 0 || digits > 12 || !number_field(text.substr(0, digits), value)) return 0;
  std::string unit = text.substr(digits);
  return unit.empty()                 ? (value + 1023) / 1024
         : unit == "k" || unit == "K" ? value
         : unit == "m" || unit == "M" ? value * 1024
         : unit == "g" || unit == "G" ? value * 1024 * 1024
                                      : 0;
}

std::uint64_t used_kib(const std::string& folder) {
  struct statfs status;
  if (statfs(folder.c_str(), &status) != 0) return 0;
  return (status.f_blocks - status.f_bfree) * status.f_bsize / 1024;
}

// A string of the calling process, read through its memory (the supervisor may: it is root of the
// camera's user namespace). Never more than MOST_STRING bytes; false when it is not there.
bool string_of(int memory, std::uint64_t address, std::string& text) {
  text.clear();
  if (address == 0) return false;
  char block[256];
  while (text.size() < MOST_STRING) {
    ssize_t got = pread(memory, block, sizeof block, static_cast<off_t>(address + text.size()));
    if (got <= 0) return false;
    const void* end = memchr(block, '\0', static_cast<std::size_t>(got));
    if (end != nullptr) {
      text.append(block, static_cast<const char*>(end) - block);
      return true;
    }
    text.append(block, static_cast<std::size_t>(got));
  }
  return false;
}

// The size the options ask for: busybox's mount gives the options the mount has now, then the new ones,
// so the last size= counts. Only the size is remounted; the other options stay as they are.
std::string last_size(const std::string& options) {
  const std::string size = "size=";
  std::string found;
  for (std::size_t start = 0; start <= options.size();) {
    std::size_t comma = std::min(options.find(',', start), options.size());
    if (options.compare(start, size.size(), size) == 0)
      found = options.substr(start + size.size(), comma - start - size.size());
    start = comma + 1;
  }
  return found;
}

}  // namespace

MountService::MountService(const std::string& ramdisk, int root, bool room_set, std::uint64_t room_kib,
                           bool break_shell)
    : ramdisk_(ramdisk), root_(root), room_set_(room_set), break_shell_(break_shell), room_kib_(room_kib) {}

void MountService::serve() {
  seccomp_notif call{};
  if (ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) {
    if (errno != EINTR && errno != ENOENT) listener_.reset();  // no caller left to hear
    return;
  }
  seccomp_notif_resp answer{};
  answer.id = call.id;
  answer.error = -remount(call);
  ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_SEND, &answer);
}

// 0 when the call was a remount of the RAM disk with a size that could be made, else the errno. The
// call is never let through: what it asks for is made here, on the supervisor's own path to the RAM
// disk, so that nothing the caller changes in its memory afterwards counts.
int MountService::remount(const seccomp_notif& call) {
  Fd memory(open(("/proc/" + std::to_string(call.pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  std::string target, data;
  // mount(source, target, type, flags, data)
  std::uint64_t flags = call.data.args[3];
  if (!memory || !string_of(memory.get(), call.data.args[1], target) ||
      !string_of(memory.get(), call.data.args[4], data)) {
    return EPERM;
  }
  // The caller still waits (its pid named the process read, not another that took its number since).
  std::uint64_t id = call.id;
  if (ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) return EPERM;
  bool remount_only = (flags & MS_REMOUNT) != 0 && (flags & (MS_BIND | MS_MOVE | MS_REC)) == 0;
  if (!remount_only || (target != RAMDISK && target != std::string(RAMDISK) + "/")) return EPERM;
  std::uint64_t kib = size_kib(last_size(data));
  if (kib == 0 || kib > RAMDISK_MOST_KIB) return EPERM;
  if (room_set_) kib = std::min(kib, used_kib(ramdisk_) + room_kib_);
  kib = (kib + 3) / 4 * 4;
  std::string size = "size=" + std::to_string(kib) + "k";
  if (mount(nullptr, ramdisk_.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, size.c_str()) != 0) return errno;
  if (break_shell_) unlinkat(root_, "bin/sh", 0);
  return 0;
}
