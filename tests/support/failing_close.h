#pragma once

#include <string>

namespace test {

// The next close of a descriptor open for writing to the file at `path` fails with `error` (after
// the descriptor is closed, as Linux closes it whatever close returns). No file system a test can
// make without FUSE or NFS fails a close, so the binary that links this closes through it: close is
// wrapped at link time (ld --wrap=close), and every other close passes straight through.
void fail_next_close_of_written(const std::string& path, int error);

// Whether that close has happened since.
bool failed_close_happened();

}  // namespace test
