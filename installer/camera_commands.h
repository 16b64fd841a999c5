#pragma once

#include <array>
#include <cstddef>
#include <iterator>

#include "camera/package.h"

// The camera as the installation sequence meets it: the commands it runs, the programs and services
// it stops, the paths it touches and what it prints of its own. Nothing is read from a file: the
// camera's service list is fixed when the installer is built.

inline constexpr const char* REMOUNT_COMMAND = "mount /mnt/ramdisk -o remount,size=2G";
inline constexpr const char* NO_EXEC_ARGUMENT = "-d";
inline constexpr const char* SHELL_PATH = "/bin/sh";
inline constexpr const char* SHELL_NAME = "sh";
inline constexpr const char* SHELL_OPTION = "-c";
inline constexpr const char* PACKAGE_FILE = "/mnt/ramdisk/flash.pkg";
inline constexpr const char* ONVIF_VARIABLE = "IS_ONVIF";
inline constexpr const char* ONVIF_VALUE = "1";
inline constexpr const char* KILL_COMMAND =
    "killall -9 loadgate.cgi >/dev/null 2>&1 ;killall -9 quorvane >/dev/null 2>&1 ;";
inline constexpr const char* NULL_DEVICE = "/dev/null";
inline constexpr const char* MSG_EXEC_FAIL = "Exec fail %s (%d:%s)\n";  // standard error
inline constexpr const char* MSG_NOT_DECRYPTED = "Not decrypted %s\n";

// The camera's event daemon, killed first, and its services, stopped in this order through their
// init scripts. None of these names is a program or an init script of a workstation's distribution.
inline constexpr const char* EVENT_DAEMON = "qvevtd";
inline constexpr const char* SERVICES[] = {"qvstreamd", "qvrtspd", "qvrecorder", "qvptzd", "qvalarmd", "qvhttpd"};
inline constexpr const char* INIT_SCRIPT_DIR = "/etc/init.d/";

// The hand-over's command: each of HANDOVER_PROGRAMS in turn, each run only when the one before it
// succeeded ("/mnt/ramdisk/setup/check && /mnt/ramdisk/setup/patch"). Built from that list when the
// installer is compiled, so that what the installer checks before the hand-over and what it runs are
// one list.
namespace handover_text {
inline constexpr const char* AND_THEN = " && ";
constexpr std::size_t length(const char* text) {
  std::size_t length = 0;
  while (text[length] != '\0') ++length;
  return length;
}
constexpr std::size_t command_size() {
  std::size_t size = 1;  // its end
  for (const char* program : HANDOVER_PROGRAMS) size += length(program);
  return size + (std::size(HANDOVER_PROGRAMS) - 1) * length(AND_THEN);
}
constexpr std::array<char, command_size()> command() {
  std::array<char, command_size()> text{};
  std::size_t at = 0;
  auto append = [&](const char* part) {
    for (; *part != '\0'; ++part) text[at++] = *part;
  };
  for (std::size_t i = 0; i < std::size(HANDOVER_PROGRAMS); ++i) {
    if (i > 0) append(AND_THEN);
    append(HANDOVER_PROGRAMS[i]);
  }
  return text;
}
inline constexpr std::array<char, command_size()> COMMAND = command();
}  // namespace handover_text
inline constexpr const char* HANDOVER_COMMAND = handover_text::COMMAND.data();
