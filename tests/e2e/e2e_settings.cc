#include "tests/e2e/e2e_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "tests/support/test_support.h"

namespace e2e {

std::string setting(const std::string& name) {
  if (const char* value = getenv(name.c_str())) return value;
  const char* settings = getenv("E2E_SETTINGS");
  if (settings == nullptr) return "";
  std::istringstream lines(test::read_file(settings));
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, name.size() + 1, name + "=") == 0) return line.substr(name.size() + 1);
  }
  return "";
}

bool in_vm() { return setting("VM") == "yes"; }

std::vector<std::string> camera_options() {
  if (in_vm()) return {"--vm"};
  if (!setting("EMULATOR").empty()) return {"--emulator", setting("EMULATOR")};
  return {};
}

namespace {

// The findings of a results folder that both cameras must agree on. (measure is the run's own: its
// time and memory; table holds it too.)
constexpr const char* FINDINGS[] = {"status",    "stdout",        "stderr",      "services_stopped",
                                    "processes", "package_file",  "ramdisk_kib", "files",
                                    "refusal",   "release_floor", "outside",     "kernel_reports"};

// The value that follows `option` in `command`; empty when it is not there.
std::string option_value(const std::vector<std::string>& command, const std::string& option) {
  for (std::size_t i = 0; i + 1 < command.size(); ++i) {
    if (command[i] == option) return command[i + 1];
  }
  return "";
}

// OpenSSL's error lines begin with the thread's number, which is the run's own.
std::string without_thread_numbers(const std::string& errors) {
  static const std::regex THREAD("(^|\n)[0-9A-F]+:error:");
  return std::regex_replace(errors, THREAD, "$1(thread):error:");
}

// Every entry below `root`: its kind, permission bits, and content or target.
std::map<std::string, std::string> tree_of(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  if (!fs::exists(root)) return tree;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    struct stat status;
    if (lstat(item.path().c_str(), &status) != 0) continue;
    std::string what = std::to_string(status.st_mode & 07777) + " ";
    if (S_ISLNK(status.st_mode)) {
      what += "link " + fs::read_symlink(item.path()).string();
    } else if (S_ISREG(status.st_mode)) {
      what += "file " + test::read_file(item.path());
    } else {
      what += S_ISDIR(status.st_mode) ? "folder" : "other";
    }
    tree[item.path().lexically_relative(root).string()] = what;  // the link itself, never where it leads
  }
  return tree;
}

std::string file_or_none(const std::string& path) { return test::exists(path) ? test::read_file(path) : "(none)"; }

}  // namespace

int run_cameras(const std::vector<std::string>& command) {
  int status = test::run_program(command);
  std::string results = option_value(command, "--results"), kept = option_value(command, "--keep");
  if (!in_vm() || results.empty()) return status;
  std::vector<std::string> twin;
  for (const std::string& arg : command) {
    if (arg == "--vm") {
      twin.insert(twin.end(), {"--emulator", setting("EMULATOR")});
    } else if (arg == results) {
      twin.push_back(results + ".namespace");
    } else if (!kept.empty() && arg == kept) {
      twin.push_back(kept + ".namespace");
    } else {
      twin.push_back(arg);
    }
  }
  std::filesystem::remove_all(results + ".namespace");
  if (!kept.empty()) std::filesystem::remove_all(kept + ".namespace");
  int twin_status = test::run_program(twin);
  EXPECT_EQ(status, twin_status) << "simcam's exit status in the emulated camera and in the namespace camera";
  for (const char* finding : FINDINGS) {
    std::string vm = file_or_none(results + "/" + finding), ns = file_or_none(results + ".namespace/" + finding);
    if (std::string(finding) == "stderr") vm = without_thread_numbers(vm), ns = without_thread_numbers(ns);
    EXPECT_EQ(vm, ns) << "the emulated camera's " << finding << " and the namespace camera's";
  }
  if (!kept.empty()) {
    EXPECT_EQ(tree_of(kept), tree_of(kept + ".namespace"))
        << "the emulated camera's RAM disk afterwards and the namespace camera's";
  }
  return status;
}

std::string key_file() {
  if (!setting("KEY_FILE").empty()) return setting("KEY_FILE");
  if (setting("KEY_STAMP").empty() || !test::exists(setting("KEY_STAMP"))) return "";
  std::string stamped = test::read_file(setting("KEY_STAMP"));
  return stamped.substr(0, stamped.find('\n'));
}

const PackageKey& package_key() { return test::key_from_file(key_file()); }

}  // namespace e2e
