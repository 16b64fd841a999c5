/*
 * Probes the workstation for what the sandbox needs. Programs are looked up on PATH as a shell
 * would, and ELF files are judged static by reading their header and scanning every program header
 * for PT_INTERP. It builds bubblewrap argument lists for namespaces and a read-only /usr, and
 * parses the kernel release. It locates the ARM busybox and the VM kernel folder from an
 * environment variable or a default path. When the sandbox cannot be made, it turns bubblewrap's
 * reason into advice.
 */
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
#include <vector>

#include "base/io.h"
#include "decrypt/fd.h"
#include "tools/simcam/vm.h"

namespace {

// A folder with the execute bit does not count: the path must name a regular file that this
// process may execute.
bool executable_file(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Any short read counts as having an interpreter, so a truncated file is never taken for a static
// one. Program header i is read at e_phoff + i * e_phentsize: with e_phoff 64 and e_phentsize 56,
// header 2 is at 176.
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
  // When mountinfo cannot be opened, this is not taken for a chroot.
  FILE* mounts = fopen("/proc/self/mountinfo", "re");
  if (mounts == nullptr) return false;
  bool root_mounted = false;
  char line[4096];
  while (!root_mounted && fgets(line, sizeof line, mounts) != nullptr) {
    char point[4096];
    // The fifth field is the mount point; a single line whose mount point is "/" means the root is
    // a mount.
    root_mounted = sscanf(line, "%*s %*s %*s %*s %4095s", point) == 1 && strcmp(point, "/") == 0;
  }
  fclose(mounts);
  return !root_mounted;
}

}  // namespace

std::string find_program(const std::string& name) {
  // A name holding a slash is checked as given, with no PATH search.
  if (name.find('/') != std::string::npos) return executable_file(name) ? name : "";
  const char* path = getenv("PATH");
  // An unset PATH falls back to this fixed list.
  std::istringstream folders(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    // An empty PATH element means the current folder, as in a shell: "a::b" tries "./name" second.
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
  // Only ELFCLASS64 selects the 64-bit layouts; every other class byte is read with the 32-bit
  // ones.
  return ident[EI_CLASS] == ELFCLASS64 ? !has_interpreter<Elf64_Ehdr, Elf64_Phdr>(file.get())
                                       : !has_interpreter<Elf32_Ehdr, Elf32_Phdr>(file.get());
}

bool is_static_arm_elf(const std::string& path) {
  Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  Elf32_Ehdr header;
  if (!file || read_full(file.get(), &header, sizeof header, 0) != sizeof header ||
      memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    return false;
  }
  // All four must hold: 32-bit class, little-endian data, EM_ARM machine, and no PT_INTERP header.
  return header.e_ident[EI_CLASS] == ELFCLASS32 && header.e_ident[EI_DATA] == ELFDATA2LSB &&
         header.e_machine == EM_ARM && !has_interpreter<Elf32_Ehdr, Elf32_Phdr>(file.get());
}

std::vector<std::string> namespaces_of_its_own() {
  return {"--unshare-user", "--unshare-pid", "--unshare-net", "--unshare-ipc", "--unshare-uts", "--unshare-cgroup-try"};
}

std::vector<std::string> read_only_usr() {
  std::vector<std::string> arguments = {"--ro-bind", "/usr", "/usr"};
  // For each top folder, a symlink is recreated with its own target, a real folder is bound
  // read-only, and an absent one is skipped.
  for (const char* top : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
    std::string path = std::string("/") + top;
    char target[256];
    // readlink does not terminate the target with a null byte, so the returned length bounds the
    // string.
    ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    struct stat status;
    if (length > 0) {
      arguments.insert(arguments.end(), {"--symlink", std::string(target, static_cast<std::size_t>(length)), path});
    } else if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      arguments.insert(arguments.end(), {"--ro-bind", path, path});
    }
  }
  return arguments;
}

bool kernel_at_least(int major, int minor) {
  struct utsname name;
  int running_major = 0, running_minor = 0;
  // A release such as "6.8.0-x" parses as 6 and 8. kernel_at_least(5, 11) is then true because the
  // major version is larger, while a 5.10 kernel gives false. An unparseable release also gives
  // false.
  if (uname(&name) != 0 || sscanf(name.release, "%d.%d", &running_major, &running_minor) != 2) return false;
  return running_major > major || (running_major == major && running_minor >= minor);
}

std::string arm_busybox() {
  const char* chosen = getenv(ARM_BUSYBOX_VARIABLE);
  // A set but empty variable falls back to the default, as an unset one does.
  std::string path = chosen != nullptr && *chosen != '\0' ? chosen : ARM_BUSYBOX_DEFAULT;
  return executable_file(path) ? path : "";
}

std::string vm_kernel_folder(std::string& missing) {
  const char* chosen = getenv(VM_KERNEL_VARIABLE);
  std::string folder = chosen != nullptr && *chosen != '\0' ? chosen : VM_KERNEL_DEFAULT;
  // vmlinuz and every module in VM_MODULES, as modules/NAME.ko, must be regular files. The first
  // one that is not is named in `missing`, and the result is empty.
  std::vector<std::string> needed = {folder + "/vmlinuz"};
  for (const char* module : VM_MODULES) needed.push_back(folder + "/modules/" + module + ".ko");
  for (const std::string& path : needed) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      missing = path;
      return "";
    }
  }
  return folder;
}

std::string sandbox_advice(const std::string& reason) {
  // The chroot check comes before the reason text, since there no user namespace can be made
  // whatever bubblewrap said.
  if (in_chroot()) {
    return "simcam runs in a chroot, where no user namespace can be made: run it outside the chroot";
  }
  if (reason.find("No space left on device") != std::string::npos || reason.find("ENOSPC") != std::string::npos) {
    return "the kernel's limit on user namespaces is reached, or 0: raise user.max_user_namespaces "
           "(sysctl -w user.max_user_namespaces=15000)";
  }
  // "ermission" matches both "Permission" and "permission".
  if (reason.find("ermission") != std::string::npos || reason.find("not permitted") != std::string::npos) {
    return "this machine does not let users make user namespaces: allow them (Debian's older kernels: sysctl -w "
           "kernel.unprivileged_userns_clone=1; where AppArmor restricts them, as on Ubuntu 24.04: sysctl -w "
           "kernel.apparmor_restrict_unprivileged_userns=0), or run simcam on a machine or in a container that "
           "allows them";
  }
  // The general advice when no known reason matched.
  return "simcam needs a Linux kernel with user, PID, mount and network namespaces, and bubblewrap";
}
