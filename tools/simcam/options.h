#pragma once

#include <cstdint>
#include <string>
#include <vector>

// simcam's command line.

// How long a run may take by default: the hand-over of a package that never ends is ended then.
inline constexpr std::uint64_t DEFAULT_TIMEOUT_SECONDS = 300;

struct Options {
  bool sealcheck = false;
  bool onvif_set = false;
  std::string onvif;
  bool stdin_given = false;
  std::string stdin_file;
  std::string emulator;
  bool vm = false;                 // the camera in an emulated ARM machine with a kernel of its own
  std::string vm_init;             // simcam's init for that machine, when not beside the installer
  std::vector<std::string> wraps;  // each split at blanks
  std::string tracer;
  bool break_shell = false;
  bool ramdisk_room_set = false;
  std::uint64_t ramdisk_room_kib = 0;
  std::string outside, keep, results;
  std::string camera_state;        // a folder of state files laid at the camera's paths
  bool release_floor_set = false;  // the installer's build's release file laid, holding release_floor
  std::uint64_t release_floor = 0;
  bool quiet = false;
  std::uint64_t timeout_seconds = DEFAULT_TIMEOUT_SECONDS;
  std::uint64_t memory_limit_mib = 0;  // 0: the default (memory_bound.h)
  int table_fd = -1;                   // where the fate table goes, for a tool
  bool digests = false;                // the SHA-256 of every file afterwards, in the table
  bool sealed_digests = false;         // and of every file as sent in, taken outside the sandbox
  bool progress = false;               // progress records on the table's descriptor
  std::string installer, package;
  std::vector<std::string> args;
};

// Parses the command line; false after a message on standard error (or the help, with `help` set).
bool parse_options(int argc, char** argv, Options& options, bool& help);

void print_usage(FILE* to);
