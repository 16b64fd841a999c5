#include "tools/simcam/safe_text.h"

#include <cstdint>

#include "base/hex.h"

namespace {

// The length of the valid UTF-8 sequence at `at` and its code point; 0 when the bytes there are not one
// (overlong forms, surrogates and code points past U+10FFFF are not).
std::size_t utf8_sequence(const std::string& bytes, std::size_t at, std::uint32_t& code_point) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char first = byte(at);
  std::size_t length = first < 0x80             ? 1
                       : (first & 0xe0) == 0xc0 ? 2
                       : (first & 0xf0) == 0xe0 ? 3
                       : (first & 0xf8) == 0xf0 ? 4
                                                : 0;
  if (length == 0 || at + length > bytes.size()) return 0;
  code_point = length == 1 ? first : first & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(at + i) & 0x3f);
  }
  static constexpr std::uint32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code_point < SMALLEST[length] || code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff)) {
    return 0;
  }
  return length;
}

bool controls_the_display(std::uint32_t c) {
  return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

enum class Kind { name, output, line, json };

// Whether the character `c` (valid UTF-8) stands as it is in text of that kind.
bool kept_in(Kind kind, std::uint32_t c) {
  switch (kind) {
    case Kind::name:
      return !controls_the_display(c) && c != '\\' && c != '"';
    case Kind::output:
      return !controls_the_display(c) || c == '\n';
    case Kind::line:
      return !controls_the_display(c) && c != '\\';
    case Kind::json:
      // As output, but the backslash too: a line break is JSON's own to escape (\n).
      return c == '\n' || (!controls_the_display(c) && c != '\\');
  }
  return c != '\\';
}

std::string shown(const std::string& bytes, Kind kind) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    std::uint32_t c = 0;
    std::size_t length = utf8_sequence(bytes, at, c);
    bool kept = length > 0 && kept_in(kind, c);
    if (length == 0) length = 1;
    for (std::size_t i = at; i < at + length; ++i) {
      auto byte = static_cast<unsigned char>(bytes[i]);
      if (kept) {
        text += static_cast<char>(byte);
      } else {
        text += "\\x";
        append_hex(text, &byte, 1);
      }
    }
    at += length;
  }
  return text;
}

}  // namespace

std::string safe_name(const std::string& bytes) { return shown(bytes, Kind::name); }

std::string safe_output(const std::string& bytes) { return shown(bytes, Kind::output); }

std::string safe_line(const std::string& bytes) { return shown(bytes, Kind::line); }

std::string valid_utf8(const std::string& bytes) { return shown(bytes, Kind::json); }
