#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

// A subcommand's command line: options (with or without a value) and positional arguments.
struct Arguments {
  std::map<std::string, std::string> values;  // --key-file K
  std::set<std::string> flags;                 // --sealcheck
  std::vector<std::string> positional;
  bool help = false;
  std::string error;  // set when the line does not parse

  bool has(const std::string& flag) const { return flags.count(flag) != 0; }
  std::string value(const std::string& option) const {
    auto found = values.find(option);
    return found == values.end() ? "" : found->second;
  }
};

// Parses args[1..]: `with_value` options take the next argument, `flags` take none; anything else
// that starts with '-' is an error. "--" ends the options.
Arguments parse_arguments(const std::vector<std::string>& args, const std::set<std::string>& with_value,
                          const std::set<std::string>& flags, size_t positional_count);
