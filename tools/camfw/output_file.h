#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "base/io.h"  // write_all
#include "decrypt/fd.h"

// The files camfw writes (the manifests, a sealed package, an opened copy, a key file): every byte
// written or a failure said, and the close checked, so that no file is left short without a word.

// Closes the descriptor `fd` owns and says whether that went well: a file system may report a
// failed write only then. False with errno set.
bool close_checked(Fd& fd);

// Makes the new file `path` (never over anything already there, nor through a link) holding
// `content`, with exactly `mode`, and on disk before it returns. False with errno set, and nothing
// left at `path`.
bool write_new_file(const std::string& path, const std::string& content, mode_t mode);
