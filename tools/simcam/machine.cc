#include "tools/simcam/machine.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/io.h"
#include "decrypt/fd.h"

namespace {

bool executable_file(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

template <class Header, class ProgramHeader>
bool has_interpreter(int fd) {
  Header header;
  if (read_full(fd, &header, sizeof header, 0) != sizeof header) return true;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    ProgramHeader program;
    off_t at = static_cast<off_t>(header.e_phoff + i * static_cast<std::uint64_t>(header.e_phentsize));
    if (read_full(fd, &program, sizeof program, at) != sizeof program) return true;
    if (program.p_type == PT_INTERP) return true;
  }
  return false;
}

// Whether this process's root is a folder of its mount namespace rather than a mount's root, as in a
// chroot made from a plain folder: then no mount lies at "/" (mountinfo's fifth field).
bool in_chroot() {
  FILE* mounts = fopen("/proc/self/mountinfo", "re");
  if (mounts == nullptr) return false;
  bool root_mounted = false;
  char line[4096];
  while (!root_mounted && fgets(line, sizeof line, mounts) != nullptr) {
    char point[4096];
    root_mounted = sscanf(line, "%*s %*s %*s %*s %4095s", point) == 1 && strcmp(point, "/") == 0;
  }
  fclose(mounts);
  return !root_mounted;
}

}  // namespace

std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return executable_file(name) ? name : "";
  const char* path = getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (executable_file(candidate)) return candidate;
  }
  return "";
}

bool is_static_elf(const std::string& path) {
  Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  unsigned char ident[EI_NIDENT];
  if (!file || read_full(file.get(), ident, sizeof ident, 0) != sizeof ident || memcmp(ident, ELFMAG, SELFMAG) != 0) {
    return false;
  }
  return ident[EI_CLASS] == ELFCLASS64 ? !has_interpreter<Elf64_Ehdr, Elf64_Phdr>(file.get())
                                       : !has_interpreter<Elf32_Ehdr, Elf32_Phdr>(file.get());
}

bool kernel_at_least(int major, int minor) {
  struct utsname name;
  int running_major = 0, running_minor = 0;
  if (uname(&name) != 0 || sscanf(name.release, "%d.%d", &running_major, &running_minor) != 2) return false;
  return running_major > major || (running_major == major && running_minor >= minor);
}

std::string arm_busybox() {
  const char* chosen = getenv(ARM_BUSYBOX_VARIABLE);
  std::string path = chosen != nullptr && *chosen != '\0' ? chosen : ARM_BUSYBOX_DEFAULT;
  return executable_file(path) ? path : "";
}

std::string sandbox_advice(const std::string& reason) {
  if (in_chroot()) {
    return "simcam runs in a chroot, where no user namespace can be made: run it outside the chroot";
  }
  if (reason.find("No space left on device") != std::string::npos || reason.find("ENOSPC") != std::string::npos) {
    return "the kernel's limit on user namespaces is reached, or 0: raise user.max_user_namespaces "
           "(sysctl -w user.max_user_namespaces=15000)";
  }
  if (reason.find("ermission") != std::string::npos || reason.find("not permitted") != std::string::npos) {
    return "this machine does not let users make user namespaces: allow them (Debian's older kernels: sysctl -w "
           "kernel.unprivileged_userns_clone=1; where AppArmor restricts them, as on Ubuntu 24.04: sysctl -w "
           "kernel.apparmor_restrict_unprivileged_userns=0), or run simcam on a machine or in a container that "
           "allows them";
  }
  return "simcam needs a Linux kernel with user, PID, mount and network namespaces, and bubblewrap";
}
