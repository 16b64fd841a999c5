#pragma once

#include <map>
#include <string>

// What a folder holds, entry by entry as lstat sees it (links not followed): its inode, type, mode,
// size and the times of its last change. Whoever writes a file moves its change time, which no one but
// root can set back, so two states of a folder taken apart show any file written, added, removed or
// renamed in between, whatever was put back.
using FolderState = std::map<std::string, std::string>;

// The state of `dir` and of everything below it; false when an entry cannot be read (after which the
// state holds what could be).
bool folder_state(const std::string& dir, FolderState& state);

// The first entry (relative to the folder, "." for the folder itself) that differs between two states,
// or "" when none does.
std::string first_difference(const FolderState& before, const FolderState& after);
