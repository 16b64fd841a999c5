#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "decrypt/fd.h"

// A folder that decryption must not leave, told by what was opened rather than by a path looked up
// beforehand: a link in a package is resolved once, by the kernel, and what it led to is checked
// through the descriptor that will be written through.
struct Boundary {
  std::string real_path;  // empty: it could not be established, and nothing lies within it
  dev_t device = 0;
};

// The boundary of the folder that `handle` refers to.
Boundary boundary_of(int handle);
// The boundary of the folder at `path`, links followed.
Boundary boundary_of(const char* path);

// Where what `handle` refers to lies, as the kernel resolved it; empty when that cannot be told (no
// /proc, a path longer than the kernel reports, a name the file no longer has).
std::string descriptor_path(int handle);
// The same for a handle whose status the caller has just taken (one fstat fewer per entry of a walk).
std::string descriptor_path(int handle, const struct stat& status);

// Whether a file, at `real_path` as descriptor_path found it and with `status`, is the boundary's folder
// or lies below it, on the same file system. False whenever that cannot be established.
bool lies_within(const Boundary& boundary, const std::string& real_path, const struct stat& status);

// Whether what `path` leads to now (links followed) lies within the boundary, by the same rule.
bool path_lies_within(const Boundary& boundary, const char* path);

// Opens a path for looking only (O_PATH), links followed: nothing of the file itself is opened, so a
// device node or a FIFO has no say.
Fd open_handle(const char* path);

// Opens the file that `handle` refers to, with `flags`, through the handle itself: the same file,
// whatever its paths lead to now.
Fd reopen(int handle, int flags);
