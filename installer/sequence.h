#pragma once

// The whole installation, in its fixed order: quiet the camera, remount the RAM disk, pass the guard,
// build the key material, decrypt the setup tree and the flash image, hand over to check and patch.
// Returns 0 (no hand-over) or -1 (refused, or the hand-over failed); a hand-over never returns.
int run_installation(int argc, char** argv);
