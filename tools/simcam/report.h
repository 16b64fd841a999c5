#pragma once

#include <cstdint>
#include <string>

#include "tools/simcam/camera_run.h"

// What simcam makes of a fate table for people and scripts. Everything the package wrote or named is
// shown as safe_text.h makes it safe to show.

// The report, after its first line: the exit status, the output, the services stopped, the
// processes, the package file, the RAM disk's size limit afterwards and each file's fate.
std::string report_text(const CameraRun& run, std::uint64_t timeout_seconds);

// The results folder, one file per finding (status, stdout, stderr, services_stopped, processes,
// package_file, ramdisk_kib, files, outside, measure) and the table itself (table). False, with the
// reason, when a file cannot be written.
bool write_results_folder(int folder, const CameraRun& run, std::string& error);
