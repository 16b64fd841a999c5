#pragma once

// The camera as the installation sequence meets it: the commands it runs, the programs and services
// it stops, the paths it touches and what it prints of its own. Nothing is read from a file: the
// camera's service list is fixed when the installer is built.

inline constexpr const char* REMOUNT_COMMAND = "mount /mnt/ramdisk -o remount,size=2G";
inline constexpr const char* NO_EXEC_ARGUMENT = "-d";
inline constexpr const char* SHELL_PATH = "/bin/sh";
inline constexpr const char* SHELL_NAME = "sh";
inline constexpr const char* SHELL_OPTION = "-c";
inline constexpr const char* HANDOVER_COMMAND = "/mnt/ramdisk/setup/check && /mnt/ramdisk/setup/patch";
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
