#include "keyfile/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

template <size_t N>
bool decode(const std::string& label, const std::string& hex, int most_repeats, std::array<unsigned char, N>& out,
            std::string& lower, std::string& fault) {
  if (hex.empty()) return fault = "the " + label + " is missing", false;
  if (!std::all_of(hex.begin(), hex.end(), [](char c) { return hex_value(c) >= 0; })) {
    return fault = "the " + label + " is not hexadecimal", false;
  }
  if (hex.size() != 2 * N) {
    return fault = "the " + label + " has " + std::to_string(hex.size()) + " hex digits, not " + std::to_string(2 * N),
           false;
  }
  lower.clear();
  for (char c : hex) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (char digit : std::string("0123456789abcdef")) {
    auto repeats = std::count(lower.begin(), lower.end(), digit);
    if (repeats > most_repeats) {
      return fault = "one hex digit stands " + std::to_string(repeats) + " times in the " + label + "; at most " +
                     std::to_string(most_repeats) + " are possible",
             false;
    }
  }
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<unsigned char>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
  return true;
}

bool parse(const std::string& text, PackageKey& out, std::string& fault) {
  std::string key, iv;
  bool key_seen = false, iv_seen = false;
  int plain_lines = 0;
  static const std::string BYTE_ORDER_MARK = "\xef\xbb\xbf";
  std::istringstream lines(text.compare(0, 3, BYTE_ORDER_MARK) == 0 ? text.substr(3) : text);
  for (std::string line; std::getline(lines, line);) {
    line = strip(line);
    std::string value;
    if (line.empty() || line[0] == '#' || named_value(line, "salt", value)) continue;
    if (named_value(line, "key", value)) {
      if (key_seen) return fault = "more than one key line", false;
      key_seen = true;
      key = value;
    } else if (named_value(line, "iv", value)) {
      if (iv_seen) return fault = "more than one iv line", false;
      iv_seen = true;
      iv = value;
    } else {
      ++plain_lines;
      std::istringstream fields(line);
      std::vector<std::string> parts;
      for (std::string part; fields >> part;) parts.push_back(part);
      if (parts.size() > 2) {
        return fault = "a line has " + std::to_string(parts.size()) + " fields, not 2 (key and IV)", false;
      }
      key = parts[0];
      iv = parts.size() == 2 ? parts[1] : "";
    }
  }
  if ((key_seen || iv_seen) && plain_lines > 0) return fault = "mixes key=/iv = lines with other text", false;
  if (plain_lines > 1) {
    return fault = "has " + std::to_string(plain_lines) + " lines, not one line of key and IV", false;
  }
  if (!key_seen && !iv_seen && plain_lines == 0) return fault = "is empty", false;
  return decode("key", key, 63, out.key, out.key_hex, fault) && decode("IV", iv, 31, out.iv, out.iv_hex, fault);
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
  char buffer[4096];
  ssize_t got = 0;
  while (fd && (got = read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  if (!fd || got < 0) {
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
  char mode[16];
  snprintf(mode, sizeof mode, "%04o", key.file_mode);
  return "warning: group or others can read the key file " + path + " (mode " + mode +
         "); keep it to its owner: chmod 600 " + path;
}
