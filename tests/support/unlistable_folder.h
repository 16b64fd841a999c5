#pragma once

#include <string>

namespace test {

// For a child process only (it moves the process into namespaces of its own): a folder whose listing
// fails after it was opened, made for real. The process enters a user namespace (root mapped to
// root) and a mount namespace of its own, and lays an overlay over `tree` (its layers in the folder
// `scratch`) in which the folder `relative` of the tree lists with EACCES: the overlay reads its
// lower layer's folder, owned by a user the namespace cannot map, with the rights of the namespace's
// root, which opens the merged folder but may not read that one. Nothing outside the process sees
// the overlay. False, with the reason added as a test failure, where it cannot be made.
bool make_folder_unlistable(const std::string& tree, const std::string& relative, const std::string& scratch);

}  // namespace test
