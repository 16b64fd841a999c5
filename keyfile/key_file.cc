#include "keyfile/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "base/formatted.h"
#include "base/hex.h"
#include "base/io.h"
#include "decrypt/fd.h"

namespace {

std::string strip(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The value after "name =" (blanks allowed around the '=', the name in either case), or false when
// the line is not one.
bool named_value(const std::string& line, const std::string& name, std::string& value) {
  if (line.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  size_t equals = line.find_first_not_of(" \t", name.size());
  if (equals == std::string::npos || line[equals] != '=') return false;
  value = strip(line.substr(equals + 1));
  return true;
}

template <size_t N>
bool decode(const std::string& label, const std::string& hex, int most_repeats, std::array<unsigned char, N>& out,
            std::string& lower, std::string& fault) {
  if (hex.empty()) return fault = "the " + label + " is missing", false;
  if (!is_hex(hex, HexCase::either)) return fault = "the " + label + " is not hexadecimal", false;
  if (hex.size() != 2 * N) {
    return fault = "the " + label + " has " + std::to_string(hex.size()) + " hex digits, not " + std::to_string(2 * N),
           false;
  }
  (void)decode_hex(hex, out.data(), N);  // hexadecimal, and of its length: checked above
  lower.clear();
  append_hex(lower, out.data(), N);
  for (char digit : std::string("0123456789abcdef")) {
    auto repeats = std::count(lower.begin(), lower.end(), digit);
    if (repeats > most_repeats) {
      return fault = "one hex digit stands " + std::to_string(repeats) + " times in the " + label + "; at most " +
                     std::to_string(most_repeats) + " are possible",
             false;
    }
  }
  return true;
}

const std::string BYTE_ORDER_MARK = "\xef\xbb\xbf";

// What keeps a line that is neither blank nor a comment from being read at all, or nullptr. Values
// are parted by blanks and tabs only: a form feed or another control character could be read as a
// break by one tool and as part of a value by another. A byte-order mark belongs at the file's start
// alone; anywhere else it shows files run together.
const char* line_fault(const std::string& line) {
  if (line.find(BYTE_ORDER_MARK) != std::string::npos) return "a byte-order mark stands after the start of the file";
  bool control = std::any_of(line.begin(), line.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
  return control ? "a line holds a control character other than a tab" : nullptr;
}

std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> fields;
  for (size_t at = line.find_first_not_of(" \t"); at != std::string::npos; at = line.find_first_not_of(" \t", at)) {
    size_t end = line.find_first_of(" \t", at);
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

// The key and IV as a file's lines give them, before they are decoded.
struct Reading {
  std::string key, iv;
  bool key_seen = false, iv_seen = false;
  int plain_lines = 0;

  // Takes one line, stripped; false with `fault` set where the file is refused.
  bool take(const std::string& line, std::string& fault) {
    std::string value;
    if (line.empty() || line[0] == '#') return true;
    if (const char* wrong = line_fault(line)) return fault = wrong, false;
    if (named_value(line, "salt", value)) return true;
    if (named_value(line, "key", value)) {
      if (key_seen) return fault = "more than one key line", false;
      key_seen = true, key = value;
    } else if (named_value(line, "iv", value)) {
      if (iv_seen) return fault = "more than one iv line", false;
      iv_seen = true, iv = value;
    } else {
      ++plain_lines;
      std::vector<std::string> fields = fields_of(line);
      if (fields.size() > 2) {
        return fault = "a line has " + std::to_string(fields.size()) + " fields, not 2 (key and IV)", false;
      }
      key = fields.empty() ? "" : fields[0];
      iv = fields.size() == 2 ? fields[1] : "";
    }
    return true;
  }

  // Whether the lines taken make one key and IV, in one of the two forms.
  bool whole(std::string& fault) const {
    if ((key_seen || iv_seen) && plain_lines > 0) return fault = "mixes key=/iv = lines with other text", false;
    if (plain_lines > 1) {
      return fault = "has " + std::to_string(plain_lines) + " lines, not one line of key and IV", false;
    }
    if (!key_seen && !iv_seen && plain_lines == 0) return fault = "is empty", false;
    return true;
  }
};

bool parse(const std::string& text, PackageKey& out, std::string& fault) {
  Reading reading;
  std::istringstream lines(
      text.compare(0, BYTE_ORDER_MARK.size(), BYTE_ORDER_MARK) == 0 ? text.substr(BYTE_ORDER_MARK.size()) : text);
  for (std::string line; std::getline(lines, line);) {
    if (!reading.take(strip(line), fault)) return false;
  }
  return reading.whole(fault) && decode("key", reading.key, 63, out.key, out.key_hex, fault) &&
         decode("IV", reading.iv, 31, out.iv, out.iv_hex, fault);
}

}  // namespace

bool read_key_text(const std::string& text, const std::string& shown, PackageKey& out, std::string& error) {
  std::string fault;
  if (parse(text, out, fault)) return true;
  error = "Installer key file " + shown + ": " + fault;
  return false;
}

bool read_key_file(const std::string& path, PackageKey& out, std::string& error) {
  std::string text, fault;
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd || !read_to_end(fd.get(), text, SIZE_MAX)) {
    fault = std::string("cannot be read (") + strerror(errno) + ")";
  } else if (parse(text, out, fault)) {
    struct stat status;
    out.file_mode = fstat(fd.get(), &status) == 0 ? status.st_mode & 07777 : 0;
    return true;
  }
  error = "Installer key file " + path + ": " + fault;
  return false;
}

std::string key_file_exposure(const std::string& path, const PackageKey& key) {
  if ((key.file_mode & (S_IRGRP | S_IROTH)) == 0) return "";
  return "warning: group or others can read the key file " + path + " (mode " + formatted("%04o", key.file_mode) +
         "); keep it to its owner: chmod 600 " + path;
}
