/*
 * Builds the simulated camera's root folder on a tmpfs at CAMERA_TOP and fills it from the
 * outside, through descriptors kept in CameraRoot. make_camera_root must run first: it mounts the
 * root, makes the folder tree, gives /etc, /var, /mnt, /tmp, /run, the RAM disk and the optional
 * outside and wrap folders each a size-limited tmpfs, and lays busybox links, stub init scripts
 * and, when asked, the workstation's library folders. lay_programs, lay_release_floor and
 * lay_state_files then write files beneath camera.root, and release_floor_in reads the floor back
 * for the report. register_arm_emulator mounts binfmt_misc and registers the emulator for ARM
 * programs.
 */
#include "tools/simcam/camera_root.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/io.h"
#include "camera/signed_package.h"
#include "tools/simcam/camera.h"
#include "tools/simcam/tree_stream.h"

namespace {

// Parents come before their children, as mkdirat makes one level at a time: usr before usr/bin,
// usr/local before usr/local/bin.
constexpr const char* FOLDERS[] = {"bin",       "sbin",          "usr", "usr/bin", "usr/sbin",
                                   "usr/local", "usr/local/bin", "etc", "mnt",     "proc",
                                   "dev",       "tmp",           "run", "root",    "var"};
// Made in the state folders, once each is a tmpfs of its own.
constexpr const char* STATE_SUBFOLDERS[] = {"etc/init.d"};
// The folders of the workstation's libraries, as the dynamic loader finds them.
constexpr const char* LIBRARY_FOLDERS[] = {"lib", "lib32", "lib64", "libx32", "libexec"};
// binfmt_misc is mounted here, in this process's own view of the file system, not inside the
// camera.
constexpr const char* BINFMT_FOLDER = "/binfmt";
// An ARM (32-bit, little-endian) ELF executable or shared object, as Debian's qemu-user registers it.
constexpr const char* ARM_ELF_MAGIC =
    "\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x28\\x00";
constexpr const char* ARM_ELF_MASK =
    "\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff";

// One mount: where is the camera's absolute path, mapped outside by outside_camera; mode is the
// octal text tmpfs takes; kib is its size.
struct Tmpfs {
  const char* where;  // below the root
  const char* mode;
  std::uint64_t kib;
};

// For kib 4096 and mode "755" the options read "size=4096k,mode=755"; no set-user-ID programs or
// device files work on it.
bool mount_tmpfs(const std::string& where, const char* mode, std::uint64_t kib, std::string& error) {
  std::string data = "size=" + std::to_string(kib) + "k,mode=" + mode;
  if (mount("simcam", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
    error = "cannot mount a tmpfs on " + where + " (" + strerror(errno) + ")";
    return false;
  }
  return true;
}

bool write_file_at(int folder, const std::string& path, const std::string& content, mode_t mode) {
  // O_EXCL and O_NOFOLLOW refuse a file or link already there; fchmod sets the full mode, which
  // the umask may have trimmed at creation.
  Fd file(openat(folder, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  return file && write_all(file.get(), content.data(), content.size()) && fchmod(file.get(), mode) == 0;
}

// Paths drop their leading slash so each is taken relative to the root descriptor, never the
// workstation's own root.
bool lay_userland(int root) {
  for (const char* applet : APPLETS) {
    // The relative target "busybox" resolves within the camera's /bin wherever the root lies
    // outside.
    if (symlinkat("busybox", root, (std::string("bin/") + applet).c_str()) != 0) return false;
  }
  for (const char* program : CAMERA_PROGRAMS) {
    std::string path = std::string(CAMERA_PROGRAM_DIR).substr(1) + program;
    // "/usr/sbin/" with qvevtd gives "usr/sbin/qvevtd", a link to the absolute BUSYBOX path as
    // seen inside the camera.
    if (symlinkat(BUSYBOX, root, path.c_str()) != 0) return false;
  }
  for (const char* service : SERVICES) {
    // Called with stop, the script for qvstreamd appends the line "qvstreamd" to
    // /run/services-stopped; any other argument records nothing, and it always exits 0.
    std::string script =
        std::string("#!/bin/sh\n[ \"$1\" = stop ] && echo ") + service + " >> /run/services-stopped\nexit 0\n";
    if (!write_file_at(root, std::string(INIT_SCRIPT_DIR).substr(1) + service, script, 0755)) return false;
  }
  // /etc is already its own tmpfs when this runs, so these files and the init scripts land on it
  // rather than being hidden beneath it.
  return write_file_at(root, "etc/passwd", "root:x:0:0:root:/root:/bin/sh\n", 0644) &&
         write_file_at(root, "etc/group", "root:x:0:\n", 0644) && symlinkat("../run", root, "var/run") == 0;
}

// The workstation's library folders, as this sandbox has them (a link such as lib -> usr/lib stays one).
bool lay_library_folders(int root, std::vector<std::string>& bound) {
  for (const char* name : LIBRARY_FOLDERS) {
    std::string top = std::string("/") + name, below_usr = std::string("/usr/") + name;
    struct stat status;
    // A real /usr/<name> folder gets an empty folder of the same path in the camera, and its path
    // goes into bound.
    if (lstat(below_usr.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      if (mkdirat(root, below_usr.substr(1).c_str(), 0755) != 0) return false;
      bound.push_back(below_usr);
    }
    char target[256];
    // A successful readlink means the top name is a link, which is copied as it stands: /lib ->
    // usr/lib gives the camera a lib -> usr/lib that resolves to the folder made just above.
    ssize_t length = readlink(top.c_str(), target, sizeof target - 1);
    if (length > 0) {
      target[length] = '\0';
      if (symlinkat(target, root, name) != 0) return false;
    } else if (lstat(top.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      if (mkdirat(root, name, 0755) != 0) return false;
      bound.push_back(top);
    }
  }
  return true;
}

Fd open_folder(const std::string& path) {
  // O_PATH only serves as an anchor for *at calls; O_NOFOLLOW refuses the path if it is itself a
  // link.
  return Fd(open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

// The camera path must begin with '/': "/etc" becomes CAMERA_TOP followed by "/etc".
std::string outside_camera(const std::string& path) { return std::string(CAMERA_TOP) + path; }

bool make_camera_root(const Job& job, CameraRoot& camera, std::string& error) {
  // 512 * 1024 KiB gives the whole camera 512 MiB.
  if (!mount_tmpfs(CAMERA_TOP, "755", 512 * 1024, error)) return false;
  // Opened after the mount, so the descriptor names the tmpfs's root and not the folder beneath
  // it; a failed open shows at the first folder below.
  camera.root = open_folder(CAMERA_TOP);
  for (const char* folder : FOLDERS) {
    if (!camera.root || mkdirat(camera.root.get(), folder, 0755) != 0) {
      error = std::string("cannot make the camera's /") + folder + " (" + strerror(errno) + ")";
      return false;
    }
  }
  // Mounted over the /etc and /var just made; what goes in them must come after this.
  for (const char* state : STATE_FOLDERS) {
    if (!mount_tmpfs(outside_camera(state), "755", STATE_FOLDER_KIB, error)) return false;
  }
  // Made after the state mounts, as a folder made before would be hidden under the new tmpfs.
  for (const char* folder : STATE_SUBFOLDERS) {
    if (mkdirat(camera.root.get(), folder, 0755) != 0) {
      error = std::string("cannot make the camera's /") + folder + " (" + strerror(errno) + ")";
      return false;
    }
  }
  // With sealcheck, the verification tool is a script that always exits 0 at SEALCHECK's path.
  if (!lay_userland(camera.root.get()) ||
      (job.sealcheck &&
       !write_file_at(camera.root.get(), std::string(SEALCHECK).substr(1), "#!/bin/sh\nexit 0\n", 0755)) ||
      (job.host_libraries && !lay_library_folders(camera.root.get(), camera.library_folders))) {
    // errno is that of the call that failed first, as the checks stop at it.
    error = std::string("cannot lay out the camera's programs (") + strerror(errno) + ")";
    return false;
  }
  // /mnt and /tmp get 16 MiB each, /run 1 MiB; 1777 lets anyone write in /tmp but remove only
  // their own files.
  const Tmpfs tmpfs[] = {{"/mnt", "755", 16 * 1024}, {"/tmp", "1777", 16 * 1024}, {"/run", "755", 1024}};
  for (const Tmpfs& t : tmpfs) {
    if (!mount_tmpfs(outside_camera(t.where), t.mode, t.kib, error)) return false;
  }
  // The RAM disk and what lies beside it, each a tmpfs of its own below /mnt, as the camera has them.
  std::string ramdisk = outside_camera(RAMDISK), outside = outside_camera(OUTSIDE), wrap = outside_camera(WRAP_OUTPUT);
  // These folders are made after /mnt's tmpfs is mounted, so they lie on it; the optional ones are
  // made only when the job asks for them.
  bool made = mkdir(ramdisk.c_str(), 0755) == 0 && (!job.outside || mkdir(outside.c_str(), 0755) == 0) &&
              (!job.wrap_output || mkdir(wrap.c_str(), 0755) == 0);
  if (!made) {
    error = std::string("cannot make the camera's /mnt (") + strerror(errno) + ")";
    return false;
  }
  // The wrap folder is world-writable (777) so a measuring program of any user can leave its
  // results there, up to 256 MiB.
  if (!mount_tmpfs(ramdisk, "755", job.ramdisk_kib, error) ||
      (job.outside && !mount_tmpfs(outside, "755", job.outside_kib, error)) ||
      (job.wrap_output && !mount_tmpfs(wrap, "777", 256 * 1024, error))) {
    return false;
  }
  // Each descriptor is opened after its mount, so it names the tmpfs's root.
  camera.ramdisk = open_folder(ramdisk);
  camera.run = open_folder(outside_camera("/run"));
  if (job.outside) camera.outside = open_folder(outside);
  if (job.wrap_output) camera.wrap = open_folder(wrap);
  return true;
}

// The stream holds lines "program PATH SIZE", each followed by SIZE bytes of the file, and ends
// with a line "programs-end".
bool lay_programs(StreamReader& in, CameraRoot& camera, std::string& error) {
  std::string line;
  while (in.line(line)) {
    std::vector<std::string> f = fields_of(line);
    if (f.size() == 1 && f[0] == "programs-end") return true;
    std::string path;
    std::uint64_t size = 0;
    // The path must be absolute and more than "/" alone; only the first 80 characters of a bad
    // line are quoted.
    if (f.size() != 3 || f[0] != "program" || !unfield(f[1], path) || path.size() < 2 || path[0] != '/' ||
        !number_field(f[2], size)) {
      error = "not a program for the camera: \"" + line.substr(0, 80) + "\"";
      return false;
    }
    Fd file(
        open_beneath(camera.root.get(), path.substr(1), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0555));
    if (!file) {
      error = "cannot lay " + path + " into the camera (" + strerror(errno) + ")";
      return false;
    }
    if (!in.to_file(file.get(), 0, size)) {
      error = "cannot lay " + path + " into the camera: " + in.error();
      return false;
    }
  }
  // Reached when the stream ends or fails before "programs-end".
  error = "the programs end early" + (in.error().empty() ? "" : ": " + in.error());
  return false;
}

bool register_arm_emulator(const std::string& emulator, std::string& error) {
  // The F flag opens the interpreter at registration, in this process's view, so it is named by
  // its path outside the camera.
  std::string interpreter = outside_camera(emulator);
  // F: the emulator is opened now, so the camera needs none of its own; P: argv[0] stays as it was
  // given, as busybox needs to know which program it is to be.
  std::string rule = ":simcam-arm:M::" + std::string(ARM_ELF_MAGIC) + ":" + ARM_ELF_MASK + ":" + interpreter + ":FP";
  // An existing folder is accepted, so a second registration only needs the mount.
  bool registered = (mkdir(BINFMT_FOLDER, 0700) == 0 || errno == EEXIST) &&
                    mount("binfmt_misc", BINFMT_FOLDER, "binfmt_misc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
  // A failed mount leaves -1, which the check below takes as no registry.
  Fd registry(registered ? open((std::string(BINFMT_FOLDER) + "/register").c_str(), O_WRONLY | O_CLOEXEC) : -1);
  if (!registry || !write_all(registry.get(), rule.data(), rule.size())) {
    error = std::string("cannot register the emulator for ARM programs (binfmt_misc: ") + strerror(errno) + ")";
    return false;
  }
  return true;
}

namespace {

// Whether `path` may name the camera's release file: absolute, below a state folder or /mnt/outside,
// with no part that climbs.
bool state_path(const std::string& path) {
  // "/etc/release" passes; "/etc/../x", "/var/.." and "/etc/./x" are refused.
  if (path.empty() || path[0] != '/' || path.find("/../") != std::string::npos ||
      (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0) || path.find("/./") != std::string::npos) {
    return false;
  }
  for (const char* folder : STATE_FOLDERS) {
    // The slash keeps "/etcetera/x" from passing as below /etc; "/etc" alone does not pass either.
    if (path.rfind(std::string(folder) + "/", 0) == 0) return true;
  }
  return path.rfind(std::string(OUTSIDE) + "/", 0) == 0;
}

}  // namespace

bool lay_release_floor(const Job& job, const CameraRoot& camera, std::string& error) {
  if (!job.release_floor_set) return true;
  // A path below /mnt/outside needs the outside tmpfs, which exists only with job.outside.
  if (!state_path(job.release_file) || (job.release_file.rfind(std::string(OUTSIDE) + "/", 0) == 0 && !job.outside)) {
    error = "cannot lay the release floor at " + job.release_file +
            ": not a file below /etc, /var or /mnt/outside (with --outside)";
    return false;
  }
  // A floor of 7 is written as "7\n"; O_TRUNC replaces whatever the file held.
  std::string text = std::to_string(job.release_floor) + "\n";
  Fd file(open_beneath(camera.root.get(), job.release_file.substr(1),
                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file || !write_all(file.get(), text.data(), text.size())) {
    error = "cannot lay the release floor at " + job.release_file + " (" + strerror(errno) + ")";
    return false;
  }
  return true;
}

// The result is text for the report: the floor's number, or a word with the reason it has none.
std::string release_floor_in(const CameraRoot& camera, const std::string& path) {
  if (!state_path(path)) return "unreadable (not a file below /etc, /var or /mnt/outside)";
  // O_NONBLOCK keeps a FIFO left at the path from holding the open; O_NOFOLLOW refuses a link.
  Fd file(open_beneath(camera.root.get(), path.substr(1), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file && errno == ENOENT) return "none (no file)";
  struct stat status;
  if (!file || fstat(file.get(), &status) != 0) return std::string("unreadable (") + strerror(errno) + ")";
  if (!S_ISREG(status.st_mode)) return "bad (not one non-negative decimal number)";
  char text[33];
  // At most 33 bytes are read; release_floor_of_text judges what came.
  ssize_t got = read_full(file.get(), text, sizeof text);
  if (got < 0) return std::string("unreadable (") + strerror(errno) + ")";
  std::uint64_t floor = 0;
  if (!release_floor_of_text(std::string(text, static_cast<std::size_t>(got)), floor)) {
    return "bad (not one non-negative decimal number)";
  }
  return std::to_string(floor);
}

bool lay_state_files(const Job& job, const CameraRoot& camera, std::string& error) {
  for (const StateFile& file : job.state_files) {
    // state_path also allows /mnt/outside; state files must lie below /etc or /var only.
    bool below_state = false;
    for (const char* folder : STATE_FOLDERS)
      below_state = below_state || file.path.rfind(std::string(folder) + "/", 0) == 0;
    if (!below_state || !state_path(file.path) || file.content.size() > MAX_STATE_FILE_SIZE) {
      error = "cannot lay the camera's state file " + file.path + ": not a small file below /etc or /var";
      return false;
    }
    // The folders between, one at a time, each beneath the camera's root.
    std::string relative = file.path.substr(1);
    // "/etc/app/conf/x" gives folders "etc", "etc/app" and "etc/app/conf", opened or made in that
    // order.
    for (std::string::size_type slash = relative.find('/'); slash != std::string::npos;
         slash = relative.find('/', slash + 1)) {
      std::string folder = relative.substr(0, slash);
      Fd made(open_beneath(camera.root.get(), folder, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // Only a folder that is not there is made; any other failure to open it, a link in the way
      // included, ends the laying.
      if (!made && (errno != ENOENT || mkdirat(camera.root.get(), folder.c_str(), 0755) != 0)) {
        error = "cannot lay the camera's state file " + file.path + " (" + strerror(errno) + ")";
        return false;
      }
    }
    // A state file adds to the camera and replaces none of its own files (its init scripts, its
    // passwd): those stay simcam's.
    Fd out(open_beneath(camera.root.get(), relative, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    // EEXIST gets its own message, as it means the file belongs to the camera's own layout.
    if (!out && errno == EEXIST) {
      error = "cannot lay the camera's state file " + file.path +
              ": a file of the camera's own is there (state files add to the camera, they replace none of it)";
      return false;
    }
    if (!out || !write_all(out.get(), file.content.data(), file.content.size())) {
      error = "cannot lay the camera's state file " + file.path + " (" + strerror(errno) + ")";
      return false;
    }
  }
  return true;
}
