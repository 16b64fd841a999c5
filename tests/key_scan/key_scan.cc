/*
 * Cuts the key and the IV into overlapping windows, 8 raw bytes wide and 16 hex characters wide in
 * both cases, then searches the data for each window in turn and returns the kind of the first one
 * found. The order in needles_of decides which kind is reported when the data holds several.
 */
#include "tests/key_scan/key_scan.h"

#include <cctype>
#include <vector>

namespace {

struct Needle {
  std::string bytes;
  const char* kind;
};

void add_windows(std::vector<Needle>& needles, const std::string& text, size_t width, const char* kind) {
  // A text shorter than width adds no windows; 32 bytes give 32 - 8 + 1 = 25 windows.
  for (size_t at = 0; at + width <= text.size(); ++at) needles.push_back({text.substr(at, width), kind});
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

std::vector<Needle> needles_of(const PackageKey& key) {
  std::vector<Needle> needles;
  add_windows(needles, std::string(key.key.begin(), key.key.end()), 8, "key bytes");
  add_windows(needles, std::string(key.iv.begin(), key.iv.end()), 8, "IV bytes");
  add_windows(needles, key.key_hex, 16, "key hex text");
  add_windows(needles, upper(key.key_hex), 16, "key hex text (upper case)");
  add_windows(needles, key.iv_hex, 16, "IV hex text");
  add_windows(needles, upper(key.iv_hex), 16, "IV hex text (upper case)");
  return needles;
}

}  // namespace

std::string find_key_material(const std::string& data, const PackageKey& key) {
  for (const Needle& needle : needles_of(key)) {
    if (data.find(needle.bytes) != std::string::npos) return needle.kind;
  }
  return "";
}
