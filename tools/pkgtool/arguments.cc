/*
 * Scans a subcommand's command line once, left to right, sorting each argument into help, a valued
 * option, a flag or a positional argument, and returns at the first option it cannot parse. Only
 * after the scan is the positional count checked, and a request for help skips that check.
 */
#include "tools/pkgtool/arguments.h"

Arguments parse_arguments(const std::vector<std::string>& args, const std::set<std::string>& with_value,
                          const std::set<std::string>& flags, size_t positional_count) {
  Arguments parsed;
  bool options_done = false;
  // Starting at 1 skips args[0]; after "--" every argument, even "-h", is positional.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!options_done && (arg == "-h" || arg == "--help")) {
      parsed.help = true;
    } else if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && with_value.count(arg) != 0) {
      // An option that needs a value but ends the line is an error, returned at once.
      if (i + 1 == args.size()) {
        parsed.error = arg + " needs a value";
        return parsed;
      }
      parsed.values[arg] = args[++i];
    } else if (!options_done && flags.count(arg) != 0) {
      parsed.flags.insert(arg);
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      parsed.error = "unknown option " + arg;
      return parsed;
    } else {
      parsed.positional.push_back(arg);
    }
  }
  if (!parsed.help && parsed.positional.size() != positional_count) {
    parsed.error = "expected " + std::to_string(positional_count) + " argument(s), got " +
                   std::to_string(parsed.positional.size());
  }
  return parsed;
}
