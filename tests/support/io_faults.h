#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace test {

// Writes and reads that behave as a file system or a second process may make them, where a test
// asks: no file system a test can make writes short on demand, and no second process can be made to
// change a file at one exact moment without a race. The binary that links this writes and reads at an
// offset through it (ld --wrap=write, --wrap=pread64); every call on another file passes straight
// through.

// Every write to the file at `path` from now on writes at most `most` bytes (0: none, as a full
// device does), after `interruptions` writes that a signal interrupts before they write anything
// (EINTR). Until writes_as_usual().
void short_writes_to(const std::string& path, std::size_t most, int interruptions = 0);
void writes_as_usual();

// `change` runs just before the `nth` read from the start (offset 0) of the file at `path`, once: as
// another process could change the file between two reads of it.
void before_read_from_start(const std::string& path, int nth, std::function<void()> change);
// Whether that change has run since.
bool change_before_read_happened();

}  // namespace test
