#include "tools/camfw/locations.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

std::string own_folder() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? "." : self.parent_path().string();
}


std::string helper(const std::string& name) {
  return in_build_folder() ? own_folder() + "/libexec/camfw/" + name
                           : own_folder() + "/" + CAMFW_LIBEXEC_FROM_BIN + "/" + name;
}

}  // namespace

bool in_build_folder() { return access((own_folder() + "/CMakeCache.txt").c_str(), F_OK) == 0; }

std::string simcam_program() { return helper("simcam"); }

std::string workstation_installer() {
  return in_build_folder() ? own_folder() + "/try-installer" : helper("try-installer");
}

std::string camera_build_folder(const std::string& option) {
  if (!option.empty()) return option;
  const char* variable = getenv(CAMERA_BUILD_VARIABLE);
  if (variable != nullptr && *variable != '\0') return variable;
  if (in_build_folder()) return fs::path(own_folder()).parent_path().string() + "/device";
  return "";
}
