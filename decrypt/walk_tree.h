#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "decrypt/boundary.h"
#include "decrypt/decrypt_run.h"
#include "decrypt/fd.h"

// The one listing of a folder that everything here makes (the installer's walk, the signature's
// listing of a package): the names in the folder open at `dir`, in the order the folder gives them,
// but . and .., and the errno of a listing that failed before the folder's end (0 when it was read to
// its end). A listing that fails keeps the names read before the failure. The folder is closed before
// the names are returned, so a deep tree holds no descriptor per level.
struct FolderListing {
  std::vector<std::string> names;
  int error = 0;
};
FolderListing list_folder_names(Fd dir);

// Walks the folder `root` depth first and decrypts (or checks) every file in it with the run, but its
// plain files. The folder itself must lie within `package`; below it, nothing is decrypted or walked
// that does not lie within the folder itself. Joined paths are held to the camera's limit as if the
// root's path were `camera_root_length` long (0: its own length). 0 when the folder was read to its
// end, whatever happened to its entries; -1 when it cannot be opened, lies outside the package or
// cannot be read to its end.
int walk_tree(DecryptRun& run, const Boundary& package, const char* root, std::size_t camera_root_length = 0);
