#pragma once

// What an end-to-end suite runs: the program under test and the way it is started are settings,
// INSTALLER, SIMCAM, TRACE_RUN and, for a build for another machine, EMULATOR or VM, and the key that
// installer was built with: KEY_FILE, or KEY_STAMP, the file its build wrote naming the key file.
// Each comes from the environment or else from the file E2E_SETTINGS names.

#include <string>
#include <vector>

#include "keyfile/key_file.h"

namespace e2e {

std::string setting(const std::string& name);

// How the camera runs the installer under test: in the emulated ARM machine when VM is "yes", else
// through EMULATOR when one is set, else as it is. simcam's options for it.
std::vector<std::string> camera_options();
bool in_vm();

// Runs simcam's `command` (its findings in the folder its --results names, the RAM disk in the one its
// --keep names, if any) and returns its exit status. In the emulated ARM camera (VM), the same package
// runs in the namespace camera too, through EMULATOR: the two must agree on every finding and on what
// the RAM disk holds afterwards, and each difference fails the test that asked.
int run_cameras(const std::vector<std::string>& command);

// The key file of the installer under test; empty when neither KEY_FILE nor a KEY_STAMP naming one is set.
std::string key_file();

// The key and IV of the installer under test, read from its key file.
const PackageKey& package_key();

}  // namespace e2e
