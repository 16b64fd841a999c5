#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/simcam/stream.h"

// What simcam's outside part asks of the supervisor: the camera to make and the run to watch. It is
// sent first on the stream into the sandbox, before the programs, standard input and the trees.

struct Job {
  bool sealcheck = false;       // the camera has /usr/bin/sealcheck
  bool arm_userland = false;    // the camera's busybox is an ARM build, run through the emulator (binfmt_misc)
  std::string emulator;         // its path in the camera, for arm_userland
  bool host_libraries = false;  // a program of the run is linked dynamically: the workstation's libraries, read-only
  bool break_shell = false;     // /bin/sh goes once the RAM disk is remounted
  bool ramdisk_room_set = false;
  std::uint64_t ramdisk_room_kib = 0;
  std::uint64_t timeout_seconds = 0;
  bool digests = false;                                          // the SHA-256 of every file of the package afterwards
  bool keep = false;                                             // the RAM disk's final contents sent back
  bool wrap_output = false;                                      // /mnt/wrap made, and sent back
  bool progress = false;                                         // progress records before the table
  bool outside = false;                                          // a tree beside the RAM disk, at /mnt/outside
  std::uint64_t ramdisk_kib = 0, outside_kib = 0;                // the sizes of the two tmpfs
  std::vector<std::pair<std::string, std::string>> environment;  // the installer's, whole
  std::vector<std::string> command;                              // the installer's command line in the camera
  int key_descriptor = -1;                                       // the descriptor the installer alone is given, if any
};

void write_job(StreamWriter& out, const Job& job);
[[nodiscard]] bool read_job(StreamReader& in, Job& job, std::string& error);

// After the job: the programs laid into the camera ("program PATH SIZE" and its bytes, then
// "programs-end"), the installer's standard input ("stdin SIZE" and its bytes), the package's tree and,
// with job.outside, the tree beside the RAM disk.
[[nodiscard]] bool write_program(StreamWriter& out, const std::string& camera_path, int fd, std::uint64_t size);
void write_programs_end(StreamWriter& out);
void write_stdin(StreamWriter& out, const std::string& content);
