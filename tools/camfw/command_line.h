#pragma once

#include <CLI/CLI.hpp>
#include <string>

// camfw's command line beyond what CLI11 does: a name the tool does not know is said as such, with
// the near command or option, before CLI11 parses (CLI11 would first miss a required option that the
// misspelt one was meant to be), and CLI11's own messages in the tool's form.

// The message for the first command or option on the line that `app` does not know, "" when all are
// known: "camfw verify: no option --key-fil; did you mean --key-file? (see 'camfw verify --help')".
std::string unknown_name(const CLI::App& app, int argc, const char* const* argv);

// The reason in a CLI11 error, in the words and the lower-case start of the tool's other lines.
std::string parse_error_text(const CLI::ParseError& error);
