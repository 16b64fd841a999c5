#pragma once

#include <string>

// The one shell command that kills the event daemon and stops the services, in the list's order.
std::string service_stop_command();

// Quiets the camera: services stopped, package file deleted and, unless the run comes through ONVIF,
// the web upgrade front-end killed and standard input detached.
void stop_services();
