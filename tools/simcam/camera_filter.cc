#include "tools/simcam/camera_filter.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "base/io.h"
#include "decrypt/fd.h"

namespace {

// Calls refused whatever their arguments.
constexpr const char* REFUSED[] = {
    // Mounts by any way (mount(2) itself is decided below).
    "fsopen", "fsconfig", "fsmount", "fspick", "move_mount", "open_tree", "mount_setattr", "umount2", "pivot_root",
    "chroot",
    // Other namespaces.
    "setns",
    // The kernel's keyrings: the runner's credentials live there.
    "keyctl", "add_key", "request_key",
    // The kernel's larger surfaces, which a camera's installer never needs.
    "bpf", "perf_event_open", "userfaultfd", "io_uring_setup", "io_uring_enter", "io_uring_register", "kexec_load",
    "kexec_file_load", "init_module", "finit_module", "delete_module",
    // The machine's own settings and state.
    "acct", "swapon", "swapoff", "reboot", "quotactl", "syslog", "vhangup", "open_by_handle_at", "name_to_handle_at",
    "lookup_dcookie", "uselib"};

// Every namespace flag of clone and unshare: one rule each, as a rule compares one masked value.
constexpr std::uint64_t NAMESPACES[] = {CLONE_NEWNS,  CLONE_NEWUSER, CLONE_NEWPID,    CLONE_NEWNET,
                                        CLONE_NEWIPC, CLONE_NEWUTS,  CLONE_NEWCGROUP, CLONE_NEWTIME};

// The personality flags that weaken the kernel's defences against a flawed program: memory at address
// zero, data made executable, addresses without randomness or laid out the old way. Container engines
// allow only PER_LINUX, PER_LINUX32 and UNAME26 (and the query, 0xffffffff, which changes nothing).
constexpr std::uint64_t WEAKENING_PERSONALITIES[] = {0x0040000 /* ADDR_NO_RANDOMIZE */, 0x0100000 /* MMAP_PAGE_ZERO */,
                                                     0x0200000 /* ADDR_COMPAT_LAYOUT */,
                                                     0x0400000 /* READ_IMPLIES_EXEC */};

// The ioctls that write into a terminal's input or drive the console.
constexpr std::uint64_t TERMINAL_IOCTLS[] = {TIOCSTI, TIOCLINUX};

// The filter context, released on every path.
class Filter {
 public:
  explicit Filter(std::uint32_t fallback) : context_(seccomp_init(fallback)) {}
  ~Filter() {
    if (context_ != nullptr) seccomp_release(context_);
  }
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;
  scmp_filter_ctx get() const { return context_; }

 private:
  scmp_filter_ctx context_;
};

bool refuse_all(scmp_filter_ctx filter) {
  for (const char* name : REFUSED) {
    int call = seccomp_syscall_resolve_name(name);
    // A call this processor does not have cannot be made either.
    if (call == __NR_SCMP_ERROR) continue;
    if (seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 0) != 0) return false;
  }
  return true;
}

bool refuse_namespaces(scmp_filter_ctx filter) {
  for (std::uint64_t flag : NAMESPACES) {
    if (seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(unshare), 1,
                         SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)) != 0 ||
        seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)) !=
            0) {
      return false;
    }
  }
  // clone3's flags lie in memory, where a filter cannot look.
  return seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
}

// A rule compares an argument once, and the query sets every flag: "the flag set, and the value not
// the query" is made of one rule per other bit, "the flag set and that bit clear". The kernel takes the
// personality as 32 bits.
bool refuse_personalities(scmp_filter_ctx filter) {
  for (std::uint64_t flag : WEAKENING_PERSONALITIES) {
    for (std::uint64_t bit = 1; bit <= 0x80000000u; bit <<= 1) {
      if (bit != flag && seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(personality), 1,
                                          SCMP_A0(SCMP_CMP_MASKED_EQ, flag | bit, flag)) != 0) {
        return false;
      }
    }
  }
  return true;
}

bool refuse_terminal_ioctls(scmp_filter_ctx filter) {
  for (std::uint64_t request : TERMINAL_IOCTLS) {
    // The request is an int to the kernel: only its low 32 bits count.
    if (seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ioctl), 1,
                         SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffu, request)) != 0) {
      return false;
    }
  }
  return true;
}

// The filter's program as the kernel takes it, as libseccomp compiles it (its checks of the processor
// and ABI included).
using Program = std::vector<sock_filter>;

// Compiles the filter; false with errno set.
bool compile(CameraMounts mounts, Program& program) {
  Filter filter(SCMP_ACT_ALLOW);
  if (filter.get() == nullptr) {
    errno = ENOMEM;
    return false;
  }
  std::uint32_t mount_action = mounts == CameraMounts::to_supervisor ? SCMP_ACT_NOTIFY : SCMP_ACT_ERRNO(EPERM);
  int added = seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  bool built = added == 0 && refuse_all(filter.get()) && refuse_namespaces(filter.get()) &&
               refuse_personalities(filter.get()) && refuse_terminal_ioctls(filter.get()) &&
               seccomp_rule_add(filter.get(), mount_action, SCMP_SYS(mount), 0) == 0;
  if (!built) {
    errno = EINVAL;
    return false;
  }
  // The library of this Debian writes the program only to a descriptor.
  Fd exported(memfd_create("camera-filter", MFD_CLOEXEC));
  if (!exported) return false;
  int written = seccomp_export_bpf(filter.get(), exported.get());
  std::string bytes;
  if (written != 0 || lseek(exported.get(), 0, SEEK_SET) != 0 || !read_to_end(exported.get(), bytes, 1 << 20) ||
      bytes.empty() || bytes.size() % sizeof(sock_filter) != 0 || bytes.size() / sizeof(sock_filter) > BPF_MAXINSNS) {
    errno = written != 0 ? -written : EINVAL;
    return false;
  }
  program.resize(bytes.size() / sizeof(sock_filter));
  memcpy(program.data(), bytes.data(), bytes.size());
  return true;
}

// The compiled programs of this process, by CameraMounts; empty until compiled.
Program compiled[2];

Program* compiled_for(CameraMounts mounts) {
  Program& program = compiled[mounts == CameraMounts::to_supervisor ? 1 : 0];
  return !program.empty() || compile(mounts, program) ? &program : nullptr;
}

}  // namespace

bool compile_camera_filters() {
  return compiled_for(CameraMounts::refused) != nullptr && compiled_for(CameraMounts::to_supervisor) != nullptr;
}

int confine_system_calls(CameraMounts mounts) {
  const Program* program = compiled_for(mounts);
  if (program == nullptr) return -1;
  sock_fprog loaded{static_cast<unsigned short>(program->size()), const_cast<sock_filter*>(program->data())};
  // The listener the kernel makes for the supervisor closes on exec.
  unsigned flags = mounts == CameraMounts::to_supervisor ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0;
  long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &loaded);
  if (listener < 0) return -1;
  return mounts == CameraMounts::refused ? 0 : static_cast<int>(listener);
}
