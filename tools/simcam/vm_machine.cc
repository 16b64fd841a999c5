#include "tools/simcam/vm_machine.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/simcam/cpio.h"
#include "tools/simcam/machine.h"
#include "tools/simcam/safe_text.h"
#include "tools/simcam/vm.h"

namespace {

constexpr const char* QEMU = "qemu-system-arm";
constexpr const char* KERNEL_IN_SANDBOX = "/machine/vmlinuz";
// The kernel's command line: its console on the serial port, quiet but for errors (the OOM killer's
// included), and a panic or an oops ends the machine at once (with -no-reboot, qemu ends).
constexpr const char* KERNEL_COMMAND_LINE = "console=ttyAMA0 quiet panic=-1 oops=panic";
// qemu's translation cache: what one camera's programs need, far below qemu's default of 1 GiB.
constexpr const char* TRANSLATION_CACHE_MIB = "64";
constexpr std::size_t REPORTS_KEPT = 16;  // the first half and the last
constexpr std::size_t REPORT_MOST = 1024;
// The kernel's own lines that report a fault.
constexpr const char* REPORTS[] = {"Kernel panic", "Out of memory",  "Memory cgroup out of memory", "oom-kill", "Oops",
                                   "BUG:",         "Internal error", "Unable to handle kernel"};
// The line with which the kernel panics: the first of its last words.
constexpr const char* PANIC = "Kernel panic - not syncing";
constexpr const char* INIT_LINE = "simcam: ";

// A memfd is reopened by its path (anyone may open it); a pipe's end, which only its owner may reopen,
// is handed to qemu as a set of descriptors of its own, which it takes as it is.
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }
std::string descriptor_set(int fd) { return "/dev/fdset/" + std::to_string(fd); }
std::string add_fd(int fd) { return "fd=" + std::to_string(fd) + ",set=" + std::to_string(fd); }

bool regular_file(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The console's lines, each without its carriage return (the serial port's line discipline adds one).
std::vector<std::string> console_lines(const std::string& console) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; start < console.size(); start = end + 1) {
    end = std::min(console.find('\n', start), console.size());
    std::string line = console.substr(start, end - start);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// A line of the kernel's own: its time stamp ("[    2.639083] ") into `stamp`, the rest into `bare`. A
// line without one is not the kernel's (its init's, say).
bool kernel_line(const std::string& line, std::string& stamp, std::string& bare) {
  auto close = line.find("] ");
  if (line.empty() || line[0] != '[' || close == std::string::npos || close < 2 ||
      line.find_first_not_of(" 0123456789.", 1) != close) {
    return false;
  }
  stamp = line.substr(0, close + 1);
  bare = line.substr(close + 2);
  return true;
}

// The kernel's messages, each whole: the kernel gives each line of a message the message's time stamp,
// so a line break in what it prints (a program's name, which the program sets) makes lines that share
// the one before's stamp, and they are read as the rest of that message, never as a report of their own.
std::vector<std::string> kernel_messages(const std::string& console) {
  std::vector<std::string> messages;
  std::string last_stamp, stamp, bare;
  for (const std::string& line : console_lines(console)) {
    if (!kernel_line(line, stamp, bare)) {
      last_stamp.clear();
      continue;
    }
    if (!messages.empty() && stamp == last_stamp) {
      messages.back().append("\n").append(bare);
    } else {
      messages.push_back(bare);
    }
    last_stamp = stamp;
  }
  return messages;
}

}  // namespace

std::string plan_machine(const std::string& installer, const std::string& init, std::uint64_t memory_limit_mib,
                         MachinePlan& plan) {
  plan.qemu = find_program(QEMU);
  if (plan.qemu.empty()) {
    return std::string("--vm needs ") + QEMU + " for the emulated ARM machine: apt-get install qemu-system-arm";
  }
  std::string missing;
  plan.kernel_folder = vm_kernel_folder(missing);
  if (plan.kernel_folder.empty()) {
    const char* chosen = getenv(VM_KERNEL_VARIABLE);
    if (chosen != nullptr && *chosen != '\0') {
      return "--vm needs Debian's ARMv7 kernel (linux-image-armmp, armhf), and " + missing +
             " is not there: " + VM_KERNEL_VARIABLE + " names " + chosen +
             ", which needs vmlinuz and modules/virtio_mmio.ko, virtio_blk.ko and virtio_console.ko (unset it for " +
             VM_KERNEL_DEFAULT + ", where tools/setup-machine unpacks them)";
    }
    return "--vm needs Debian's ARMv7 kernel (linux-image-armmp, armhf), and " + missing +
           " is not there: " + VM_KERNEL_HOW;
  }
  if (!is_static_arm_elf(installer)) {
    return "--vm runs the camera's own ARM program, and " + installer +
           " is none (a 32-bit ARM program linked statically): name a camera build's installer (cmake --preset "
           "device)";
  }
  if (!init.empty()) {
    plan.init = init;
  } else {
    for (const std::string& folder : {folder_of(installer), folder_of(folder_of(installer))}) {
      if (regular_file(folder + "/" + VM_INIT_NAME)) {
        plan.init = folder + "/" + VM_INIT_NAME;
        break;
      }
    }
  }
  if (plan.init.empty() || !is_static_arm_elf(plan.init)) {
    return std::string("--vm needs simcam's init for the emulated machine, ") + VM_INIT_NAME +
           ", which a camera build lays beside its installer: " +
           (plan.init.empty() ? "there is none beside " + installer
                              : plan.init + " is no ARM program linked statically") +
           " (build it in the camera build: cmake --build BUILD --target simcam-vm-init; or name it with --vm-init "
           "PROGRAM)";
  }
  plan.memory_mib = MACHINE_MEMORY_MIB;
  if (memory_limit_mib != 0 && memory_limit_mib < MACHINE_LEAST_MIB + QEMU_OWN_MIB) {
    return "--vm: --memory-limit " + std::to_string(memory_limit_mib) +
           " leaves the emulated machine too little to boot in beside qemu's own: give at least " +
           std::to_string(MACHINE_LEAST_MIB + QEMU_OWN_MIB) + " (" + std::to_string(MACHINE_LEAST_MIB) +
           " MiB for the machine, " + std::to_string(QEMU_OWN_MIB) + " for qemu)";
  }
  if (memory_limit_mib != 0) {
    plan.memory_mib = std::min(
        plan.memory_mib, std::max(MACHINE_LEAST_MIB, memory_limit_mib - std::min(memory_limit_mib, QEMU_OWN_MIB)));
  }
  return "";
}

bool make_initramfs(const MachinePlan& plan, Fd& initramfs, std::string& error) {
  initramfs = Fd(memfd_create("simcam-initramfs", MFD_CLOEXEC));
  Fd init(open(plan.init.c_str(), O_RDONLY | O_CLOEXEC));
  if (!initramfs || !init) {
    error = "cannot make the machine's initramfs (" + std::string(strerror(errno)) + ")";
    return false;
  }
  CpioWriter archive(initramfs.get());
  for (const char* folder : {"dev", "proc", "sys", "lib", "cam"}) archive.folder(folder, 0755);
  archive.character_device("dev/console", 0600, 5, 1);
  archive.folder(std::string(VM_MODULES_FOLDER).substr(1), 0755);
  for (const char* module : VM_MODULES) {
    std::string path = plan.kernel_folder + "/modules/" + module + ".ko";
    Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
      error = "cannot read " + path + " (" + strerror(errno) + ")";
      return false;
    }
    archive.file_from(std::string(VM_MODULES_FOLDER).substr(1) + "/" + module + ".ko", 0644, file.get());
  }
  archive.file_from("init", 0755, init.get());
  if (!archive.finish()) {
    error = "cannot make the machine's initramfs (" + std::string(strerror(errno)) + ")";
    return false;
  }
  return true;
}

bool make_disk(const std::function<bool(int fd, std::string& error)>& write, Fd& disk, std::string& error) {
  disk = Fd(memfd_create("simcam-package-disk", MFD_CLOEXEC));
  if (!disk) {
    error = "cannot make the machine's disk (" + std::string(strerror(errno)) + ")";
    return false;
  }
  if (!write(disk.get(), error)) return false;
  struct stat status;
  if (fstat(disk.get(), &status) != 0) {
    error = "cannot make the machine's disk (" + std::string(strerror(errno)) + ")";
    return false;
  }
  off_t sectors = (status.st_size + 511) / 512;
  if (ftruncate(disk.get(), std::max<off_t>(sectors, 1) * 512) != 0) {
    error = "cannot make the machine's disk (" + std::string(strerror(errno)) + ")";
    return false;
  }
  return true;
}

std::vector<std::string> machine_command(const std::string& bwrap, const MachinePlan& plan) {
  std::vector<std::string> command = {bwrap};
  for (const std::vector<std::string>& part :
       {namespaces_of_its_own(),
        {"--disable-userns", "--cap-drop", "ALL", "--die-with-parent", "--new-session"},
        read_only_usr()}) {
    command.insert(command.end(), part.begin(), part.end());
  }
  command.insert(command.end(),
                 {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp", "--ro-bind", plan.kernel_folder + "/vmlinuz",
                  KERNEL_IN_SANDBOX, "--chdir", "/", "--info-fd", std::to_string(MACHINE_INFO), "--", plan.qemu});
  command.insert(command.end(),
                 {"-M",
                  "virt,highmem=off",
                  "-cpu",
                  "cortex-a15",
                  "-smp",
                  "1",
                  "-m",
                  std::to_string(plan.memory_mib),
                  "-accel",
                  std::string("tcg,tb-size=") + TRANSLATION_CACHE_MIB,
                  "-nodefaults",
                  "-no-user-config",
                  "-display",
                  "none",
                  "-nic",
                  "none",
                  "-no-reboot",
                  "-sandbox",
                  "on,obsolete=deny,elevateprivileges=deny,spawn=deny,resourcecontrol=deny",
                  "-kernel",
                  KERNEL_IN_SANDBOX,
                  "-initrd",
                  fd_path(MACHINE_INITRAMFS),
                  "-append",
                  KERNEL_COMMAND_LINE,
                  "-add-fd",
                  add_fd(MACHINE_CONSOLE),
                  "-add-fd",
                  add_fd(MACHINE_FINDINGS),
                  "-chardev",
                  "file,id=console,append=on,path=" + descriptor_set(MACHINE_CONSOLE),
                  "-serial",
                  "chardev:console",
                  "-device",
                  "virtio-serial-device",
                  "-chardev",
                  "file,id=findings,append=on,path=" + descriptor_set(MACHINE_FINDINGS),
                  "-device",
                  std::string("virtserialport,chardev=findings,name=") + VM_FINDINGS_PORT,
                  "-drive",
                  "file=" + fd_path(MACHINE_DISK) + ",format=raw,if=none,readonly=on,id=package,file.locking=off",
                  "-device",
                  "virtio-blk-device,drive=package"});
  return command;
}

std::vector<std::string> kernel_reports(const std::string& console) {
  std::vector<std::string> first, last;
  std::size_t more = 0;
  for (const std::string& bare : kernel_messages(console)) {
    bool fault = false;
    for (const char* report : REPORTS) fault = fault || bare.find(report) != std::string::npos;
    if (!fault) continue;
    // The first few and the last few (a panic is the kernel's last word), and how many between.
    if (first.size() < REPORTS_KEPT / 2) {
      first.push_back(bare.substr(0, REPORT_MOST));
      continue;
    }
    last.push_back(bare.substr(0, REPORT_MOST));
    if (last.size() > REPORTS_KEPT / 2) {
      last.erase(last.begin());
      ++more;
    }
  }
  if (more > 0)
    first.push_back(std::to_string(more).insert(0, 1, '(') + " more lines of the kernel's reports, not kept)");
  first.insert(first.end(), last.begin(), last.end());
  return first;
}

bool kernel_panicked(const std::vector<std::string>& reports) {
  for (const std::string& report : reports) {
    // Its first line, or one of the lines after it: two messages of one microsecond share a stamp too.
    // (No program's name, 15 bytes, holds a line break and the panic's words.)
    for (std::size_t start = 0, end = 0; end != std::string::npos; start = end + 1) {
      end = report.find('\n', start);
      if (report.compare(start, strlen(PANIC), PANIC) == 0) return true;
    }
  }
  return false;
}

bool kernel_killed_for_memory(const std::vector<std::string>& reports) {
  for (const std::string& report : reports) {
    for (const char* killer : {"Out of memory: Killed process ", "Memory cgroup out of memory: Killed process "}) {
      if (report.rfind(killer, 0) == 0) return true;
    }
  }
  return false;
}

std::string init_said(const std::string& console) {
  std::string said;
  for (const std::string& line : console_lines(console)) {
    if (line.rfind(INIT_LINE, 0) == 0) said += safe_line(line) + "\n";
  }
  return said;
}
