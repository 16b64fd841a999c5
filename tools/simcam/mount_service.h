#pragma once

#include <linux/seccomp.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "decrypt/fd.h"

// The camera's mounts. The camera's root may not mount (it runs without CAP_SYS_ADMIN), so that no
// mount of the package's scripts reaches anything, /proc cannot be swapped for another, and the RAM
// disk's size bounds what it holds. The installer remounts the RAM disk ("mount /mnt/ramdisk -o
// remount,size=2G", through the camera's busybox): the installer and everything it starts run under the
// camera's seccomp filter (camera_filter.h) with each mount(2) call handed to the supervisor (a user
// notification), which makes a remount of the RAM disk with a size of at most the camera's 2 GiB in
// their place, and refuses every other call (EPERM, as the camera's root gets for any mount it tries by
// other ways).

inline constexpr std::uint64_t RAMDISK_MOST_KIB = 2 * 1024 * 1024;

class MountService {
 public:
  // `ramdisk` is the RAM disk's folder outside the camera, `root` the camera's root folder. With
  // `room_kib`, a remount holds the RAM disk to what it holds then plus that room, instead of the size
  // asked for (so that a test can fill it in little time); with `break_shell`, the camera's /bin/sh goes
  // once the RAM disk is remounted.
  MountService(const std::string& ramdisk, int root, bool room_set, std::uint64_t room_kib, bool break_shell);
  // The descriptor of the installer's filter; readable when a call waits.
  void listen(Fd listener) { listener_ = std::move(listener); }
  int fd() const { return listener_.get(); }
  // Answers the call that waits.
  void serve();

 private:
  int remount(const struct seccomp_notif& call);

  std::string ramdisk_;
  int root_;
  bool room_set_, break_shell_;
  std::uint64_t room_kib_;
  Fd listener_;
};
