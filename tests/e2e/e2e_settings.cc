#include "tests/e2e/e2e_settings.h"

#include <cstdlib>
#include <sstream>

#include "tests/support/test_support.h"

namespace e2e {

std::string setting(const std::string& name) {
  if (const char* value = getenv(name.c_str())) return value;
  const char* settings = getenv("E2E_SETTINGS");
  if (settings == nullptr) return "";
  std::istringstream lines(test::read_file(settings));
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, name.size() + 1, name + "=") == 0) return line.substr(name.size() + 1);
  }
  return "";
}

std::string key_file() {
  if (!setting("KEY_FILE").empty()) return setting("KEY_FILE");
  if (setting("KEY_STAMP").empty() || !test::exists(setting("KEY_STAMP"))) return "";
  std::string stamped = test::read_file(setting("KEY_STAMP"));
  return stamped.substr(0, stamped.find('\n'));
}

const PackageKey& package_key() { return test::key_from_file(key_file()); }

}  // namespace e2e
