/*
 * Turns unknown command or option names on camfw's command line into one-line refusals with a
 * near-miss suggestion, and rewords CLI11's parse errors. unknown_name scans argv itself. The
 * first argument is taken as a top-level option or a command, and each later option is looked up
 * on that command, stepping over the values options take. Suggestions come from an edit distance
 * that counts a swap of neighbours as one edit, over lower-cased names. The tolerance grows with
 * the length of what was typed.
 */
#include "tools/camfw/command_line.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

// Edits (insert, delete, change, swap two neighbours) from one name to the other.
size_t distance(const std::string& a, const std::string& b) {
  // d[i][j] holds the edits between the first i characters of a and the first j of b. Row and
  // column zero count pure deletions or insertions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // A swap of two neighbours costs one edit instead of two: "ab" to "ba" is 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// The candidate nearest to `given`, if near enough to be what was meant; "" otherwise.
std::string nearest(const std::string& given, const std::vector<std::string>& candidates) {
  std::string best;
  // A candidate is accepted at a distance of at most max(2, length/4). "--vrsion" has 8
  // characters, so the limit is 2, and "--version" is 1 away. The strict < keeps the earlier
  // candidate on a tie.
  size_t best_distance = std::max<size_t>(2, given.size() / 4) + 1;
  for (const std::string& candidate : candidates) {
    // Both sides are lower-cased, so a difference only in letter case costs nothing.
    size_t d = distance(lower(given), lower(candidate));
    if (d < best_distance) best = candidate, best_distance = d;
  }
  return best;
}

// A short option's near names: the same letter in the other case, or a long option starting with it
// ("-V": --version).
std::string nearest_to_short(char letter, const std::vector<std::string>& candidates) {
  char other = static_cast<char>(isupper(static_cast<unsigned char>(letter)) ? tolower(letter) : toupper(letter));
  for (const std::string& candidate : candidates) {
    if (candidate == std::string("-") + other) return candidate;
  }
  for (const std::string& candidate : candidates) {
    // candidate[1] == '-' limits the match to long options, whose first letter after "--" must
    // match in either case.
    if (candidate.size() > 2 && candidate[1] == '-' && tolower(candidate[2]) == tolower(letter)) return candidate;
  }
  return "";
}

// Collects each option's names with their dashes, in the form a user types them.
std::vector<std::string> option_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_snames()) names.push_back("-" + name);
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  return names;
}

std::string refusal(const std::string& command, const std::string& what) {
  return command + ": " + what + " (see '" + command + " --help')";
}

std::string no_option(const CLI::App& app, const std::string& command, const std::string& given) {
  std::vector<std::string> names = option_names(app);
  // A two-character name such as "-x" goes by the short-option rules; anything longer goes by edit
  // distance.
  std::string near = given.size() == 2 ? nearest_to_short(given[1], names) : nearest(given, names);
  return refusal(command, "no option " + given + (near.empty() ? "" : "; did you mean " + near + "?"));
}

// Whether `arg` is one or more short flags run together ("-dq"), each of them known.
bool known_short_flags(const CLI::App& app, const std::string& arg) {
  // Needs at least two letters after a single dash. A letter that is unknown, or one whose option
  // expects a value, makes the whole argument fail the test.
  if (arg.size() < 3 || arg[1] == '-') return false;
  for (size_t i = 1; i < arg.size(); ++i) {
    const CLI::Option* option = app.get_option_no_throw(std::string("-") + arg[i]);
    if (option == nullptr || option->get_items_expected_min() > 0) return false;
  }
  return true;
}

}  // namespace

std::string unknown_name(const CLI::App& app, int argc, const char* const* argv) {
  // With no arguments there is nothing to check.
  if (argc < 2) return "";
  std::string first = argv[1];
  if (first.size() > 1 && first[0] == '-') {
    // "--name=value" is cut at the '=' before lookup. An option before the command ends the scan
    // here: later arguments are not checked.
    std::string name = first.substr(0, first.find('='));
    return app.get_option_no_throw(name) != nullptr ? "" : no_option(app, "camfw", name);
  }
  const CLI::App* command = nullptr;
  std::vector<std::string> commands;
  for (const CLI::App* sub : app.get_subcommands({})) {
    commands.push_back(sub->get_name());
    if (sub->get_name() == first) command = sub;
  }
  // An unknown command is refused, with the nearest command name offered if one is close enough.
  if (command == nullptr) {
    std::string near = nearest(first, commands);
    return refusal("camfw", "no command '" + first + "'" + (near.empty() ? "" : "; did you mean '" + near + "'?"));
  }
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // After "--", every argument is positional.
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') continue;  // an argument, or "-" for a stream
    std::string name = arg.substr(0, arg.find('='));
    const CLI::Option* option = command->get_option_no_throw(name);
    // Short flags run together pass when every letter names a known flag.
    if (option == nullptr && known_short_flags(*command, arg)) continue;
    if (option == nullptr) return no_option(*command, "camfw " + first, name);
    // The option's value is the next argument, whatever it looks like ("--key-file -").
    if (option->get_items_expected_min() > 0 && name == arg) ++i;
  }
  // Empty: every name met was known.
  return "";
}

std::string parse_error_text(const CLI::ParseError& error) {
  std::string text = error.what();
  const std::string unexpected = "not expected: ";
  // A space in the extras tells one unexpected argument from several, for the singular or plural
  // wording.
  if (auto at = text.find(unexpected); at != std::string::npos && dynamic_cast<const CLI::ExtrasError*>(&error)) {
    std::string extras = text.substr(at + unexpected.size());
    return (extras.find(' ') == std::string::npos ? "unexpected argument " : "unexpected arguments ") + extras;
  }
  if (text == "A subcommand is required") return "a command is required";
  // For an ArgumentMismatch naming a requirement, the text before the first colon is kept as the
  // name that lacked a value.
  if (auto missing = text.find(" required "); dynamic_cast<const CLI::ArgumentMismatch*>(&error) &&
                                              missing != std::string::npos && text.find(':') != std::string::npos) {
    return text.substr(0, text.find(':')) + " needs a value";
  }
  // Only a capital followed by a lower-case letter is lowered, so a message that opens with an
  // all-capital word keeps it.
  if (text.size() > 1 && isupper(static_cast<unsigned char>(text[0])) && islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}
