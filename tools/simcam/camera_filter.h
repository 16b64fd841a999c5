#pragma once

// The system calls the camera's programs may not make, modelled on the default profiles of Flatpak and of
// the container engines: everything is allowed but what reaches past the camera's own namespaces, what
// attacks the kernel rather than the camera, and what a camera's installer never needs. Refused calls fail
// with EPERM (clone3 with ENOSYS, as Flatpak has it, so that a C library falls back to clone, whose flags
// the filter can see); a call made under another processor's conventions (32-bit x86 from a 64-bit
// process, say) kills the process. Under qemu-user (`--device`) the guest's calls reach the kernel as
// this machine's calls made by qemu, which the same filter holds.
//
// Refused: the new mount API (fsopen, fsconfig, fsmount, fspick, move_mount, open_tree, mount_setattr),
// umount2, pivot_root, chroot; unshare and clone of any namespace, setns; the kernel's keyrings (keyctl,
// add_key, request_key); bpf, perf_event_open, userfaultfd, io_uring; kexec and module loading; acct,
// swapon/swapoff, reboot, quotactl, syslog, vhangup, open_by_handle_at; personality flags that weaken
// the kernel's defences (memory at zero, ...); the ioctls TIOCSTI and TIOCLINUX. mount(2) is either
// refused or, for the installer, handed to the supervisor (see mount_service.h).

enum class CameraMounts { refused, to_supervisor };

// Compiles both filters in the calling process, once (later calls change nothing), so that every
// program it starts from then on installs one as it stands instead of compiling its own (libseccomp's
// rules and code generation cost a program start about as much as the rest of its set-up). False with
// errno set when a filter cannot be compiled; each program then compiles its own, and fails as it would.
bool compile_camera_filters();

// Installs the filter in the calling process (which has no new privileges). With to_supervisor, the
// descriptor through which its mount calls are heard; else 0. -1 with errno set when it could not be
// installed.
int confine_system_calls(CameraMounts mounts);
