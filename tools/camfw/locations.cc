#include "tools/camfw/locations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "base/io.h"
#include "decrypt/fd.h"
#include "tools/camfw/input.h"

namespace fs = std::filesystem;

namespace {

std::string own_folder() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? "." : self.parent_path().string();
}

// By a path without ".." steps, as messages name it: /usr/libexec/camfw/simcam, never
// /usr/bin/../libexec/camfw/simcam.
std::string helper(const std::string& name) {
  std::string path = in_build_folder() ? own_folder() + "/libexec/camfw/" + name
                                       : own_folder() + "/" + CAMFW_LIBEXEC_FROM_BIN + "/" + name;
  return fs::path(path).lexically_normal().string();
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

namespace {

// The ARM ELF header's word of flags says whether the program passes floats in registers.
constexpr std::uint32_t EF_ARM_ABI_FLOAT_SOFT = 0x200;
constexpr std::uint32_t EF_ARM_ABI_FLOAT_HARD = 0x400;
constexpr std::streamoff ELF_FLAGS_AT = 36;  // in a 32-bit ELF header
constexpr unsigned char ELF_MAGIC[] = {0x7f, 'E', 'L', 'F', 1 /* 32-bit */};

// The float ABI flags of the 32-bit ELF program at `path`; 0 when it is none.
std::uint32_t float_abi(const std::string& path) {
  // A regular file only: a FIFO named so must not hang camfw.
  unsigned char header[ELF_FLAGS_AT + 4] = {};
  Fd in(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status;
  if (!in || fstat(in.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      read_full(in.get(), header, sizeof header) != static_cast<ssize_t>(sizeof header)) {
    return 0;
  }
  if (!std::equal(std::begin(ELF_MAGIC), std::end(ELF_MAGIC), header)) return 0;
  std::uint32_t flags = 0;
  for (int i = 3; i >= 0; --i) flags = flags << 8 | header[ELF_FLAGS_AT + i];  // little-endian
  return flags & (EF_ARM_ABI_FLOAT_SOFT | EF_ARM_ABI_FLOAT_HARD);
}

}  // namespace

std::string camera_build_preset(const std::string& build) {
  std::uint32_t abi = float_abi(build + "/installer");
  if (abi == EF_ARM_ABI_FLOAT_SOFT) return "device-armel";
  if (abi == EF_ARM_ABI_FLOAT_HARD) return "device";
  std::string text, error;
  if (!read_input(build + "/CMakeCache.txt", text, error)) text.clear();
  std::istringstream cache(text);
  for (std::string line; std::getline(cache, line);) {
    if (line.rfind("CMAKE_TOOLCHAIN_FILE:", 0) == 0 && line.find("arm-linux-gnueabi.cmake") != std::string::npos) {
      return "device-armel";
    }
  }
  return "device";
}
