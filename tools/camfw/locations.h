#pragma once

#include <string>

// Where camfw finds its helpers: relative to its own program, never through a path fixed when it
// was built. In a build folder (a CMakeCache.txt beside camfw) the simulated camera lies in
// libexec/camfw below it and the workstation installer (try-installer) beside it; installed, both lie in
// <prefix>/libexec/camfw.

// Whether camfw runs from a build folder rather than from where it was installed.
bool in_build_folder();
std::string simcam_program();
std::string workstation_installer();

// The camera build folder for try --device: the option, else CAMFW_CAMERA_BUILD, else (in a build
// folder) the sibling folder "device", as the device preset makes it. Empty when none is known.
std::string camera_build_folder(const std::string& option);

inline constexpr const char* CAMERA_BUILD_VARIABLE = "CAMFW_CAMERA_BUILD";

// The CMake preset that makes the camera build in `build`: "device-armel" for the ARMv5 soft-float
// build (its installer's ELF header says so, or else its CMake cache's toolchain), "device" otherwise.
std::string camera_build_preset(const std::string& build);
