#pragma once

#include <string>
#include <vector>

// Walks a directory depth first and decrypts every file in it, but for the setup tree's plain files
// at its top. 0 when the directory was read to its end, whatever happened to its entries; -1 when it
// cannot be opened.
int decrypt_dir(const char* path);

// The same walk, leaving alone the given joined paths instead of the setup tree's plain files.
int decrypt_dir_excluding(const char* path, const std::vector<std::string>& excluded_paths);
