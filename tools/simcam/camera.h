#pragma once

#include <cstdint>

#include "camera/camera_model.h"

// The camera that simcam simulates: its programs, services and paths. They describe the camera's
// world, not the installer, and are kept apart from the installer's own lists on purpose: a name the
// installer lost or misspelt then shows as a service not stopped or a program that survived, instead
// of vanishing from both sides. What a package is to the camera (where it lies, which of its files
// stay plain, where the verification tool is) is the camera's model, the one that seal, verify and the
// installer's walk ask (camera/camera_model.h): simcam's verdict on a file left plain is theirs.

// The event daemon and the programs of the web upgrade front-end, running when the installer starts.
inline constexpr const char* CAMERA_PROGRAMS[] = {"qvevtd", "loadgate.cgi", "quorvane"};
inline constexpr const char* CAMERA_PROGRAM_DIR = "/usr/sbin/";
// The services, each with an init script that records its stop.
inline constexpr const char* SERVICES[] = {"qvstreamd", "qvrtspd", "qvrecorder", "qvptzd", "qvalarmd", "qvhttpd"};
inline constexpr const char* INIT_SCRIPT_DIR = "/etc/init.d/";
inline constexpr const char* OUTSIDE = "/mnt/outside";
// Where the camera keeps its state (its configuration, its release floor): writable, as on the camera,
// each a tmpfs of its own with room for a camera's state and no more.
inline constexpr const char* STATE_FOLDERS[] = {"/etc", "/var"};
inline constexpr std::uint64_t STATE_FOLDER_KIB = 4 * 1024;
// Where the camera keeps the installer under test.
inline constexpr const char* CAMERA_INSTALLER = "/usr/sbin/installer";
// Where a measuring or tracing program named by --wrap or --trace-with is laid, and the folder it may
// write into, which simcam hands back with the results.
inline constexpr const char* WRAP_PROGRAM_DIR = "/usr/local/bin/";
inline constexpr const char* WRAP_OUTPUT = "/mnt/wrap";

// The camera's userland: busybox, under the names of the programs its scripts use (its mount calls go
// to the supervisor: see mount_service.h).
inline constexpr const char* BUSYBOX = "/bin/busybox";
inline constexpr const char* APPLETS[] = {
    "[",     "[[",     "ash",      "awk",      "basename", "cat",   "chmod", "chown",   "cmp",     "cp",    "cut",
    "date",  "dd",     "df",       "diff",     "dirname",  "du",    "echo",  "env",     "expr",    "false", "find",
    "grep",  "gunzip", "gzip",     "head",     "hexdump",  "id",    "kill",  "killall", "ln",      "ls",    "md5sum",
    "mkdir", "mount",  "mkfifo",   "mknod",    "mktemp",   "mv",    "nc",    "nsenter", "od",      "pidof", "printf",
    "ps",    "pwd",    "readlink", "realpath", "rm",       "rmdir", "sed",   "seq",     "setsid",  "sh",    "sha256sum",
    "sleep", "sort",   "stat",     "sync",     "tail",     "tar",   "tee",   "test",    "timeout", "touch", "tr",
    "true",  "umount", "uname",    "unshare",  "usleep",   "wc",    "xargs", "yes"};

// The lines the camera's installer prints about a file at its place on the camera that say no more
// than that it was met again (the note on a second name), or that it did not decrypt.
inline constexpr const char* LINE_ALREADY_DECRYPTED = "Already decrypted ";
inline constexpr const char* LINE_UNABLE_TO_DECRYPT = "Unable to decrypt ";
// The line on standard error when the installer cannot start the hand-over's shell.
inline constexpr const char* LINE_EXEC_FAIL = "Exec fail ";
