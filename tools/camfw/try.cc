// camfw try: runs an installer on a copy of a package in the simulated camera, reads what the
// camera saw, and gives one verdict.
#include <sys/stat.h>
#include <openssl/crypto.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "camera/package.h"
#include "decrypt/fd.h"
#include "installer/key_from_tool.h"
#include "decrypt/format.h"
#include "tools/camfw/camera_view.h"
#include "tools/camfw/input.h"
#include "tools/camfw/interruption.h"
#include "tools/camfw/json.h"
#include "tools/camfw/temporary_folder.h"
#include "tools/camfw/signing.h"
#include "tools/camfw/content.h"
#include "tools/camfw/locations.h"
#include "tools/camfw/messages.h"
#include "tools/camfw/survey.h"
#include "tools/camfw/verify.h"

namespace fs = std::filesystem;

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// What the simulated camera wrote into its results folder.
struct CameraReport {
  int status = -1;
  std::vector<std::string> services_stopped;
  std::vector<std::pair<std::string, std::string>> processes;  // name, fate
  std::vector<std::pair<std::string, std::string>> files;      // path in the package, fate
  std::string package_file, out, err;
  long ramdisk_kib = 0;
};

bool read_report(const std::string& results, CameraReport& report) {
  std::string status = read_text(results + "/status");
  if (status.empty()) return false;
  report.status = atoi(status.c_str());
  report.services_stopped = lines_of(read_text(results + "/services_stopped"));
  for (const std::string& path : {std::string("/processes"), std::string("/files")}) {
    auto& into = path == "/files" ? report.files : report.processes;
    for (const std::string& line : lines_of(read_text(results + path))) {
      auto tab = line.find('\t');
      into.emplace_back(line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1));
    }
  }
  auto package_file = lines_of(read_text(results + "/package_file"));
  report.package_file = package_file.empty() ? "" : package_file[0];
  report.ramdisk_kib = atol(read_text(results + "/ramdisk_kib").c_str());
  report.out = read_text(results + "/stdout");
  report.err = read_text(results + "/stderr");
  return true;
}

bool starts_with(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

template <class... Values>
std::string format(const char* pattern, Values... values) {
  char line[4096];
  snprintf(line, sizeof line, pattern, values...);
  return line;
}

// Whether `line` names `path` whole: not as the start of a longer name ("setup/tool" in
// "setup/tool2" or "setup/tool/x").
bool names_whole(const std::string& line, const std::string& path) {
  for (auto at = line.find(path); at != std::string::npos; at = line.find(path, at + 1)) {
    auto end = at + path.size();
    bool starts = at == 0 || line[at - 1] == ' ';
    bool ends = end == line.size() || line[end] == ' ';
    if (starts && ends) return true;
  }
  return false;
}

// Whether every line of the installer's output that names the entry (at its place on the camera) is
// the note on another name of a file done already (a link inside the tree, met after its target), or
// names a link whose target did not decrypt (counted already under the target's own path).
bool only_noted_as_done(const CameraReport& report, const std::string& path) {
  std::string camera_path = std::string(RAMDISK) + "/" + path;
  bool named = false;
  for (const std::string& line : lines_of(report.out + report.err)) {
    if (!names_whole(line, camera_path)) continue;
    named = true;
    if (line != MSG_ALREADY_DONE_OPENING + camera_path && line != MSG_UNABLE_TO_DECRYPT_OPENING + camera_path) {
      return false;
    }
  }
  return named;
}

// Runs a program and waits for it, with `environment` (NAME, value pairs) added to its own; its exit
// status, or -1 when it cannot be started.
int run(std::vector<std::string> command, const std::vector<std::pair<std::string, std::string>>& environment) {
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    for (std::string& arg : command) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  set_running_child(child);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      set_running_child(0);
      return -1;
    }
  }
  set_running_child(0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The installer to run, and what to say if it carries another key.
struct Installer {
  std::string program;
  std::string rebuild;  // how to give it the package's key
  bool emulated = false;
  std::string key_stamp;  // the file where its build noted the key file it was made from, if any
  bool takes_key = false;  // the workstation installer: camfw hands it the key (and the signing key)
};

// Whether the key file that a build noted now holds the key of `key_file`: then the installer, which
// carries another key, was built before that file changed.
bool built_before_the_key_changed(const std::string& key_stamp, const std::string& key_file) {
  std::ifstream stamp(key_stamp);
  std::string noted;
  if (key_file.empty() || !std::getline(stamp, noted) || noted.empty()) return false;
  PackageKey now, given;
  std::string error;
  return read_key_file(noted, now, error) && (given = package_key(), true) && now.key == given.key &&
         now.iv == given.iv;
}

int choose_installer(const TryOptions& options, Installer& installer) {
  // The rebuild runs elsewhere: the key file by its absolute path.
  std::error_code no_cwd;
  std::string key = options.key_file.empty() || is_stream(options.key_file)
                        ? "<key file>"
                        : fs::absolute(options.key_file, no_cwd).lexically_normal().string();
  if (!options.installer.empty()) {
    installer = {options.installer, "rebuild " + options.installer + " with -DINSTALLER_KEY_FILE=" + key,
                 options.device, fs::path(options.installer).parent_path().string() + "/installer-key-file"};
  } else if (options.device) {
    std::string build = camera_build_folder(options.camera_build);
    if (build.empty()) {
      complain("try", std::string("--device needs the camera build folder: --camera-build DIR or ") +
                          CAMERA_BUILD_VARIABLE + "=DIR");
      return -1;
    }
    installer = {build + "/installer",
                 "rebuild the camera build: cmake --preset " + camera_build_preset(build) + " -B " + build +
                     " -DINSTALLER_KEY_FILE=" + key + " && cmake --build " + build,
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
  std::ifstream stamp(installer.program + "-signing-key");
  std::vector<SigningKey> keys;
  for (std::string line; std::getline(stamp, line);) {
    SigningKey key;
    if (signing_key_from_base64(line, key)) keys.push_back(key);
  }
  return keys;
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

struct Verdict {
  std::vector<std::string> causes;
  std::vector<Problem> problems;
  int decrypted = 0, to_decrypt = 0;
};

std::string trailer_cause(const std::string& dir, Camera camera) {
  struct stat status;
  if (stat((dir + "/" + FLASH_NAME).c_str(), &status) != 0) return "";
  bool trailer = status.st_size % CIPHER_BLOCK_SIZE == FLASH_TRAILER_SIZE;
  if (camera == Camera::without_sealcheck && !trailer) {
    return TRY_NO_TRAILER;
  }
  if (camera == Camera::with_sealcheck && trailer) {
    return TRY_EXTRA_TRAILER;
  }
  return "";
}

Verdict judge(const TryOptions& options, const std::string& dir, const Installer& installer,
              const CameraReport& report) {
  Verdict verdict;
  std::vector<std::string> not_decrypted;
  int named = 0;  // files not decrypted that the installer named (a file it tried and failed on)
  for (const auto& [path, fate] : report.files) {
    bool package_file = path == FLASH_NAME || starts_with(path, std::string(SETUP_NAME) + "/");
    if (!package_file) continue;
    if (starts_with(fate, "decrypted")) {
      ++verdict.to_decrypt;
      ++verdict.decrypted;
    } else if (starts_with(fate, "not decrypted")) {
      ++verdict.to_decrypt;
      named += fate.find("reported") != std::string::npos ? 1 : 0;
      not_decrypted.push_back(path);
      verdict.problems.push_back({path, KIND_NOT_DECRYPTED, path + ": " + fate});
    } else if (fate.find("reported") != std::string::npos && !only_noted_as_done(report, path)) {
      verdict.problems.push_back({path, KIND_REPORTED, path + ": " + fate});
    }
  }
  size_t missed = not_decrypted.size();
  // The installer never ran, or ended before it decrypted or named anything (its own statuses are 0,
  // 255 and the hand-over's, and there was no hand-over without a file decrypted): a program this
  // machine does not run (an ARM build without --device), say.
  if (verdict.decrypted == 0 && named == 0 && report.status != 0 && report.status != 255) {
    verdict.causes.push_back(format(TRY_NOT_STARTED, installer.program.c_str(), report.status));
    return verdict;
  }
  // An installer that refuses a package before it decrypts anything (one that checks signatures, on a
  // package not signed for it) names no file it failed to decrypt: that, not the key, is the cause.
  bool refused_whole = report.status == 255 && verdict.decrypted == 0 && verdict.to_decrypt > 0 && named == 0;
  if (refused_whole && checks_signatures(installer, options)) {
    verdict.causes.push_back(format(TRY_NOT_SIGNED, installer.program.c_str()));
    return verdict;
  }
  if (refused_whole) {
    verdict.causes.push_back(format(TRY_REFUSED_WHOLE, installer.program.c_str()));
    return verdict;
  }
  std::string of = std::to_string(missed) + " of " + std::to_string(verdict.to_decrypt) + TRY_NOT_DECRYPTED;
  if (missed > 1 && missed == static_cast<size_t>(verdict.to_decrypt)) {
    std::string which = options.key_file.empty() ? TRY_THIS_PACKAGE : shown_name(options.key_file);
    std::string stale = built_before_the_key_changed(installer.key_stamp, options.key_file)
                            ? format(TRY_STALE_BUILD, shown_name(options.key_file).c_str())
                            : "";
    verdict.causes.push_back(of + TRY_ANOTHER_KEY + which + stale + "; " + installer.rebuild);
  } else if (missed > 0) {
    bool flash = std::find(not_decrypted.begin(), not_decrypted.end(), FLASH_NAME) != not_decrypted.end();
    std::string trailer = flash ? trailer_cause(dir, options.camera) : "";
    if (flash && !trailer.empty()) {
      verdict.causes.push_back(std::string(FLASH_NAME) + " not decrypted: " + trailer);
      if (missed > 1) verdict.causes.push_back(std::to_string(missed - 1) + " more" + TRY_NOT_DECRYPTED);
    } else {
      std::string names;
      for (const std::string& name : not_decrypted) names += (names.empty() ? "" : ", ") + name;
      verdict.causes.push_back(of + " (" + names + ")");
    }
  }
  size_t reported = verdict.problems.size() - missed;
  if (reported > 0) verdict.causes.push_back(std::to_string(reported) + TRY_REPORTED);
  if (report.status != 0) {
    bool exec_failed = report.err.find("Exec fail") != std::string::npos;
    // The installer hands over only to a check and a patch it decrypted: one that is missing is
    // named as missing, one that is there as not decrypted.
    std::string missing;
    bool handover_refused = false;
    for (const char* name : HANDOVER_PROGRAM_NAMES) {
      std::string program = std::string(SETUP_NAME) + "/" + name;
      auto file = std::find_if(report.files.begin(), report.files.end(),
                               [&](const auto& entry) { return entry.first == program; });
      if (file == report.files.end()) missing += (missing.empty() ? "" : " and ") + program;
      handover_refused = handover_refused || file == report.files.end() || !starts_with(file->second, "decrypted");
    }
    if (!options.no_handover && !exec_failed && !missing.empty()) {
      verdict.causes.push_back(format(TRY_HANDOVER_MISSING, missing.c_str(), report.status));
    } else {
      const char* cause = exec_failed           ? TRY_EXEC_FAILED
                          : handover_refused    ? TRY_HANDOVER_REFUSED
                          : options.no_handover ? TRY_INSTALLER_STATUS
                                                : TRY_HANDOVER_FAILED;
      verdict.causes.push_back(format(cause, report.status));
    }
  }
  return verdict;
}

nlohmann::json report_json(const CameraReport& report) {
  nlohmann::json processes = nlohmann::json::array(), files = nlohmann::json::array();
  for (const auto& [name, fate] : report.processes) processes.push_back({{"name", name}, {"fate", fate}});
  for (const auto& [path, fate] : report.files) files.push_back({{"path", path}, {"fate", fate}});
  return {{"installer_status", report.status},
          {"services_stopped", report.services_stopped},
          {"processes", processes},
          {"package_file", report.package_file},
          {"ramdisk_kib", report.ramdisk_kib},
          {"files", files},
          {"stdout", report.out},
          {"stderr", report.err}};
}

// Verifies the package before it is tried, when a key file is given. Nothing when it may be tried;
// else the exit status, after the problems and the verdict.
std::optional<int> verify_first(const TryOptions& options, const std::string& dir) {
  bool json = options.output == Output::json;
  if (options.key_file.empty()) {
    if (!options.manifest.empty()) return fail("try", "--manifest needs --key-file", EXIT_USAGE);
    return std::nullopt;
  }
  if (load_package_key("try", options.key_file) != 0) return EXIT_USAGE;
  Findings findings;
  VerifyOptions verify{options.key_file, options.camera,        options.manifest, options.signing_keys,
                       options.product,  options.release_floor, options.output,   dir,
                       options.camera_given, options.record};
  if (verify_package("try", verify, findings) != 0) return EXIT_USAGE;
  if (findings.problems.empty()) {
    if (!json && verbosity() != Verbosity::quiet) {
      std::string signature = options.signing_keys.empty() ? ""
                                                           : " (as signed under " + shown_keys(options.signing_keys) +
                                                                 ": " + claims_text(findings.claims) + ")";
      printf("%s: verified under %s%s\n", dir.c_str(), shown_name(options.key_file).c_str(), signature.c_str());
    }
    return std::nullopt;
  }
  std::string verdict = format(TRY_NOT_TRIED, dir.c_str(), shown_name(options.key_file).c_str(),
                               static_cast<int>(findings.problems.size()), where_named(options.output));
  if (json) {
    nlohmann::json document = {{"schema_version", JSON_SCHEMA_VERSION},
                               {"command", "try"},          {"package", dir},
                               {"clean", false},            {"tried", false},
                               {"problems", to_json(findings.problems)}, {"hints", findings.hints},
                               {"verdict", verdict}};
    printf("%s\n", json_text(document).c_str());
  } else {
    print_problems(findings.problems);
    print_hints(findings.hints);
    printf("%s\n", verdict.c_str());
  }
  return EXIT_PROBLEMS;
}

// The package key for the workstation installer, in a descriptor that only this process and what it
// starts can read (never a file, never the command line), and the signing key it is to check.
bool hand_over_keys(const TryOptions& options, Fd& key, std::vector<std::pair<std::string, std::string>>& environment) {
  key = Fd(memfd_create("package-key", 0));  // inherited: the installer reads it, and closes it
  const PackageKey& loaded = package_key();
  std::string line = loaded.key_hex + " " + loaded.iv_hex + "\n";
  bool written = key && write(key.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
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

// Runs the installer on a copy of DIR in the simulated camera, keeping the RAM disk's final contents
// in `kept` when a manifest is to be checked. False after a message when the camera could not run it.
bool run_in_camera(const TryOptions& options, const Installer& installer, const std::string& dir,
                   const std::string& work, CameraReport& report) {
  std::string results = work + "/results";
  std::vector<std::string> command = {simcam_program(), "--results", results};
  if (options.output == Output::json || verbosity() == Verbosity::quiet) command.push_back("--quiet");
  if (installer.emulated) command.insert(command.end(), {"--emulator", "qemu-arm-static"});
  if (options.camera == Camera::with_sealcheck) command.push_back("--sealcheck");
  if (options.onvif) command.insert(command.end(), {"--onvif", "1"});
  if (!options.manifest.empty()) command.insert(command.end(), {"--keep", work + "/ramdisk"});
  command.insert(command.end(), {installer.program, dir});
  if (options.no_handover) command.insert(command.end(), {"--", "-d"});

  std::vector<std::pair<std::string, std::string>> environment;
  Fd key;
  if (installer.takes_key && !hand_over_keys(options, key, environment)) return false;
  note("try", format("running %s%s on a copy of %s in the simulated camera", installer.program.c_str(),
                     installer.emulated ? " under qemu-arm-static" : "", dir.c_str()));
  int ran = run(command, environment);
  if (ran >= 0 && read_report(results, report)) return true;
  return fail("try",
              "the simulated camera " + command[0] + " could not run the installer (status " + std::to_string(ran) +
                  "); nothing was tried",
              false);
}

// What the camera decrypted against the manifest: each file that differs is a problem and a cause.
bool check_content(const TryOptions& options, const std::string& kept, Verdict& verdict) {
  Manifest manifest;
  std::string error;
  if (!read_manifest(options.manifest, manifest, error)) return fail("try", error, false);
  auto differs = compare_with_manifest(kept, manifest, false, false, RAMDISK);
  if (!differs.empty()) verdict.causes.push_back(std::to_string(differs.size()) + TRY_MANIFEST);
  verdict.problems.insert(verdict.problems.end(), differs.begin(), differs.end());
  return true;
}

// The verdict line, and the JSON document or the line alone.
void print_verdict(const TryOptions& options, const std::string& dir, const Installer& installer,
                   const CameraReport& report, const Verdict& verdict) {
  bool clean = verdict.causes.empty();
  std::string line = dir + ": ";
  if (clean) {
    line += (options.no_handover ? TRY_CLEAN_DECRYPTED : TRY_CLEAN) + std::to_string(verdict.decrypted) +
            (options.no_handover ? TRY_CLEAN_NO_HANDOVER : TRY_CLEAN_HANDED_OVER);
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
                               {"problems", to_json(verdict.problems)},
                               {"report", report_json(report)},
                               {"verdict", line}};
    printf("%s\n", json_text(document).c_str());
  } else {
    printf("%s\n", line.c_str());
  }
}

}  // namespace

int try_command(const TryOptions& options) {
  std::string dir = without_trailing_slash(options.dir);
  struct stat status;
  if (stat(dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return fail("try", dir + ": not a folder", EXIT_USAGE);
  Installer installer;
  if (choose_installer(options, installer) != 0) return EXIT_USAGE;
  if (geteuid() != 0) {
    return fail("try",
                "the simulated camera needs root (it makes mount and PID namespaces): run try as root, e.g. with sudo "
                "(camfw verify checks a package without root)",
                EXIT_USAGE);
  }
  if (!options.signing_keys.empty() && options.key_file.empty()) {
    return fail("try", "--signing-key needs --key-file: the package is verified before it is tried", EXIT_USAGE);
  }
  if (!options.signing_keys.empty() && check_installer_signing_key(installer, options.signing_keys) != 0) {
    return EXIT_USAGE;
  }
  if (std::optional<int> refused = verify_first(options, dir)) return *refused;

  InterruptionGuard guard;
  // The camera's findings and, with --manifest, the decrypted package: removed whatever happens.
  TemporaryFolder work((fs::temp_directory_path() / "camfw-try.XXXXXX").string());
  if (work.path().empty()) return fail("try", std::string("cannot make a work folder: ") + strerror(errno), EXIT_USAGE);
  CameraReport report;
  bool ran = run_in_camera(options, installer, dir, work.path(), report);
  if (int signal = interrupting_signal(); signal != 0) {
    return fail("try", std::string("interrupted (") + strsignal(signal) + "); nothing was tried to the end",
                128 + signal);
  }
  if (!ran) return EXIT_USAGE;
  Verdict verdict = judge(options, dir, installer, report);
  if (!options.manifest.empty() && !check_content(options, work.path() + "/ramdisk", verdict)) return EXIT_USAGE;
  print_verdict(options, dir, installer, report, verdict);
  return verdict.causes.empty() ? EXIT_CLEAN : EXIT_PROBLEMS;
}
