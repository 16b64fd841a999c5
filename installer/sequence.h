#pragma once

#include "installer/signing_key.h"

// The whole installation, in its fixed order: with a signature check (null: packages are not signed),
// check the package against it first; quiet the camera, remount the RAM disk, pass the guard, build
// the key material, check the package again (it cannot have changed since the camera was quieted),
// decrypt the setup tree and the flash image, hand over to check and patch (only when both were
// decrypted in this run). Returns 0 (no hand-over asked)
// or -1 (refused, a package not as signed, no hand-over to programs that were not decrypted, or the
// hand-over failed); a hand-over never returns.
// Where the key material comes from: the build's tables (build_key_material) on every camera.
using KeySource = int (*)(unsigned char** key_out, unsigned char** iv_out);

// The steps that act on the camera, in the sequence's order: quiet it (stop_services), remount the RAM
// disk, pass the guard's gate (0) and start its watcher, then decrypt and hand over (given whether to
// run the hand-over; it returns only when it ran none or could not). The camera's own are
// camera_steps(); a unit test gives steps of its own to check what the sequence does between them,
// never the camera's, which kill processes and remount a file system.
struct CameraSteps {
  void (*quiet)();
  void (*remount)();
  int (*gate)();
  void (*watch)();
  int (*decrypt_and_hand_over)(bool no_exec);
};
CameraSteps camera_steps();

[[nodiscard]] int run_installation(int argc, char** argv, SignatureCheck signature_check, KeySource key_source,
                                   const CameraSteps& steps = camera_steps());
