#pragma once

#include <string>
#include <vector>

// pkgtool's subcommands. Each takes its own arguments (argv[0] is the subcommand's name) and returns
// the process exit status.

// Exit statuses, the same for every subcommand.
inline constexpr int EXIT_CLEAN = 0;    // done; for verify: the package would install cleanly
inline constexpr int EXIT_PROBLEMS = 1;  // the package has problems (each named on its own line)
inline constexpr int EXIT_USAGE = 2;     // bad arguments, an unreadable key file, OUT already there, ...

int seal_main(const std::vector<std::string>& args);
int verify_main(const std::vector<std::string>& args);
int open_main(const std::vector<std::string>& args);
int try_main(const std::vector<std::string>& args);
