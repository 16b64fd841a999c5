#pragma once

#include <cstddef>

#include "decrypt/boundary.h"
#include "decrypt/decrypt_run.h"

// Walks the folder `root` depth first and decrypts (or checks) every file in it with the run, but its
// plain files. The folder itself must lie within `package`; below it, nothing is decrypted or walked
// that does not lie within the folder itself. Joined paths are held to the camera's limit as if the
// root's path were `camera_root_length` long (0: its own length). 0 when the folder was read to its
// end, whatever happened to its entries; -1 when it cannot be opened, lies outside the package or
// cannot be read to its end.
int walk_tree(DecryptRun& run, const Boundary& package, const char* root, std::size_t camera_root_length = 0);
