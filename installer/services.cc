#include "installer/services.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "installer/camera_commands.h"
#include "installer/shell.h"

std::string service_stop_command() {
  static constexpr const char* QUIET = " >/dev/null 2>&1 ;";
  std::string command = std::string("killall -9 ") + EVENT_DAEMON + QUIET;
  for (const char* service : SERVICES) command += std::string(INIT_SCRIPT_DIR) + service + " stop" + QUIET;
  return command;
}

void stop_services() {
  run_shell(service_stop_command().c_str());
  // Unchecked, as the camera has it: a package file that was never there, or cannot go, changes
  // nothing of what follows (signing mode never counts it as part of the package).
  unlink(PACKAGE_FILE);
  const char* onvif = getenv(ONVIF_VARIABLE);
  if (onvif != nullptr && strcmp(onvif, ONVIF_VALUE) == 0) return;
  run_shell(KILL_COMMAND);
  // Whatever the installer starts from here on reads end of file at once.
  (void)!freopen(NULL_DEVICE, "r", stdin);
}
