#include "installer/key_from_tool.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decrypt/key_material.h"
#include "keyfile/key_file.h"

namespace {

// The descriptor's number, or -1 when the variable holds none.
int key_descriptor() {
  const char* text = getenv(KEY_DESCRIPTOR_VARIABLE);
  if (text == nullptr || *text == '\0') return -1;
  char* end = nullptr;
  errno = 0;
  long number = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || number < 0 || number > INT_MAX) return -1;
  return static_cast<int>(number);
}

}  // namespace

int key_material_from_tool(unsigned char** key_out, unsigned char** iv_out) {
  *key_out = nullptr;
  *iv_out = nullptr;
  int descriptor = key_descriptor();
  if (descriptor < 0) return -1;
  PackageKey key;
  std::string error;
  bool read = read_key_file("/proc/self/fd/" + std::to_string(descriptor), key, error);
  close(descriptor);  // read only: its close loses nothing, and it is gone whatever close says
  unsetenv(KEY_DESCRIPTOR_VARIABLE);
  if (!read) return -1;
  // Buffers of the same shape as the ones built from tables, never released.
  auto* key_buffer = static_cast<unsigned char*>(calloc(KEY_MATERIAL_BUFFER_SIZE, 1));
  auto* iv_buffer = static_cast<unsigned char*>(calloc(KEY_MATERIAL_BUFFER_SIZE, 1));
  if (key_buffer == nullptr || iv_buffer == nullptr) {
    free(key_buffer);
    free(iv_buffer);
    return -1;
  }
  memcpy(key_buffer, key.key.data(), KEY_SIZE);
  memcpy(iv_buffer, key.iv.data(), IV_SIZE);
  *key_out = key_buffer;
  *iv_out = iv_buffer;
  return 0;
}
