#pragma once

#include <string>

// What simcam needs of this machine: bubblewrap, a busybox built statically (for the camera's
// userland; with --emulator qemu-arm-static an ARM one too, where there is one), user namespaces; and
// what to tell its user where something is missing.

// A program by name, looked up on PATH as a shell would (a name with a slash is taken as it is); empty
// when there is none.
std::string find_program(const std::string& name);

// Whether a file is an ELF executable that needs no program interpreter (linked statically).
bool is_static_elf(const std::string& path);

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

// What to do when the sandbox could not be made, from bubblewrap's reason.
std::string sandbox_advice(const std::string& reason);
