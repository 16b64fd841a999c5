#include "tools/pkgtool/package.h"

#include <cstdio>
#include <cstring>

#include "decrypt/key_material.h"
#include "decrypt/package.h"

bool load_package_key(const std::string& key_file, PackageKey& key) {
  std::string error;
  if (!read_key_file(key_file, key, error)) {
    fprintf(stderr, "pkgtool: %s\n", error.c_str());
    return false;
  }
  aes_key = key.key.data();
  aes_iv = key.iv.data();
  return true;
}

bool is_plain_file_name(const std::string& name) {
  for (const char* plain : EXCLUDED_NAMES) {
    if (name == plain) return true;
  }
  return false;
}

void complain(const char* command, const std::string& message) {
  fprintf(stderr, "pkgtool %s: %s\n", command, message.c_str());
}
