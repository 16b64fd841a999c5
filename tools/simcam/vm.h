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

// The machine's control groups: the camera's supervisor in one, the camera's processes in another,
// beside it under one of simcam's (so that the supervisor, owning those two, may move the camera's
// processes into theirs). The camera's memory is bounded to what the machine has free when it starts,
// less the supervisor's room, and its processes to as many as the namespace camera's cgroup takes.
inline constexpr const char* VM_CGROUPS = "/sys/fs/cgroup";
inline constexpr const char* VM_CGROUP_RUN = "/sys/fs/cgroup/simcam";
inline constexpr const char* VM_CGROUP_SUPERVISOR = "/sys/fs/cgroup/simcam/supervisor";
inline constexpr const char* VM_CGROUP_CAMERA = "/sys/fs/cgroup/simcam/camera";
inline constexpr const char* VM_CAMERA_TASKS = "512";
inline constexpr unsigned long long VM_SUPERVISOR_ROOM_KIB = 96 * 1024;

// The camera's user namespace: its root is this id of the machine's, which owns nothing of the
// machine's own (its /proc/sys, its sysrq, its kernel's helpers) and no capability over it. One id, as
// in the namespace camera: no other id for a process to take, with a count of processes of its own.
inline constexpr unsigned VM_CAMERA_ROOT_ID = 100000;
