#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "camera/signed_package.h"
#include "tools/simcam/stream.h"

// What the simulated camera saw in one run of an installer, as data: the fate table. The supervisor
// makes it once the camera has ended, from what it saw as the camera's parent (the installer's exit
// status, the camera programs' fates) and what it reads of the RAM disk from outside the camera. It
// crosses from the sandbox to simcam, and from simcam to camfw, in the form below, which both read
// with read_camera_run: nothing here is parsed out of printed text.

// What became of a file of the package, as the RAM disk holds it once the camera has ended.
enum class FileFate {
  decrypted,      // a regular file, shorter than it came: the installer cuts what it decrypts to its plaintext
  not_decrypted,  // a regular file, as it came (its size and time)
  changed,        // a regular file that changed but is not shorter: not the installer's decryption
  plain,          // one of the four plain files at the top of setup/, as it came
  deleted,        // gone from its place, or no longer a file there
  link,
  fifo,
  socket,
  left_out,  // a device file: a sandbox makes none, so the camera never had it
};
// What the installer's lines say of the file at its place on the camera.
enum class Naming {
  none,
  already_decrypted,  // only "Already decrypted PATH": a second name met after the file itself
  undecryptable,      // "Unable to decrypt PATH" (and no other line)
  named,              // any other line names it
};
enum class ProcessFate { killed, survived };
enum class PackageFile { absent, kept, deleted };
enum class OutsideFate { unchanged, changed, deleted };
// How the run ended: the installer ended by itself, the camera ran out of its time and was ended, the
// sandbox passed its memory bound and the kernel ended processes of it (what else the table says may
// then be partial), or the emulated machine's own kernel panicked (--vm; the camera then reported
// nothing).
enum class Ending { ran, timed_out, out_of_memory, kernel_panic };

struct FileRecord {
  std::string path;  // in the package, as bytes: "setup/check"
  FileFate fate = FileFate::not_decrypted;
  Naming naming = Naming::none;
  std::uint64_t size = 0;  // a regular file's size afterwards
  std::string sha256;      // of a regular file's content afterwards, when asked for
  std::string target;      // a link's target; a device file's type ("c" or "b")
};

// A file of the package as simcam sent it into the camera: the SHA-256 of its bytes as read from the
// package folder (--sealed-digests).
struct SentRecord {
  std::string path;  // in the package
  std::string sha256;
};

struct ProcessRecord {
  std::string name;
  ProcessFate fate = ProcessFate::killed;
};

struct OutsideRecord {
  std::string path;  // below /mnt/outside
  OutsideFate fate = OutsideFate::unchanged;
};

// The installer's output as kept: up to a limit, and how much more there was.
struct Captured {
  std::string bytes;
  std::uint64_t dropped = 0;
};

struct CameraRun {
  Ending ending = Ending::ran;
  // The camera was ended (by its memory bound, or a panic of its kernel) before it could report: every
  // field below but the ending and the kernel's reports is unknown, not a finding.
  bool unreported = false;
  // What the emulated machine's kernel reported of a fault on its console (--vm): a panic, an oops, the
  // OOM killer's lines; bytes of the machine's, to show escaped. The workstation reads them, not the camera.
  std::vector<std::string> kernel_reports;
  // The camera ran in the emulated ARM machine, on a kernel of its own (--vm), as the workstation saw it.
  bool emulated_machine = false;
  bool exited = true;                                            // the installer exited (else a signal ended it)
  int code = 0;                                                  // its exit status, or the signal
  std::uint64_t wall_ns = 0, max_rss_kib = 0, minor_faults = 0;  // of the installer and what it waited for
  std::vector<std::string> services_stopped;
  std::vector<ProcessRecord> processes;
  PackageFile package_file = PackageFile::absent;
  std::uint64_t ramdisk_kib = 0;  // the RAM disk's size limit afterwards
  bool shell_failed = false;      // the installer could not start the hand-over's shell ("Exec fail")
  // The installer refused the package whole, before decrypting anything, for this difference (its
  // line of refusal, the one line it printed; see refusal_of).
  bool refused = false;
  SignatureFault refusal = SignatureFault::unsigned_package;
  std::vector<FileRecord> files;
  // The camera's release floor file and what it held before the run and after it, as the camera reads
  // it ("42", "none (no file)", "bad (...)", "unreadable (...)").
  bool release_file_given = false;
  std::string release_file, floor_before, floor_after;
  bool outside_given = false;
  std::vector<OutsideRecord> outside;
  // Set by simcam outside the sandbox from what it read and sent (never taken from the sandbox's
  // table): the bytes of the package folder, which the camera never reaches.
  std::vector<SentRecord> sent;
  Captured out, err;

  // The status as a shell reports it: the exit status, or 128 + the signal.
  int status() const { return exited ? code : 128 + code; }
};

// Writes the table (ending in its end record).
void write_camera_run(StreamWriter& out, const CameraRun& run);
// Reads a table. False, with the reason, for anything that is not a whole table of this form.
[[nodiscard]] bool read_camera_run(StreamReader& in, CameraRun& run, std::string& error);
// The same, for a table whose first line was read already. `most_files`: a table of a camera that was
// given so many entries can name no more files (a table from an untrusted camera, --vm).
[[nodiscard]] bool read_camera_run_after(const std::string& first_line, StreamReader& in, CameraRun& run,
                                         std::string& error, std::size_t most_files = SIZE_MAX);
// Whether a line is a table's first.
bool starts_camera_run(const std::string& line);

// Progress of a long step, sent before the table: "progress STEP DONE TOTAL".
struct ProgressRecord {
  std::string step;  // one of the steps below
  std::uint64_t done = 0, total = 0;
};
inline constexpr const char* STEP_COPYING = "copying";    // the package into the camera, by bytes
inline constexpr const char* STEP_RUNNING = "running";    // the installer's run, by its seconds (no total)
inline constexpr const char* STEP_CHECKING = "checking";  // the digests of what the camera decrypted, by bytes
std::vector<std::string> progress_fields(const ProgressRecord& progress);
[[nodiscard]] bool read_progress(const std::string& line, ProgressRecord& progress);

// The names the fates have in text (the report, --results, --json): "not_decrypted", ...
const char* code_of(FileFate fate);
const char* code_of(Naming naming);
const char* code_of(ProcessFate fate);
const char* code_of(PackageFile fate);
const char* code_of(OutsideFate fate);
const char* code_of(Ending ending);
// A refusal's name: "not_signed", "bad_signature", "not_for_product", "older_release", ...
const char* refusal_code(SignatureFault fault);
// A file's fate as a person reads it: "decrypted (1572869 bytes)", "not decrypted, reported",
// "link to \"T\"" (names shown with safe_name).
std::string fate_text(const FileRecord& file);
