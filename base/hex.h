#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Hex text, two digits a byte, and back: digests, keys, trailers and escapes are all written and read
// with these.

// Which digits a text is written in or may hold. Formats that are read strictly (a manifest's digests
// in lower case, its %XX escapes in upper case) say which; a key file takes either.
enum class HexCase { lower, upper, either };

// Appends `length` bytes to `text` as hex digits (`either` writes lower case). In place: no temporary
// holds the digits, so an owner that clears its text clears every copy (a key's).
inline void append_hex(std::string& text, const unsigned char* bytes, std::size_t length,
                       HexCase digits = HexCase::lower) {
  const char* set = digits == HexCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (std::size_t i = 0; i < length; ++i) text += {set[bytes[i] >> 4], set[bytes[i] & 15]};
}

// Bytes as lower-case hex digits.
inline std::string hex_text(const unsigned char* bytes, std::size_t length) {
  std::string text;
  append_hex(text, bytes, length);
  return text;
}

// The value of the hex digit `c` in the case asked for, or -1 when it is none.
inline int hex_digit_value(char c, HexCase digits = HexCase::either) {
  if (c >= '0' && c <= '9') return c - '0';
  if (digits != HexCase::upper && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (digits != HexCase::lower && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `text` is hex digits of that case only, and at least one.
inline bool is_hex(std::string_view text, HexCase digits = HexCase::lower) {
  if (text.empty()) return false;
  for (char c : text) {
    if (hex_digit_value(c, digits) < 0) return false;
  }
  return true;
}

// The same, and exactly `count` digits.
inline bool is_hex(std::string_view text, std::size_t count, HexCase digits = HexCase::lower) {
  return text.size() == count && is_hex(text, digits);
}

// Decodes `text`, exactly 2 * `length` hex digits of that case, into `bytes`. False, with `bytes`
// unspecified, when it is anything else.
[[nodiscard]] inline bool decode_hex(std::string_view text, unsigned char* bytes, std::size_t length,
                                     HexCase digits = HexCase::either) {
  if (!is_hex(text, 2 * length, digits)) return false;
  for (std::size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<unsigned char>(hex_digit_value(text[2 * i]) << 4 | hex_digit_value(text[2 * i + 1]));
  }
  return true;
}
