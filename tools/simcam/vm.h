#pragma once

// The emulated ARM machine of simcam --vm, as simcam makes it and its init finds it: what the
// initramfs holds, the disk the stream into the camera comes on, and the port the findings leave by.

// The kernel modules the machine needs, loaded in this order from the initramfs: the virtio transport
// of qemu's virt machine, its block device, its serial ports. The kernel holds the rest built in.
inline constexpr const char* VM_MODULES[] = {"virtio_mmio", "virtio_blk", "virtio_console"};
inline constexpr const char* VM_MODULES_FOLDER = "/lib/modules";
// The read-only disk holding simcam's stream into the camera, as the supervisor reads it from its pipe.
inline constexpr const char* VM_PACKAGE_DISK = "/dev/vda";
// The port the fate table and the trees asked for leave by: qemu hands what comes out of it to simcam.
inline constexpr const char* VM_FINDINGS_PORT = "simcam.findings";
