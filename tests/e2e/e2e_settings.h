#pragma once

// What an end-to-end suite runs: the program under test and the way it is started are settings,
// INSTALLER, SIMCAM, TRACE_RUN and, for a build for another machine, EMULATOR, and the key that
// installer was built with: KEY_FILE, or KEY_STAMP, the file its build wrote naming the key file.
// Each comes from the environment or else from the file E2E_SETTINGS names.

#include <string>

#include "keyfile/key_file.h"

namespace e2e {

std::string setting(const std::string& name);

// The key file of the installer under test; empty when neither KEY_FILE nor a KEY_STAMP naming one is set.
std::string key_file();

// The key and IV of the installer under test, read from its key file.
const PackageKey& package_key();

}  // namespace e2e
