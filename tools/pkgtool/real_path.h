#pragma once

// Path checks for the package on the workstation, where the tools read a folder they did not make.

#include <string>

// The path with every link, "." and ".." resolved; empty when it cannot be resolved.
std::string real_path(const char* path);

// Whether the resolved path `real` is `real_root` or lies below it.
bool is_inside(const std::string& real, const std::string& real_root);

// Whether `path` resolves to `real_root` or to something below it.
bool resolves_inside(const char* path, const std::string& real_root);
