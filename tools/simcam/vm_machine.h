#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "decrypt/fd.h"

// The emulated ARM machine of simcam --vm, on the workstation's side: qemu-system-arm's virt machine
// (one Cortex-A15, its memory bounded) with Debian's ARMv7 kernel, an initramfs holding simcam's init
// (simcam-vm-init, from the camera build) and the kernel modules it loads, and the stream into the
// camera on a read-only virtio disk, both made in memory (memfds), never in a file. The machine has no
// network device, no folder shared with the workstation and no console of the user's: the kernel's
// console is a pipe to simcam, and the findings leave by one virtio serial port, another pipe, whose
// bytes simcam reads as untrusted data, bounded. qemu runs in a bubblewrap sandbox of its own (every
// namespace, no network, nothing of the workstation writable, the workstation's /usr read-only, its
// capabilities dropped, no user namespace in it) under its own system-call filter (-sandbox on).

struct MachinePlan {
  std::string qemu, kernel_folder, init;
  std::uint64_t memory_mib = 0;
};

// The machine's memory: the RAM disk's 2 GiB and room for the kernel, the camera's root and the page
// cache of the disk; with a --memory-limit, what fits in it beside qemu's own.
inline constexpr std::uint64_t MACHINE_MEMORY_MIB = 2304;
inline constexpr std::uint64_t QEMU_OWN_MIB = 256;
inline constexpr std::uint64_t MACHINE_LEAST_MIB = 192;  // what its kernel and the camera boot in
// simcam's init, as a camera build lays it beside its installer.
inline constexpr const char* VM_INIT_NAME = "simcam-vm-init";

// What the machine needs of this workstation and of the run: qemu-system-arm, the kernel, simcam's
// init (`init` when given, else beside the installer or in the folder above it, as a camera build lays
// it). "" when it is all there, else what is missing and what to do.
std::string plan_machine(const std::string& installer, const std::string& init, std::uint64_t memory_limit_mib,
                         MachinePlan& plan);

// The initramfs: the init as /init, the modules, the folders it mounts on and /dev/console.
[[nodiscard]] bool make_initramfs(const MachinePlan& plan, Fd& initramfs, std::string& error);

// The disk: what `write` writes into the descriptor it is given, padded to whole sectors.
[[nodiscard]] bool make_disk(const std::function<bool(int fd, std::string& error)>& write, Fd& disk,
                             std::string& error);

// The descriptors qemu is started with, each under its own number, and the command that starts it in
// its sandbox (bubblewrap at `bwrap`, reading them).
enum MachineFd : int {
  MACHINE_IN,
  MACHINE_OUT,
  MACHINE_ERR,       // qemu's own diagnostics
  MACHINE_CONSOLE,   // the kernel's console, written
  MACHINE_FINDINGS,  // the findings' port, written
  MACHINE_INFO,      // bubblewrap's --info-fd
  MACHINE_INITRAMFS,
  MACHINE_DISK,
  MACHINE_FDS
};
std::vector<std::string> machine_command(const std::string& bwrap, const MachinePlan& plan);

// The lines of the kernel's console that are the kernel's own reports of a fault: a panic, an oops, a
// BUG, the OOM killer's: the first few and the last few, with a line between that counts those left out,
// each cut to a length (bytes of the machine's, to show escaped).
std::vector<std::string> kernel_reports(const std::string& console);
// Whether the reports hold a panic.
bool kernel_panicked(const std::vector<std::string>& reports);
// Whether the kernel ended a process for want of memory (its OOM killer's line, for the machine or for
// a control group): one that ends the camera's supervisor leaves no table, and that is why.
bool kernel_killed_for_memory(const std::vector<std::string>& reports);
// The lines simcam's init said of itself on the console ("simcam: ..."), shown safely.
std::string init_said(const std::string& console);
