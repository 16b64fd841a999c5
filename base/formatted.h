#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

// printf's formatting into a string of whatever length the values make: no line is ever cut short,
// however long the paths in it. The compiler checks the values against the pattern, as for printf.
inline std::string formatted(const char* pattern, ...) __attribute__((__format__(__printf__, 1, 2)));

inline std::string formatted(const char* pattern, ...) {
  va_list values, again;
  va_start(values, pattern);
  va_copy(again, values);
  int length = vsnprintf(nullptr, 0, pattern, values);
  va_end(values);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<std::size_t>(length));
    vsnprintf(&text[0], text.size() + 1, pattern, again);
  }
  va_end(again);
  return text;  // empty where the pattern cannot be formatted: no text rather than a wrong one
}
