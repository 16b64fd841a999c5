/*
 * Resolves paths with realpath and tests containment by prefix on the resolved strings, so a link
 * is judged where it finally leads.
 */
#include "tools/pkgtool/real_path.h"

#include <cstdlib>
#include <memory>

std::string real_path(const char* path) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path, nullptr), free);
  return resolved ? std::string(resolved.get()) : std::string();
}

bool is_inside(const std::string& real, const std::string& real_root) {
  if (real.empty() || real_root.empty()) return false;
  if (real == real_root) return true;
  // The added slash keeps /a/bc from counting as inside /a/b; a root of "/" is already its own
  // prefix.
  std::string prefix = real_root == "/" ? real_root : real_root + "/";
  return real.compare(0, prefix.size(), prefix) == 0;
}

bool resolves_inside(const char* path, const std::string& real_root) { return is_inside(real_path(path), real_root); }
