#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "decrypt/fd.h"

// The sandbox's memory bounded in total: the whole sandbox (bubblewrap, the supervisor, the camera and
// everything the package starts) in a cgroup of its own with a memory limit that counts every page it
// holds, those of a memfd or a tmpfs (the RAM disk) included, no swap, and a bound on its tasks. A
// package that passes the limit is ended by the kernel's OOM killer within the cgroup; the workstation
// keeps running.
//
// Where the memory controller is, is read from /proc/self/cgroup and the mount table: cgroup v2 (a
// child of the nearest cgroup that hands the memory controller to its children: memory.max,
// memory.swap.max, pids.max, memory.events) or cgroup v1's memory and pids hierarchies, as on a hybrid
// layout (memory.limit_in_bytes, memory.memsw.limit_in_bytes, memory.oom_control, pids.max). Only root
// makes cgroups there; for anyone else, camfw says at once that memory is bounded per process only.
//
// Each cgroup is named simcam-PID after the simcam that made it, which removes it once the sandbox has
// ended. A simcam killed (SIGKILL) cannot: the next simcam removes every simcam-PID whose simcam is gone
// and which is empty (an empty cgroup holds nothing but its name).

// The limits of a run: --memory-limit sets the memory (in MiB).
inline constexpr std::uint64_t DEFAULT_MEMORY_LIMIT_MIB = 3 * 1024;  // the RAM disk's 2 GiB, and 1 GiB more
inline constexpr std::uint64_t SANDBOX_TASKS = 512;  // the camera's 256 processes, and the sandbox's own

class MemoryBound {
 public:
  MemoryBound() = default;
  ~MemoryBound() { remove(); }
  MemoryBound(const MemoryBound&) = delete;
  MemoryBound& operator=(const MemoryBound&) = delete;

  // Makes the cgroup with its limits. False, with why (for the note), when memory cannot be bounded in
  // total here.
  bool make(std::uint64_t limit_mib, std::string& why);
  bool made() const { return !folders_.empty(); }
  // Moves the calling process into the cgroup (in the child that becomes the sandbox, before it gives up
  // root). Async-signal-safe: it only writes to descriptors opened by make.
  bool join() const;
  // Whether the kernel ended a process of the cgroup for want of memory.
  bool out_of_memory() const;
  // The most memory the cgroup held at once, in bytes (0 when the kernel does not say).
  std::uint64_t peak_bytes() const;
  std::uint64_t limit_mib() const { return limit_mib_; }
  // The memory bound of the cgroup simcam itself runs in, or of one above it (the smallest), in MiB: a
  // bound in total for the sandbox too (a systemd-run scope's, say). 0 when there is none.
  static std::uint64_t enclosing_limit_mib();
  // Removes the cgroup once its processes have gone (waiting a moment for those that are ending).
  void remove();

 private:
  enum class Layout { v1, v2 };
  Layout layout_ = Layout::v2;
  std::uint64_t limit_mib_ = 0;
  std::vector<std::string> folders_;  // the cgroup's folders: one in v2; memory's and pids' in v1
  std::vector<Fd> procs_;             // their cgroup.procs, open for writing
  std::string memory_folder_;
};
