/*
 * Resolves paths with realpath and tells whether one lies at, or under, a resolved root.
 */
#include "decrypt/real_path.h"

#include <cstdlib>
#include <memory>

std::string real_path(const char* path) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path, nullptr), free);
  return resolved ? std::string(resolved.get()) : std::string();
}

bool resolves_inside(const char* path, const std::string& real_root) {
  std::string resolved = real_path(path);
  if (resolved.empty() || real_root.empty()) return false;
  if (resolved == real_root) return true;
  // The added slash keeps /a/bc from counting as inside /a/b; a root of / needs none.
  std::string prefix = real_root == "/" ? real_root : real_root + "/";
  return resolved.compare(0, prefix.size(), prefix) == 0;
}
