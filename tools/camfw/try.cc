// camfw try: runs an installer on a copy of a package in the simulated camera, a sandbox that the
// package cannot leave, and gives one verdict from the camera's fate table: what the supervisor saw
// as the installer's parent and read of the RAM disk once the camera had ended. Nothing the package
// printed is read for it, and a failure of the camera itself is never a clean verdict.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/formatted.h"
#include "camera/build_notes.h"
#include "camera/camera_model.h"
#include "camera/package.h"
#include "decrypt/fd.h"
#include "installer/key_from_tool.h"
#include "tools/camfw/camera_view.h"
#include "tools/camfw/content.h"
#include "tools/camfw/folder_state.h"
#include "tools/camfw/input.h"
#include "tools/camfw/interruption.h"
#include "tools/camfw/json.h"
#include "tools/camfw/locations.h"
#include "tools/camfw/messages.h"
#include "tools/camfw/output_file.h"
#include "tools/camfw/progress.h"
#include "tools/camfw/seal_record.h"
#include "tools/camfw/signing.h"
#include "tools/camfw/survey.h"
#include "tools/camfw/temporary_folder.h"
#include "tools/camfw/verify.h"
#include "tools/simcam/camera_run.h"
#include "tools/simcam/memory_bound.h"
#include "tools/simcam/report.h"
#include "tools/simcam/safe_text.h"

namespace fs = std::filesystem;

namespace {

// Packages larger than this are copied in, run and checked with a progress line on a terminal.
constexpr std::uint64_t PROGRESS_FROM = 64 * 1024 * 1024;
// What the simulated camera is given beyond the time left, to end the camera and report once its own
// limit has passed.
constexpr unsigned CAMERA_ENDING_SECONDS = 5;
// What the emulated camera's time leaves for the machine's boot, before the installer's run (whose time
// the camera's limit bounds) starts: some seconds, more on a busy machine.
constexpr unsigned MACHINE_BOOT_SECONDS = 20;

// The time limit over the whole of try: the checks before the run, the run and the checks after it.
// When it passes, try says while doing what, and ends at once with status 2 (in the signal's handler,
// since a check of a large file does not look at the clock); the simulated camera goes with it (simcam
// dies with its parent, and the sandbox with simcam). The run itself gets what is left, and a moment
// more to end the camera and report as it does when its own limit passes.
class WholeTryDeadline {
 public:
  enum Step { BEFORE, CAMERA, AFTER, STEPS };

  WholeTryDeadline(std::uint64_t seconds, bool machine)
      : ends_(std::chrono::steady_clock::now() + std::chrono::seconds(seconds)) {
    const char* steps[STEPS] = {TRY_STEP_CHECKING_BEFORE, machine ? TRY_STEP_MACHINE : TRY_STEP_CAMERA,
                                TRY_STEP_CHECKING_AFTER};
    for (int step = 0; step < STEPS; ++step) {
      std::string line =
          std::string("camfw try: ") + formatted(TRY_OUT_OF_TIME, std::to_string(seconds).c_str(), steps[step]) + "\n";
      snprintf(said_[step], sizeof said_[step], "%s", line.c_str());
    }
    struct sigaction action = {};
    action.sa_handler = out_of_time;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, &previous_);
    at(BEFORE);
  }
  ~WholeTryDeadline() {
    itimerval none = {};
    setitimer(ITIMER_REAL, &none, nullptr);
    sigaction(SIGALRM, &previous_, nullptr);
  }
  WholeTryDeadline(const WholeTryDeadline&) = delete;
  WholeTryDeadline& operator=(const WholeTryDeadline&) = delete;

  // Now at `step`: the limit's message names it, and the run is given its moment to end.
  void at(Step step) {
    step_ = step;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(ends_ - std::chrono::steady_clock::now());
    if (step == CAMERA) left += std::chrono::seconds(CAMERA_ENDING_SECONDS);
    long long micro = std::max<long long>(1, left.count());
    itimerval when = {};
    when.it_value.tv_sec = static_cast<time_t>(micro / 1000000);
    when.it_value.tv_usec = static_cast<suseconds_t>(micro % 1000000);
    setitimer(ITIMER_REAL, &when, nullptr);
  }
  // The whole seconds left for the run, at least 1.
  // The same, once `seconds` of it are kept for what comes before the run (the machine's boot).
  std::uint64_t seconds_left_after(std::uint64_t seconds) const {
    return std::max<std::uint64_t>(1, seconds_left() - std::min(seconds_left(), seconds));
  }
  std::uint64_t seconds_left() const {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(ends_ - std::chrono::steady_clock::now()).count();
    return static_cast<std::uint64_t>(std::max<long long>(1, left));
  }

 private:
  static void out_of_time(int) {
    const char* line = said_[step_];
    (void)!write(STDERR_FILENO, line, strlen(line));
    _exit(EXIT_USAGE);
  }

  std::chrono::steady_clock::time_point ends_;
  struct sigaction previous_ {};
  static inline volatile sig_atomic_t step_ = BEFORE;
  static inline char said_[STEPS][512] = {};
};

bool starts_with(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// The package folder, opened once. Every step reads it through that descriptor, as `opened` (the
// checks before the run, the copy into the camera, the checks after it), so that renaming or exchanging
// the folder, or any folder above it, changes nothing of what is checked and run; messages name it as
// the user gave it.
struct PackageFolder {
  std::string given;
  Fd folder;
  std::string opened;  // /proc/self/fd/N/.

  // `text`, which names files below `opened`, naming them below `given`.
  std::string as_given(std::string text) const {
    for (auto at = text.find(opened); at != std::string::npos; at = text.find(opened, at + given.size())) {
      text.replace(at, opened.size(), given);
    }
    return text;
  }
  void as_given(std::vector<Problem>& problems) const {
    for (Problem& problem : problems) problem.message = as_given(problem.message);
  }
};

// Opens the folder `dir`; false after a message.
bool open_package(const std::string& dir, PackageFolder& package) {
  package.given = dir;
  package.folder = Fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!package.folder) return fail("try", dir + ": cannot open the package folder: " + strerror(errno), false);
  package.opened = "/proc/self/fd/" + std::to_string(package.folder.get()) + "/.";
  return true;
}

// The installer to run, and what to say if it carries another key.
struct Installer {
  std::string program;
  std::string rebuild;     // how to give it the package's key
  bool emulated = false;   // an ARM program: under qemu-arm-static, or in the emulated machine
  std::string key_stamp;   // the file where its build noted the key file it was made from, if any
  bool takes_key = false;  // the workstation installer: camfw hands it the key (and the signing key)
};

// Whether the key file that a build noted now holds the key of `key_file`: then the installer, which
// carries another key, was built before that file changed.
bool built_before_the_key_changed(const std::string& key_stamp, const std::string& key_file) {
  std::string stamp, noted, text, error;
  if (key_file.empty() || !read_input(key_stamp, stamp, error)) return false;
  noted = stamp.substr(0, stamp.find('\n'));
  PackageKey now;
  const PackageKey& given = package_key();
  bool same = !noted.empty() && read_input(noted, text, error) && read_key_text(text, noted, now, error) &&
              now.key == given.key && now.iv == given.iv;
  OPENSSL_cleanse(text.data(), text.size());
  return same;
}

// A word of a shell command as the shell reads it back: as it is when it holds nothing the shell
// treats specially, else in single quotes.
std::string shell_word(const std::string& text) {
  if (!text.empty() &&
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./+-=:,@%") ==
          std::string::npos) {
    return text;
  }
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The signing inputs of the build in the folder `build`, as its cache holds them, as options of a
// command that configures it again: the presets clear them, so a rebuild that left them off would make
// an installer that takes packages unsigned. Empty for a build without them.
std::string signing_inputs_of(const std::string& build) {
  std::ifstream cache(build + "/CMakeCache.txt");
  std::string options[3];
  const char* const NAMES[] = {"INSTALLER_SIGNING_KEY", "INSTALLER_PRODUCT", "INSTALLER_RELEASE_FILE"};
  for (std::string line; std::getline(cache, line);) {
    for (std::size_t i = 0; i < std::size(NAMES); ++i) {
      std::string::size_type equals = line.find('=');
      if (line.rfind(std::string(NAMES[i]) + ":", 0) != 0 || equals == std::string::npos || equals + 1 == line.size()) {
        continue;
      }
      options[i] = " ";
      options[i] += shell_word("-D" + std::string(NAMES[i]) + "=" + line.substr(equals + 1));
    }
  }
  return options[0] + options[1] + options[2];
}

int choose_installer(const TryOptions& options, Installer& installer) {
  // The rebuild runs elsewhere: the key file by its absolute path.
  std::error_code no_cwd;
  std::string key = options.key_file.empty() || is_stream(options.key_file)
                        ? "<key file>"
                        : fs::absolute(options.key_file, no_cwd).lexically_normal().string();
  if (!options.installer.empty()) {
    installer = {options.installer,
                 "rebuild " + options.installer + " with -DINSTALLER_KEY_FILE=" + key +
                     signing_inputs_of(fs::path(options.installer).parent_path().string()),
                 options.device || options.vm,
                 fs::path(options.installer).parent_path().string() + "/installer-key-file"};
  } else if (options.device || options.vm) {
    std::string build = camera_build_folder(options.camera_build);
    if (build.empty()) {
      complain("try", std::string(options.vm ? "--vm" : "--device") +
                          " needs the camera build folder: --camera-build DIR or " + CAMERA_BUILD_VARIABLE + "=DIR");
      return -1;
    }
    installer = {build + "/installer",
                 "rebuild the camera build: cmake --preset " + camera_build_preset(build) + " -B " + build +
                     " -DINSTALLER_KEY_FILE=" + key + signing_inputs_of(build) + " && cmake --build " + build,
                 true, build + "/installer-key-file"};
  } else {
    // The workstation installer carries no key: it takes the one given here, so it tries any team's
    // packages without a build of their own.
    if (options.key_file.empty()) {
      return fail("try",
                  "--key-file is needed: the workstation installer takes the package key from it (or name an "
                  "installer built with your key: --installer PROGRAM, or --device for the camera build)",
                  -1);
    }
    installer = {workstation_installer(), "", false, "", true};
  }
  if (access(installer.program.c_str(), X_OK) != 0) {
    complain("try", "no installer at " + installer.program + ": " + strerror(errno));
    return -1;
  }
  return 0;
}

// The public keys an installer's build noted beside it (PROGRAM-signing-key, one base64 text a line).
std::vector<SigningKey> keys_noted_beside(const Installer& installer) {
  std::string text, error;
  std::vector<SigningKey> keys;
  if (!read_input(installer.program + "-signing-key", text, error)) return keys;
  std::istringstream stamp(text);
  for (std::string line; std::getline(stamp, line);) {
    SigningKey key;
    if (signing_key_from_base64(line, key)) keys.push_back(key);
  }
  return keys;
}

// The policy an installer's build noted beside it; none for the workstation installer, which takes the
// policy it is given.
BuildPolicy policy_noted_beside(const Installer& installer) {
  return installer.takes_key ? BuildPolicy() : build_policy_of(installer.program);
}

// The camera's policy as the note about the camera names it: ", which takes ...", or nothing.
std::string policy_text(const BuildPolicy& policy) {
  if (!policy.noted) return "";
  if (policy.is_unsigned || policy.keys.empty()) return ", which takes packages unsigned (its build's notes)";
  std::string keys;
  for (const std::string& key : policy.keys) keys += (keys.empty() ? "" : ", ") + safe_name(key);
  std::string text = ", which takes packages signed by the keys " + keys;
  if (!policy.product.empty()) text += " for product " + safe_name(policy.product);
  if (!policy.release_file.empty()) text += ", of a release no lower than " + safe_name(policy.release_file) + " holds";
  return text + " (its build's notes)";
}

// Whether the installer checks signatures with each of the public keys given. 0, or -1 after a message.
int check_installer_signing_key(const Installer& installer, const std::vector<std::string>& signing_keys) {
  std::vector<SigningKey> given;
  if (load_signing_public_keys("try", signing_keys, given) != 0) return -1;
  if (installer.takes_key) return 0;  // it checks the keys it is given
  std::vector<SigningKey> built = keys_noted_beside(installer);
  bool all = std::all_of(given.begin(), given.end(), [&](const SigningKey& key) {
    return std::find(built.begin(), built.end(), key) != built.end();
  });
  if (all) return 0;
  complain("try", installer.program + (built.empty() ? " does not check signatures" : " checks other signing keys") +
                      ": build one with -DINSTALLER_SIGNING_KEY=" + shown_keys(signing_keys) +
                      " and name it with --installer");
  return -1;
}

// Whether the installer's build noted a signing key beside it.
bool checks_signatures(const Installer& installer, const TryOptions& options) {
  if (installer.takes_key) return !options.signing_keys.empty();
  return !keys_noted_beside(installer).empty();
}

// The files the installer decrypts or leaves (setup/'s and the flash image), as the camera left them.
bool in_the_package(const FileRecord& file) {
  return file.path == FLASH_NAME || starts_with(file.path, std::string(SETUP_NAME) + "/");
}
bool regular(const FileRecord& file) {
  return file.fate == FileFate::decrypted || file.fate == FileFate::not_decrypted || file.fate == FileFate::changed ||
         file.fate == FileFate::plain;
}
// A file to decrypt that was not: a plain file is none (the scripts may change it).
bool missed(const FileRecord& file) {
  return (file.fate == FileFate::not_decrypted || file.fate == FileFate::changed) && !is_plain(file.path);
}

std::string counted(std::size_t count, const CountWords& words) {
  return std::to_string(count) + (count == 1 ? words.one : words.more);
}

struct Verdict {
  std::vector<std::string> causes;
  std::vector<Problem> problems;
  int decrypted = 0, to_decrypt = 0;
};

// The trailer, when the flash image's length fits the other kind of camera and not this one: it was
// sealed for the other kind (the camera's rule, asked of its model for both kinds).
std::string trailer_cause(const std::string& dir, Camera camera) {
  struct stat status;
  if (stat((dir + "/" + FLASH_NAME).c_str(), &status) != 0) return "";
  auto size = static_cast<std::uint64_t>(status.st_size);
  Camera other = other_camera(camera);
  if (decryptable_size(camera, FLASH_NAME, size) || !decryptable_size(other, FLASH_NAME, size)) return "";
  return trailer_size(camera, FLASH_NAME) > 0 ? TRY_NO_TRAILER : TRY_EXTRA_TRAILER;
}

// What the judgement starts from: the files the camera was to decrypt and what became of them.
struct Seen {
  std::vector<const FileRecord*> not_decrypted;
  bool any_named = false;          // a file to decrypt that the installer's lines name
  bool any_undecryptable = false;  // one named by "Unable to decrypt"
};

Seen what_was_seen(const CameraRun& run, Verdict& verdict) {
  Seen seen;
  for (const FileRecord& file : run.files) {
    if (!in_the_package(file)) continue;
    if (file.fate == FileFate::decrypted) {
      ++verdict.to_decrypt;
      ++verdict.decrypted;
    } else if (missed(file)) {
      ++verdict.to_decrypt;
      seen.not_decrypted.push_back(&file);
      seen.any_named = seen.any_named || file.naming != Naming::none;
      seen.any_undecryptable = seen.any_undecryptable || file.naming == Naming::undecryptable;
      verdict.problems.push_back({file.path, KIND_NOT_DECRYPTED, file.path + ": " + fate_text(file)});
    } else if (file.naming == Naming::named) {
      // Any other entry that a line names (a link refused, say); one only noted as met again, or as
      // the name of a file that did not decrypt (counted under that file), is no problem of its own.
      verdict.problems.push_back({file.path, KIND_REPORTED, file.path + ": " + fate_text(file)});
    }
  }
  return seen;
}

// What a refusal of the camera's kind means, and what to do.
const char* refusal_meaning(SignatureFault fault) {
  switch (fault) {
    case SignatureFault::unsigned_package:
      return TRY_REFUSED_NOT_SIGNED;
    case SignatureFault::bad_signature:
      return TRY_REFUSED_BAD_SIGNATURE;
    case SignatureFault::bad_manifest:
      return TRY_REFUSED_BAD_MANIFEST;
    case SignatureFault::unreadable:
    case SignatureFault::not_in_manifest:
    case SignatureFault::missing:
    case SignatureFault::changed:
    case SignatureFault::second_name:
      return TRY_REFUSED_NOT_AS_SIGNED;
    case SignatureFault::not_for_product:
      return TRY_REFUSED_NOT_FOR_PRODUCT;
    case SignatureFault::older_release:
      return TRY_REFUSED_OLDER_RELEASE;
    case SignatureFault::unreadable_release_file:
    case SignatureFault::bad_release_file:
      return TRY_REFUSED_RELEASE_FILE;
  }
  return TRY_REFUSED_NOT_AS_SIGNED;
}

// The installer never got to the package: it did not run at all (a program this machine does not run,
// as a camera build without --device), or it refused the package whole before decrypting anything (an
// installer that checks signatures). Either stands alone.
std::optional<std::string> never_got_to_it(const TryOptions& options, const Installer& installer, const CameraRun& run,
                                           const Verdict& verdict, const Seen& seen) {
  if (verdict.decrypted > 0) return std::nullopt;
  // Its own statuses are 0, 255 and the hand-over's, and there is no hand-over without a file decrypted.
  if (run.status() != 0 && run.status() != 255 && !seen.any_named)
    return formatted(TRY_NOT_STARTED, installer.program.c_str(), run.status());
  // The camera named its refusal (the fate table's): that, by its kind.
  if (run.refused) {
    return formatted(TRY_REFUSED_AS, installer.program.c_str(), refusal_code(run.refusal),
                     refusal_meaning(run.refusal));
  }
  if (run.status() != 255 || verdict.to_decrypt == 0) return std::nullopt;
  // An installer that checks signatures checks the whole package before it decrypts anything: a refusal
  // then names the entry at fault, a file to decrypt among them, while a file it failed to decrypt is
  // named so (and is the key's matter, below).
  if (checks_signatures(installer, options) && !seen.any_undecryptable)
    return formatted(TRY_NOT_SIGNED, installer.program.c_str());
  if (!seen.any_named) return formatted(TRY_REFUSED_WHOLE, installer.program.c_str());
  return std::nullopt;
}

// The installer under test failed to decrypt a file that decrypts under the key file (verify checked
// every file first): it carries another key, for sure, whatever else decrypted by chance under it.
std::optional<std::string> another_key(const TryOptions& options, const Installer& installer, const Seen& seen) {
  if (options.key_file.empty() || installer.takes_key || !seen.any_undecryptable) return std::nullopt;
  std::string key = shown_name(options.key_file);
  std::string stale = built_before_the_key_changed(installer.key_stamp, options.key_file)
                          ? formatted(TRY_STALE_BUILD, key.c_str())
                          : "";
  return formatted(TRY_ANOTHER_KEY, key.c_str(), stale.c_str(), installer.rebuild.c_str());
}

// What the files not decrypted say, by what was seen.
void not_decrypted_cause(const TryOptions& options, const std::string& dir, const Verdict& verdict, const Seen& seen,
                         std::vector<std::string>& causes) {
  std::size_t missed_count = seen.not_decrypted.size();
  if (missed_count == 0) return;
  bool flash = std::any_of(seen.not_decrypted.begin(), seen.not_decrypted.end(),
                           [](const FileRecord* f) { return f->path == FLASH_NAME; });
  std::string trailer = flash ? trailer_cause(dir, options.camera) : "";
  if (!trailer.empty()) {
    causes.push_back(std::string(FLASH_NAME) + " not decrypted: " + trailer);
    if (missed_count > 1) causes.push_back(std::to_string(missed_count - 1) + " more" + TRY_NOT_DECRYPTED);
    return;
  }
  std::string names;
  for (const FileRecord* file : seen.not_decrypted) names += (names.empty() ? "" : ", ") + file->path;
  std::string of = std::to_string(missed_count) + " of " + std::to_string(verdict.to_decrypt) + TRY_NOT_DECRYPTED;
  bool all_undecryptable = std::all_of(seen.not_decrypted.begin(), seen.not_decrypted.end(),
                                       [](const FileRecord* f) { return f->naming == Naming::undecryptable; });
  // Without a key file nothing says which key the package was sealed with: what was seen is said.
  std::string unsure = all_undecryptable && options.key_file.empty() ? TRY_UNDECRYPTABLE_WITHOUT_KEY_FILE : "";
  causes.push_back(of + " (" + names + ")" + unsure);
}

// The installer's status, when it is not 0, with what it means.
void status_cause(const TryOptions& options, const CameraRun& run, std::vector<std::string>& causes) {
  if (run.status() == 0) return;
  // The installer hands over only to a check and a patch it decrypted: one that is missing is named as
  // missing, one that is there as not decrypted.
  std::string missing;
  bool refused = false;
  for (const char* name : HANDOVER_PROGRAM_NAMES) {
    std::string program = std::string(SETUP_NAME) + "/" + name;
    auto file =
        std::find_if(run.files.begin(), run.files.end(), [&](const FileRecord& f) { return f.path == program; });
    if (file == run.files.end()) missing += (missing.empty() ? "" : " and ") + program;
    refused = refused || file == run.files.end() || file->fate != FileFate::decrypted;
  }
  if (!options.no_handover && !run.shell_failed && !missing.empty()) {
    causes.push_back(formatted(TRY_HANDOVER_MISSING, missing.c_str(), run.status()));
    return;
  }
  const char* cause = run.shell_failed      ? TRY_EXEC_FAILED
                      : refused             ? TRY_HANDOVER_REFUSED
                      : options.no_handover ? TRY_INSTALLER_STATUS
                                            : TRY_HANDOVER_FAILED;
  causes.push_back(formatted(cause, run.status()));
}

Verdict judge(const TryOptions& options, const std::string& dir, const Installer& installer, const CameraRun& run) {
  Verdict verdict;
  Seen seen = what_was_seen(run, verdict);
  // The kernel ended processes of the camera: what it left says nothing sure of the package but that.
  if (run.ending == Ending::out_of_memory && run.emulated_machine) {
    verdict.causes.push_back(TRY_OUT_OF_MEMORY_IN_MACHINE);
    return verdict;
  }
  if (run.ending == Ending::out_of_memory) {
    std::uint64_t bound = options.memory_limit_mib != 0 ? options.memory_limit_mib : DEFAULT_MEMORY_LIMIT_MIB;
    verdict.causes.push_back(formatted(TRY_OUT_OF_MEMORY, std::to_string(bound).c_str()));
    return verdict;
  }
  // The emulated machine's kernel panicked: the camera ended there, and with it everything it would say.
  if (run.ending == Ending::kernel_panic) {
    // The panic is the kernel's last word.
    std::string panic = run.kernel_reports.empty() ? "" : safe_line(run.kernel_reports.back());
    verdict.causes.push_back(formatted(TRY_KERNEL_PANIC, panic.c_str()));
    return verdict;
  }
  // A package refused whole had none of its files decrypted, by the refusal: that is its problem, not
  // each file's.
  if (run.refused) verdict.problems.clear();
  for (const auto& alone :
       {never_got_to_it(options, installer, run, verdict, seen), another_key(options, installer, seen)}) {
    if (alone) {
      verdict.causes.push_back(*alone);
      return verdict;
    }
  }
  not_decrypted_cause(options, dir, verdict, seen, verdict.causes);
  std::size_t reported = verdict.problems.size() - seen.not_decrypted.size();
  if (reported > 0) verdict.causes.push_back(counted(reported, TRY_REPORTED));
  status_cause(options, run, verdict.causes);
  return verdict;
}

// The content check of a package tried with --manifest: its manifests, whether the check of the
// package's own files waits for what simcam read of them as it sent them into the camera, and the
// problems of those files, named below the package as verify names them.
struct ContentCheck {
  ManifestPair manifests;
  bool from_the_stream = false;
  std::vector<Problem> before;
};

// The package against both manifests, before the run. With the sealed manifest beside the manifest,
// the check waits for the run: simcam hashes each file's sealed bytes as it reads them from the package
// folder to send them into the camera (from_the_stream_problems). Without it (or with the manifest on
// standard input) each file is decrypted and hashed here, with verify's check, from the package
// folder. Either way the bytes checked are the package folder's, which the camera never reaches (the
// package is copied in): nothing the package's scripts do can change the result. -1 when a manifest
// cannot be read (after a message).
int check_before_the_run(const TryOptions& options, const PackageFolder& package, ContentCheck& check) {
  if (read_manifests("try", options.manifest, check.manifests) != 0) return -1;
  check.from_the_stream = check.manifests.sealed_found;
  if (check.from_the_stream) return 0;
  FileDigestsByPath content = digest_files("try", package.opened, true, options.camera);
  check.before = manifest_problems(check.manifests, content, package.opened, {}, package.opened);
  keep_first_per_file(check.before);
  package.as_given(check.before);
  sort_by_path(check.before);
  return 0;
}

// The package's files against both manifests once simcam has sent them: their sealed bytes as simcam
// hashed them, reading them through the package folder's descriptor, against the sealed manifest. A
// file whose sealed bytes are as sealed has the content the manifest gives it (seal wrote both manifests
// from the same files) when the camera's plaintext agrees; any other file (its sealed bytes differ, a
// manifest does not list it, or the camera left other content) is decrypted and hashed here from the
// package folder, as verify --manifest does, so that what is said of the package is of its own bytes.
std::vector<Problem> from_the_stream_problems(const TryOptions& options, const PackageFolder& package,
                                              const ManifestPair& manifests, const CameraRun& run) {
  // Looked up once per file: hashed, not ordered (the paths of a folder of many files share a long start).
  std::unordered_map<std::string, std::string> sent, after;
  for (const SentRecord& file : run.sent) sent[file.path] = file.sha256;
  for (const FileRecord& file : run.files) {
    if (in_the_package(file) && regular(file)) after[file.path] = file.sha256;
  }
  FileDigestsByPath sealed_files, content;
  std::vector<PackageEntry> surveyed = survey_package(package.opened);
  for (const PackageEntry& entry : surveyed) {
    if (entry.kind == PackageEntry::Kind::link || entry.kind == PackageEntry::Kind::special) continue;
    auto streamed = sent.find(entry.path);
    // In the survey's order, the paths' own: each is added at the end.
    if (streamed != sent.end())
      sealed_files.emplace_hint(sealed_files.end(), entry.path, FileDigests{streamed->second, "", ""});
    auto sealed = manifests.sealed.find(entry.path);
    auto expected = manifests.content.find(entry.path);
    bool as_sealed = streamed != sent.end() && sealed != manifests.sealed.end() && sealed->second == streamed->second;
    auto left = after.find(entry.path);
    bool camera_agrees = run.unreported || (left != after.end() && expected != manifests.content.end() &&
                                            left->second == expected->second);
    if (as_sealed && expected != manifests.content.end() && camera_agrees) {
      content.emplace_hint(content.end(), entry.path, FileDigests{streamed->second, expected->second, ""});
    } else {
      bool decrypt = entry.kind != PackageEntry::Kind::plain;
      content.emplace_hint(
          content.end(), entry.path,
          digest_file(package.opened + "/" + entry.path, decrypt, trailer_size(options.camera, entry.path)));
    }
  }
  std::vector<std::string> listed = ::sealed_files(package.opened, surveyed);  // the package listed once
  std::vector<Problem> problems =
      manifest_problems(manifests, content, package.opened, sealed_files, package.opened, &listed);
  keep_first_per_file(problems);
  package.as_given(problems);
  sort_by_path(problems);
  return problems;
}

// What a difference found only after the run says: the package's file matched the manifest, so the
// camera changed it after decrypting it (the package's scripts, or the installer's own decryption).
struct AfterTheRun {
  const char* kind;     // compare_content's
  const char* message;  // what it says of a file that matched before the run
};
constexpr AfterTheRun AFTER_THE_RUN[] = {{KIND_CONTENT_DIFFERS, TRY_CHANGED_AFTER_DECRYPTION},
                                         {KIND_MISSING, TRY_DELETED_AFTER_DECRYPTION}};

// What the camera left against the manifest, by the digests the supervisor took of the RAM disk, for
// the files that matched it before the run and that no other problem names: a check of the installer's
// decryption and of what ran after it. Each difference is a problem, and they are one cause.
std::vector<Problem> content_after_the_run(const Manifest& manifest, const CameraRun& run,
                                           const std::vector<Problem>& before, std::vector<std::string>& causes) {
  std::set<std::string> named;
  for (const Problem& problem : before) named.insert(problem.file);
  FileDigestsByPath files;
  for (const FileRecord& file : run.files) {
    if (!in_the_package(file)) continue;
    if (missed(file)) named.insert(file.path);  // not decrypted: a problem of its own already
    if (regular(file)) files[file.path] = {"", file.sha256, "the camera could not read it"};
  }
  std::vector<Problem> after = compare_content(files, manifest, RAMDISK);
  std::erase_if(after, [&](const Problem& problem) { return named.count(problem.file) > 0; });
  for (Problem& problem : after) {
    for (const AfterTheRun& reworded : AFTER_THE_RUN) {
      if (problem.kind == reworded.kind) {
        problem = problem_at(RAMDISK, problem.file, KIND_CHANGED_IN_CAMERA, reworded.message);
      }
    }
  }
  sort_by_path(after);
  if (!after.empty()) causes.push_back(counted(after.size(), TRY_CHANGED_IN_CAMERA));
  return after;
}

// The content's problems, before the run and after it, as causes and problems; printed in text, after
// the report (which names what the camera did).
void check_content(const TryOptions& options, const PackageFolder& package, ContentCheck& check, const CameraRun& run,
                   Verdict& verdict) {
  if (check.from_the_stream) check.before = from_the_stream_problems(options, package, check.manifests, run);
  const Manifest& manifest = check.manifests.content;
  const std::vector<Problem>& before = check.before;
  Output output = options.output;
  auto sealed = static_cast<std::size_t>(std::count_if(
      before.begin(), before.end(), [](const Problem& problem) { return problem.kind == KIND_SEALED_DIFFERS; }));
  if (before.size() > sealed) verdict.causes.push_back(counted(before.size() - sealed, TRY_MANIFEST));
  if (sealed > 0) verdict.causes.push_back(counted(sealed, TRY_SEALED_MANIFEST));
  std::vector<Problem> differs = before;
  // A camera ended before it could report left no files to judge: they are unknown, never missing.
  if (!run.unreported) {
    std::vector<Problem> after = content_after_the_run(manifest, run, before, verdict.causes);
    differs.insert(differs.end(), after.begin(), after.end());
  }
  if (output == Output::text) print_problems(differs);
  verdict.problems.insert(verdict.problems.end(), differs.begin(), differs.end());
}

// The package folder against its state before try read it: a change is the first cause, since it
// makes every other finding one about a package that may not be the one that ran.
void note_changes_while_tried(const PackageFolder& package, const FolderState& before, bool before_whole, Output output,
                              Verdict& verdict) {
  FolderState after;
  bool after_whole = folder_state(package.opened, after);
  std::string changed = first_difference(before, after);
  // What could be read before and cannot now changed too, though no entry read shows it.
  if (changed.empty() && before_whole && !after_whole) changed = ".";
  if (changed.empty()) return;
  std::string shown = changed == "." ? package.given : package.given + "/" + changed;
  Problem problem{changed, KIND_CHANGED_DURING_TRY, shown + ": " + TRY_PACKAGE_CHANGED_FILE};
  if (output == Output::text) print_problems({problem});
  verdict.problems.insert(verdict.problems.begin(), problem);
  verdict.causes.insert(verdict.causes.begin(), formatted(TRY_PACKAGE_CHANGED, changed.c_str()));
}

// The folder's path as given against the folder opened and tried: if the path is gone or names another
// folder now, the verdict would name a package that is not the one tried. Comes first, like a change.
void note_folder_moved(const PackageFolder& package, Output output, Verdict& verdict) {
  struct stat opened, named;
  if (fstat(package.folder.get(), &opened) != 0) return;
  if (stat(package.given.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
    return;
  }
  std::string moved = formatted(TRY_FOLDER_MOVED, package.given.c_str());
  Problem problem{".", KIND_CHANGED_DURING_TRY, package.given + ": " + moved};
  if (output == Output::text) print_problems({problem});
  verdict.problems.insert(verdict.problems.begin(), problem);
  verdict.causes.insert(verdict.causes.begin(), moved);
}

nlohmann::json file_json(const FileRecord& file) {
  nlohmann::json entry = {{"path", file.path}, {"fate", fate_text(file)}, {"status", code_of(file.fate)}};
  if (regular(file)) entry["size"] = file.size;
  if (file.naming != Naming::none) entry["reason"] = code_of(file.naming);
  if (file.fate == FileFate::link) entry["target"] = file.target;
  if (!file.sha256.empty()) entry["sha256"] = file.sha256;
  return entry;
}

nlohmann::json report_json(const CameraRun& run) {
  // Ended before it could report: what it would have said is unknown, so left out rather than guessed.
  nlohmann::json kernel = run.kernel_reports;
  if (run.unreported) {
    nlohmann::json unknown = {{"ending", code_of(run.ending)}, {"reported", false}};
    if (run.emulated_machine) unknown["kernel_reports"] = kernel;
    return unknown;
  }
  nlohmann::json processes = nlohmann::json::array(), files = nlohmann::json::array(),
                 services = nlohmann::json::array();
  for (const ProcessRecord& process : run.processes) {
    processes.push_back({{"name", process.name}, {"fate", code_of(process.fate)}});
  }
  for (const FileRecord& file : run.files) files.push_back(file_json(file));
  for (const std::string& service : run.services_stopped) services.push_back(service);
  return {{"ending", code_of(run.ending)},
          {"reported", true},
          {"installer_status", run.status()},
          {"services_stopped", services},
          {"processes", processes},
          {"package_file", code_of(run.package_file)},
          {"ramdisk_kib", run.ramdisk_kib},
          {"refusal", run.refused ? nlohmann::json(refusal_code(run.refusal)) : nlohmann::json()},
          {"release_floor", run.release_file_given ? nlohmann::json{{"file", safe_name(run.release_file)},
                                                                    {"before", safe_name(run.floor_before)},
                                                                    {"after", safe_name(run.floor_after)}}
                                                   : nlohmann::json()},
          {"files", files},
          {"stdout", run.out.bytes},
          {"stderr", run.err.bytes},
          {"output_dropped", run.out.dropped + run.err.dropped},
          {"emulated_machine", run.emulated_machine},
          {"kernel_reports", kernel}};
}

// Verifies the package before it is tried, when a key file is given: that every file it is to decrypt
// decrypts under the key, what the installer would refuse, the signature. (Its content against a
// manifest is no reason not to try it: that is checked next, and its differences are causes of the
// verdict.) Nothing when it may be tried; else the exit status, after the problems and the verdict.
std::optional<int> verify_first(const TryOptions& options, const PackageFolder& package) {
  const std::string& dir = package.given;
  bool json = options.output == Output::json;
  if (options.key_file.empty()) {
    if (!options.manifest.empty()) return fail("try", "--manifest needs --key-file", EXIT_USAGE);
    return std::nullopt;
  }
  if (load_package_key("try", options.key_file) != 0) return EXIT_USAGE;
  Findings findings;
  VerifyOptions verify{.key_file = options.key_file,
                       .camera = options.camera,
                       .manifest = "",
                       .signing_keys = options.signing_keys,
                       .product = options.product,
                       .release_floor = options.release_floor,
                       .output = options.output,
                       .dir = package.opened,
                       .camera_given = options.camera_given,
                       .record = options.record};
  if (verify_package("try", verify, findings) != 0) return EXIT_USAGE;
  package.as_given(findings.problems);
  for (std::string& hint : findings.hints) hint = package.as_given(hint);
  if (findings.problems.empty()) {
    if (!json && verbosity() != Verbosity::quiet) {
      std::string signature = options.signing_keys.empty() ? ""
                                                           : " (as signed under " + shown_keys(options.signing_keys) +
                                                                 ": " + claims_text(findings.claims) + ")";
      print_line(dir + ": verified under " + shown_name(options.key_file) + signature);
    }
    return std::nullopt;
  }
  std::string verdict = formatted(TRY_NOT_TRIED, dir.c_str(), shown_name(options.key_file).c_str(),
                                  static_cast<int>(findings.problems.size()), where_named(options.output));
  if (json) {
    nlohmann::json document = {{"schema_version", JSON_SCHEMA_VERSION},
                               {"command", "try"},
                               {"package", dir},
                               {"clean", false},
                               {"tried", false},
                               {"problems", to_json(findings.problems)},
                               {"hints", findings.hints},
                               {"verdict", verdict}};
    printf("%s\n", json_text(document).c_str());
  } else {
    print_problems(findings.problems);
    print_hints(findings.hints);
    print_line(verdict);
  }
  return EXIT_PROBLEMS;
}

// The package key for the workstation installer, in a descriptor that only this process and what it
// starts can read (never a file, never the command line), and the signing key it is to check.
bool hand_over_keys(const TryOptions& options, Fd& key, std::vector<std::pair<std::string, std::string>>& environment) {
  key = Fd(memfd_create("package-key", 0));  // inherited: the camera gives it to the installer alone
  const PackageKey& loaded = package_key();
  std::string line = loaded.key_hex + " " + loaded.iv_hex + "\n";
  bool written = key && write_all(key.get(), line.data(), line.size());
  OPENSSL_cleanse(line.data(), line.size());
  if (!written) return fail("try", std::string("cannot hand the key to the installer: ") + strerror(errno), false);
  environment.emplace_back(KEY_DESCRIPTOR_VARIABLE, std::to_string(key.get()));
  // The camera's policy: its keys, product and floor, which only this workstation installer takes so.
  if (!options.signing_keys.empty()) {
    SigningPolicy policy;
    if (policy_from_options("try", options.signing_keys, options.product, options.release_floor, policy) != 0) {
      return false;
    }
    std::string keys;
    for (const SigningKey& key : policy.keys) {
      if (!keys.empty()) keys += ",";
      keys += signing_key_to_base64(key);
    }
    environment.emplace_back(SIGNING_KEY_VARIABLE, keys);
    if (!options.product.empty()) environment.emplace_back(PRODUCT_VARIABLE, options.product);
    if (!options.release_floor.empty()) environment.emplace_back(RELEASE_FLOOR_VARIABLE, options.release_floor);
  }
  return true;
}

// The progress of the camera's long steps on a terminal: the copy in, the installer's run, the check.
class CameraProgress {
 public:
  void heard(const ProgressRecord& record) {
    if (record.step != step_) {
      shown_.reset();
      step_ = record.step;
      const char* what = step_ == STEP_COPYING   ? TRY_STEP_COPYING
                         : step_ == STEP_RUNNING ? TRY_STEP_RUNNING
                                                 : TRY_STEP_CHECKING;
      shown_ = std::make_unique<Progress>(
          what, record.total, step_ == STEP_RUNNING ? Progress::Shows::seconds : Progress::Shows::rate_and_time_left);
    }
    shown_->advance_to(record.done);
  }

 private:
  std::string step_;
  std::unique_ptr<Progress> shown_;
};

// The simulated camera's command line, and what is added to its environment.
struct CameraCommand {
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> environment;
  int package = -1;  // the package folder's descriptor, which the camera reads it through
  // An empty folder laid beside the RAM disk, when the release file to lay lies there.
  std::unique_ptr<TemporaryFolder> outside;
};

pid_t start_camera(CameraCommand& command, int table) {
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child == 0) {
    // A camera without its key or its table would be judged as if it ran: it does not run at all.
    for (const auto& [name, value] : command.environment) {
      if (setenv(name.c_str(), value.c_str(), 1) != 0) _exit(127);
    }
    if (fcntl(table, F_SETFD, 0) != 0 || fcntl(command.package, F_SETFD, 0) != 0) _exit(127);
    std::vector<char*> argv;
    for (std::string& arg : command.argv) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return child;
}

int wait_for(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads the table from the camera's pipe, showing the progress that comes before it.
bool read_table(int fd, CameraProgress* progress, CameraRun& run, std::string& error) {
  StreamReader in(fd);
  std::string line;
  while (in.line(line)) {
    ProgressRecord record;
    if (!read_progress(line, record)) return read_camera_run_after(line, in, run, error);
    if (progress != nullptr) progress->heard(record);
  }
  error = in.error().empty() ? "no table" : in.error();
  return false;
}

std::uint64_t package_bytes(const std::string& dir) {
  std::uint64_t total = 0;
  for (const PackageEntry& entry : survey_package(dir)) total += entry.size;
  return total;
}

CameraCommand camera_command(const TryOptions& options, const Installer& installer, const std::string& dir, int table,
                             bool progress, std::uint64_t seconds, bool sealed_digests) {
  CameraCommand command;
  command.argv = {simcam_program(), "--table-fd", std::to_string(table),  "--stdin",
                  "/dev/null",      "--timeout",  std::to_string(seconds)};
  // camfw prints the camera's report itself, after the progress lines: simcam prints none.
  command.argv.push_back("--quiet");
  if (progress) command.argv.push_back("--progress");
  if (options.memory_limit_mib != 0)
    command.argv.insert(command.argv.end(), {"--memory-limit", std::to_string(options.memory_limit_mib)});
  if (!options.manifest.empty()) command.argv.push_back("--digests");
  if (sealed_digests) command.argv.push_back("--sealed-digests");
  if (options.vm) {
    command.argv.push_back("--vm");
  } else if (installer.emulated) {
    command.argv.insert(command.argv.end(), {"--emulator", "qemu-arm-static"});
  }
  if (options.camera == Camera::with_sealcheck) command.argv.push_back("--sealcheck");
  if (options.onvif) command.argv.insert(command.argv.end(), {"--onvif", "1"});
  if (!options.camera_state.empty()) command.argv.insert(command.argv.end(), {"--camera-state", options.camera_state});
  if (!options.camera_release_floor.empty()) {
    command.argv.insert(command.argv.end(), {"--camera-release-floor", options.camera_release_floor});
    if (policy_noted_beside(installer).release_file.rfind("/mnt/outside/", 0) == 0) {
      std::error_code no_tmp;
      command.outside =
          std::make_unique<TemporaryFolder>((fs::temp_directory_path(no_tmp) / "camfw-outside.XXXXXX").string());
      command.argv.insert(command.argv.end(), {"--outside", command.outside->path()});
    }
  }
  command.argv.insert(command.argv.end(), {installer.program, dir});
  if (options.no_handover) command.argv.insert(command.argv.end(), {"--", "-d"});
  return command;
}

// Runs the installer on a copy of DIR in the simulated camera. The exit status when the camera gave no
// whole table (after a message), else nothing.
std::optional<int> run_in_camera(const TryOptions& options, const Installer& installer, const PackageFolder& package,
                                 WholeTryDeadline& deadline, bool sealed_digests, CameraRun& run) {
  const std::string& dir = package.given;
  bool shown = options.output == Output::text && verbosity() != Verbosity::quiet && isatty(STDERR_FILENO) &&
               package_bytes(package.opened) > PROGRESS_FROM;
  int table[2];
  if (pipe2(table, O_CLOEXEC) != 0)
    return fail("try", std::string("cannot make a pipe: ") + strerror(errno), EXIT_USAGE);
  Fd reading(table[0]), writing(table[1]);
  CameraCommand command = camera_command(
      options, installer, package.opened, writing.get(), shown,
      options.vm ? deadline.seconds_left_after(MACHINE_BOOT_SECONDS) : deadline.seconds_left(), sealed_digests);
  command.package = package.folder.get();
  Fd key;
  if (installer.takes_key && !hand_over_keys(options, key, command.environment)) return EXIT_USAGE;
  // The camera model may come from the record beside the package: say which one the camera plays.
  note("try", formatted("running %s%s on a copy of %s in the %s, one of %s%s", installer.program.c_str(),
                        options.vm           ? ""
                        : installer.emulated ? " under qemu-arm-static"
                                             : "",
                        dir.c_str(), options.vm ? TRY_EMULATED_CAMERA_SAID : TRY_SIMULATED_CAMERA,
                        camera_judged(options.camera, options.camera_given, options.record).c_str(),
                        policy_text(policy_noted_beside(installer)).c_str()));
  deadline.at(WholeTryDeadline::CAMERA);
  pid_t camera = start_camera(command, writing.get());
  writing.reset();
  key.reset();  // the camera has it: no longer camfw's business
  if (camera < 0) return fail("try", std::string("cannot start the simulated camera: ") + strerror(errno), EXIT_USAGE);
  set_running_child(camera);
  std::optional<CameraProgress> progress;
  if (shown) progress.emplace();
  std::string error;
  bool whole = read_table(reading.get(), progress ? &*progress : nullptr, run, error);
  progress.reset();
  int status = wait_for(camera);
  set_running_child(0);
  deadline.at(WholeTryDeadline::AFTER);
  if (int signal = interrupting_signal(); signal != 0) {
    return fail("try",
                std::string("interrupted (") + strsignal(signal) +
                    "); the camera was ended, nothing was tried "
                    "to the end",
                128 + signal);
  }
  if (!whole) {
    return fail("try",
                std::string("the ") + (options.vm ? TRY_EMULATED_CAMERA : TRY_SIMULATED_CAMERA) + " " +
                    command.argv[0] + " failed (status " + std::to_string(status) + ", " + error +
                    "); nothing was tried",
                EXIT_USAGE);
  }
  bool report = options.output == Output::text && verbosity() != Verbosity::quiet;
  if (report) {
    printf("== %s: installer %s\n%s", options.vm ? TRY_EMULATED_CAMERA : TRY_SIMULATED_CAMERA,
           installer.program.c_str(), report_text(run, options.timeout_seconds).c_str());
  }
  if (run.ending == Ending::timed_out) {
    const char* how_far = report                           ? TRY_TIMED_OUT_SHOWN
                          : options.output == Output::json ? TRY_TIMED_OUT_JSON
                                                           : TRY_TIMED_OUT_QUIET;
    return fail("try", formatted(TRY_TIMED_OUT, std::to_string(options.timeout_seconds).c_str(), how_far), EXIT_USAGE);
  }
  return std::nullopt;
}

// The verdict line, and the JSON document or the line alone.
void print_verdict(const TryOptions& options, const std::string& dir, const Installer& installer, const CameraRun& run,
                   const Verdict& verdict) {
  bool clean = verdict.causes.empty();
  std::string line = dir + ": ";
  if (clean) {
    line += formatted(options.no_handover ? TRY_CLEAN_DECRYPTED : TRY_CLEAN,
                      options.vm ? TRY_EMULATED_CAMERA : TRY_SIMULATED_CAMERA) +
            std::to_string(verdict.decrypted) + (options.no_handover ? TRY_CLEAN_NO_HANDOVER : TRY_CLEAN_HANDED_OVER);
    // A file changed after sealing may still decrypt: say what was not checked.
    if (options.manifest.empty() && options.signing_keys.empty()) line += TRY_CONTENT_NOT_CHECKED;
  } else {
    line += TRY_NOT_CLEAN;
    for (size_t i = 0; i < verdict.causes.size(); ++i) line += (i == 0 ? "" : "; ") + verdict.causes[i];
  }
  if (options.output == Output::json) {
    nlohmann::json document = {{"schema_version", JSON_SCHEMA_VERSION},
                               {"command", "try"},
                               {"package", dir},
                               {"installer", installer.program},
                               {"tried", true},
                               {"clean", clean},
                               {"causes", verdict.causes},
                               {"refusal", run.refused ? nlohmann::json(refusal_code(run.refusal)) : nlohmann::json()},
                               {"problems", to_json(verdict.problems)},
                               {"report", report_json(run)},
                               {"verdict", line}};
    printf("%s\n", json_text(document).c_str());
  } else {
    print_line(line);  // the folder's name and the package's as the one escaping shows them
  }
}

}  // namespace

int try_command(const TryOptions& options) {
  std::string dir = without_trailing_slash(options.dir);
  if (!is_folder(dir)) return fail("try", dir + ": not a folder", EXIT_USAGE);
  Installer installer;
  if (choose_installer(options, installer) != 0) return EXIT_USAGE;
  if (!options.signing_keys.empty() && options.key_file.empty()) {
    return fail("try", "--signing-key needs --key-file: the package is verified before it is tried", EXIT_USAGE);
  }
  if (!options.signing_keys.empty() && check_installer_signing_key(installer, options.signing_keys) != 0) {
    return EXIT_USAGE;
  }
  // The folder as it stands before anything reads it: checked against it again after the run, so that
  // no one who can write there passes one package to the checks and another to the camera.
  WholeTryDeadline deadline(options.timeout_seconds, options.vm);
  PackageFolder package;
  if (!open_package(dir, package)) return EXIT_USAGE;
  FolderState before_state;
  bool before_whole = folder_state(package.opened, before_state);
  if (!before_whole) {
    warn("try", "warning: part of " + safe_name(dir) + " cannot be read: a change there while it is tried goes unseen");
  }
  if (!options.camera_release_floor.empty()) {
    std::uint64_t floor = 0;
    if (!release_floor_of_text(options.camera_release_floor, floor) || options.camera_release_floor.back() == '\n') {
      return fail("try",
                  "--camera-release-floor " + safe_name(options.camera_release_floor) +
                      ": a release number (a non-negative decimal number)",
                  EXIT_USAGE);
    }
    if (policy_noted_beside(installer).release_file.empty()) {
      return fail("try",
                  "--camera-release-floor: " + installer.program +
                      " has no release file (its build noted none beside it: build it with INSTALLER_RELEASE_FILE)",
                  EXIT_USAGE);
    }
  }
  // The camera played is its build's: the package is checked for the product it was built for, as the
  // camera will check it, before the run.
  TryOptions played = options;
  BuildPolicy noted = policy_noted_beside(installer);
  if (!noted.product.empty() && !options.signing_keys.empty()) {
    if (!options.product.empty() && options.product != noted.product) {
      return fail("try",
                  "--product " + safe_name(options.product) + ", but " + installer.program + " was built for product " +
                      safe_name(noted.product) + " (its build's notes)",
                  EXIT_USAGE);
    }
    played.product = noted.product;
  }
  if (std::optional<int> refused = verify_first(played, package)) return *refused;
  ContentCheck content;
  if (!options.manifest.empty() && check_before_the_run(options, package, content) != 0) return EXIT_USAGE;

  InterruptionGuard guard;
  CameraRun run;
  if (std::optional<int> failed = run_in_camera(options, installer, package, deadline, content.from_the_stream, run)) {
    return *failed;
  }
  Verdict verdict = judge(options, package.opened, installer, run);
  if (!options.manifest.empty()) check_content(options, package, content, run, verdict);
  note_changes_while_tried(package, before_state, before_whole, options.output, verdict);
  note_folder_moved(package, options.output, verdict);
  print_verdict(options, dir, installer, run, verdict);
  return verdict.causes.empty() ? EXIT_CLEAN : EXIT_PROBLEMS;
}
