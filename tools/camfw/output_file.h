#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "base/io.h"  // write_all
#include "decrypt/fd.h"

// The files camfw writes (the manifests, a sealed package, an opened copy, a key file): every byte
// written or a failure said, and the close checked, so that no file is left short without a word.

// Closes the descriptor `fd` owns and says whether that went well: a file system may report a
// failed write only then. False with errno set.
bool close_checked(Fd& fd);

// Removes, after a failure, the files a command made: "" when each is gone, else what is left
// behind, for the command's message ("PATH is left behind (it cannot be removed: REASON)").
std::string remove_made(const std::vector<std::string>& paths);

// Makes the new file `path` (never over anything already there, nor through a link) holding
// `content`, with exactly `mode`, and on disk before it returns. False with errno set (the write's, not
// the clean-up's), and nothing left at `path` that it made, as far as that can be removed.
bool write_new_file(const std::string& path, const std::string& content, mode_t mode);
