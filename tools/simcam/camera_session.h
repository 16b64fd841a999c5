#pragma once

#include <sys/types.h>

#include <string>

#include "decrypt/fd.h"
#include "tools/simcam/camera_process.h"
#include "tools/simcam/camera_root.h"
#include "tools/simcam/job.h"
#include "tools/simcam/stream.h"

// One run of the camera, from the stream simcam sends in to the fate table it sends out: the camera's
// root laid (its programs, the installer's standard input, the package, what lies beside it), the
// camera made, its programs and the installer started as children of the caller, the run watched
// until the installer ends or the time is up, the camera ended whole, and only then its findings read
// from outside it and sent, with the trees asked for. The supervisor runs it in the sandbox's
// namespaces (supervisor.h), simcam's init in the emulated ARM machine in a kernel of its own
// (vm_init.cc); what differs is how the camera is made and how a program starts in it: its place.

class CameraPlace {
 public:
  virtual ~CameraPlace() = default;
  // What the place needs once the root is laid and before the camera is made. False, with the reason.
  virtual bool prepare(const Job& job, const CameraRoot& root, std::string& error) = 0;
  // Makes the camera (its namespaces and its first process); stops the run with the reason when it cannot.
  virtual void make(const CameraRoot& root) = 0;
  // Starts a program in the camera as a child of the caller. Its pid, or -1 with the reason; with
  // launch.mounts_to_supervisor, `mounts` gets the descriptor its mount calls come through.
  virtual pid_t start(const Launch& launch, Fd& mounts, std::string& error) = 0;
  // The camera's first process: once it is ended, so is every process of the camera.
  virtual pid_t first() const = 0;
  // The child of the caller whose end says that the camera has ended.
  virtual pid_t ended_with() const = 0;
  // Whether the installer's mount calls come to the caller, which makes the remount of the RAM disk
  // (mount_service.h); else they are the camera's own.
  virtual bool serves_mounts() const = 0;
  // Whether the camera's own kernel ended a process of it for want of memory (a place whose memory
  // is bounded from outside hears of that outside).
  virtual bool ran_out_of_memory() const = 0;
};

// How the run stops when something of the camera cannot be made or watched: the place's own end,
// after the reason on standard error. Set before run_camera.
using RunEnd = void (*)(int status);
void set_run_end(RunEnd end);
[[noreturn]] void stop(const std::string& why);

// The run, reading the stream from `in` and sending the findings to `results`; returns once they are
// sent.
void run_camera(StreamReader& in, StreamWriter& results, CameraPlace& place);
