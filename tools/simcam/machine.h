#pragma once

#include <string>
#include <vector>

// What simcam needs of this machine: bubblewrap, a busybox built statically (for the camera's
// userland; with --emulator qemu-arm-static an ARM one too, where there is one), user namespaces; and
// what to tell its user where something is missing.

// A program by name, looked up on PATH as a shell would (a name with a slash is taken as it is); empty
// when there is none.
std::string find_program(const std::string& name);

// Whether a file is an ELF executable that needs no program interpreter (linked statically).
bool is_static_elf(const std::string& path);

// Whether a file is a 32-bit little-endian ARM ELF executable that needs no program interpreter: a
// camera build's program, as the emulated ARM machine (--vm) runs it.
bool is_static_arm_elf(const std::string& path);

// bubblewrap's arguments for namespaces of a sandbox's own: user, PID, mount, network (a loopback only),
// IPC, UTS, and cgroup where the kernel has it.
std::vector<std::string> namespaces_of_its_own();

// bubblewrap's arguments that bind the workstation's /usr read-only, with its top folders (/bin, /lib, ...)
// as this machine has them: links to below /usr, or folders of their own bound read-only too.
std::vector<std::string> read_only_usr();

// Whether the running kernel is at least major.minor.
bool kernel_at_least(int major, int minor);

// The ARM busybox for the camera's userland under an ARM emulator: $SIMCAM_ARM_BUSYBOX, else where
// tools/setup-machine lays it. Empty when there is none.
std::string arm_busybox();
inline constexpr const char* ARM_BUSYBOX_VARIABLE = "SIMCAM_ARM_BUSYBOX";
inline constexpr const char* ARM_BUSYBOX_DEFAULT = "/opt/camfw-armhf-busybox/bin/busybox";
inline constexpr const char* ARM_BUSYBOX_HOW =
    "dpkg --add-architecture armhf && apt-get update && apt-get download busybox-static:armhf && "
    "dpkg-deb -x busybox-static_*_armhf.deb /opt/camfw-armhf-busybox";

// The emulated ARM machine's kernel (--vm): a folder holding Debian's ARMv7 kernel as vmlinuz and the
// modules the machine needs below modules/ (vm.h names them): $SIMCAM_VM_KERNEL, else where
// tools/setup-machine unpacks it. Empty when it is not whole there; `missing` then names what is not.
std::string vm_kernel_folder(std::string& missing);
inline constexpr const char* VM_KERNEL_VARIABLE = "SIMCAM_VM_KERNEL";
inline constexpr const char* VM_KERNEL_DEFAULT = "/opt/camfw-armhf-kernel";
inline constexpr const char* VM_KERNEL_HOW =
    "tools/setup-machine unpacks it; by hand: dpkg --add-architecture armhf && apt-get update && apt-get "
    "download linux-image-armmp:armhf and the linux-image-*-armmp:armhf it depends on, dpkg-deb -x it, and "
    "lay its boot/vmlinuz-* at /opt/camfw-armhf-kernel/vmlinuz and its virtio_mmio.ko, virtio_blk.ko and "
    "virtio_console.ko at /opt/camfw-armhf-kernel/modules/";

// What to do when the sandbox could not be made, from bubblewrap's reason.
std::string sandbox_advice(const std::string& reason);
