#pragma once

#include <string>

// "-" for a file that camfw reads (a key file, a manifest, a signing key): standard input, read
// once for the whole run, so that each step that needs it sees the same text. One option of a
// command line at most takes it; main refuses "-" where a file or folder must be named.

inline constexpr const char* STREAM = "-";

bool is_stream(const std::string& path);

// The text of the file at `path`, or of standard input for "-". False with `error` naming the file
// and the system's reason.
bool read_input(const std::string& path, std::string& text, std::string& error);

// The file as messages name it: "standard input" for "-".
std::string shown_name(const std::string& path);

// The permission bits of standard input when it is a regular file (a key file redirected into
// camfw); 0 for a pipe or a terminal, which no one else can read.
unsigned stream_file_mode();
