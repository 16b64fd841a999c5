#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "decrypt/decrypt_file.h"

// Walks a directory depth first and decrypts every file in it, but for the setup tree's plain files
// at its top. 0 when the directory was read to its end, whatever happened to its entries; -1 when it
// cannot be opened.
int decrypt_dir(const char* path);

// A walk of a setup tree, and what it found. decrypt_dir is the walk with the defaults and the
// camera's plain files; tools walk a package that lies elsewhere.
struct TreeWalk {
  std::vector<std::string> excluded_paths;  // joined paths left alone
  Action action = Action::decrypt;
  // The length of the camera's path for the root: joined paths are held to the camera's limit as
  // if they started there. 0: the root's own length.
  std::size_t camera_root_length = 0;
  int problems = 0;  // entries reported on the way, the root included
};
int walk_tree(const char* path, TreeWalk& walk);
