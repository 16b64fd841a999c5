#pragma once

#include <cstddef>
#include <string>

// "-" for a file that camfw reads (a key file, a manifest, a signing key): standard input, read
// once for the whole run, so that each step that needs it sees the same text. One option of a
// command line at most takes it; main refuses "-" where a file or folder must be named.

inline constexpr const char* STREAM = "-";

bool is_stream(const std::string& path);

// What camfw reads this way is small (a manifest of 100,000 files is some 12 MiB): more is refused
// rather than read until memory fails.
inline constexpr std::size_t MAX_INPUT_SIZE = 64 * 1024 * 1024;

// The text of the file at `path`, or of standard input for "-". Only a regular file is read (a FIFO,
// a device, a link to /dev/zero is refused unopened), and no more than MAX_INPUT_SIZE bytes. False
// with `error` naming the file and the reason. With `file_mode`, the file's permission bits there (0
// for standard input that is a pipe or a terminal, which no one else can read).
bool read_input(const std::string& path, std::string& text, std::string& error, unsigned* file_mode = nullptr);

// Why read_input could not read `path`, for after the file's name in a message: "cannot be read
// (REASON)", or "not a regular file (a FIFO); camfw reads only files".
std::string why_unread(const std::string& path, const std::string& error);

// The file as messages name it: "standard input" for "-".
std::string shown_name(const std::string& path);

// The permission bits of standard input when it is a regular file (a key file redirected into
// camfw); 0 for a pipe or a terminal, which no one else can read.
unsigned stream_file_mode();

// Whether `path` names a folder (a link to one counts): the package every command but seal and keygen
// works on.
bool is_folder(const std::string& path);
