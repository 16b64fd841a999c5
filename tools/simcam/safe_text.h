#pragma once

#include <string>

// What a package wrote, made safe to show: whatever it holds, it can neither move the terminal's
// cursor, erase or overwrite a line, nor pass for a line of the tool's own. Valid UTF-8 text stays as
// it is; control characters (C0, DEL, C1), bytes that are not UTF-8 and the marks that reorder text
// on screen (bidirectional controls, and the line and paragraph separators U+2028 and U+2029) are
// shown as \xHH, byte by byte. The result is always valid UTF-8.

// A name (a file's path or a link's target): the backslash and the double quote escaped as well, so
// that two names never look alike and a name never closes a quote it stands in.
std::string safe_name(const std::string& bytes);

// Output (the installer's and the scripts'): line breaks stay, so it reads as it was written.
std::string safe_output(const std::string& bytes);

// One line of a tool's own (camfw's problem lines, hints and verdicts, whatever names they hold): the
// backslash escaped as well, and line breaks, so that nothing in it can pass for a line of its own.
std::string safe_line(const std::string& bytes);

// Text for a JSON document: as output (line breaks stay, for JSON's own \n), the backslash as \xHH
// too, so that the document is valid whatever bytes it holds and shows as safely as a line.
std::string valid_utf8(const std::string& bytes);
