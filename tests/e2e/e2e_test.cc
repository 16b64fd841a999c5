// The built installer, run whole in the simulated camera (tools/simcam), as the suite's settings
// (tests/e2e/e2e_settings.h) name it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_settings.h"
#include "tests/support/test_support.h"

using e2e::key_file;
using e2e::package_key;
using e2e::setting;
using test::Encryptor;
using test::read_file;
using test::write_file;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Tab-separated pairs, one a line.
std::map<std::string, std::string> pairs_of(const std::string& text) {
  std::map<std::string, std::string> pairs;
  for (const std::string& line : lines_of(text)) {
    auto tab = line.find('\t');
    pairs[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return pairs;
}

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

struct PackageShape {
  int check_status = 0;
  int patch_status = 0;
  bool setup = true;
  bool flash = true;
  bool trailer = true;
  bool package_file = true;
};

struct Camera {
  std::vector<std::string> args;
  bool sealcheck = false;
  std::optional<std::string> onvif;
  bool traced = false;
  bool break_shell = false;
  std::map<std::string, std::string> environment;  // set for the run, beside the rest
};

// What one run left behind.
struct Outcome {
  int status = -1;
  std::string out, err;
  std::vector<std::string> stopped;
  std::map<std::string, std::string> processes;
  std::string package_file;
  long ramdisk_kib = 0;
  std::string ramdisk;  // the RAM disk's final contents

  std::string file(const std::string& relative) const { return read_file(ramdisk + "/" + relative); }
  bool check_ran() const { return contains(out, "check ran\n"); }
  bool patch_ran() const { return contains(out, "patch ran\n"); }
};

const std::string STDIN_TEXT = "a line from the upgrade machinery\n";
const std::string FLASH_PLAINTEXT = test::pseudo_random_bytes(2 * 1024 * 1024 + 77, 21);
const std::map<std::string, std::string> PLAIN_FILES = {
    {"setup/install", "plain install\n"},
    {"setup/release-list", "plain release list\n"},
    {"setup/sign.sf", "plain signature\n"},
    {"setup/manifest.mf", "plain manifest\n"},
};
const std::map<std::string, std::string> SEALED_FILES = {
    {"setup/lib/functions.sh", "helpers\n"},
    {"setup/lib/deep/data", std::string(100000, 'x')},
    {"setup/sub/manifest.mf", "a manifest below the top is sealed\n"},
};

class EndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the simulated camera needs root";
    ASSERT_FALSE(setting("INSTALLER").empty()) << "INSTALLER is not set";
    ASSERT_FALSE(setting("SIMCAM").empty()) << "SIMCAM is not set";
    ASSERT_FALSE(key_file().empty()) << "neither KEY_FILE nor a KEY_STAMP naming one is set";
  }

  std::string seal(const std::string& plaintext, Encryptor encryptor = Encryptor::our_code) {
    return test::encrypt(plaintext, package_key(), encryptor);
  }

  std::string at(const std::string& relative) const { return package_ + "/" + relative; }

  void put(const std::string& relative, const std::string& content, int mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(at(relative)).parent_path());
    write_file(at(relative), content, mode);
  }

  void make_package(const PackageShape& shape = {}) {
    std::filesystem::create_directories(package_);
    if (shape.setup) {
      put("setup/check",
          seal("#!/bin/sh\necho check ran\nif read -r line; then echo \"check read: $line\"; "
               "else echo 'check read: end of file'; fi\nexit " +
               std::to_string(shape.check_status) + "\n"),
          0755);
      put("setup/patch", seal("#!/bin/sh\necho patch ran\nexit " + std::to_string(shape.patch_status) + "\n"), 0755);
      for (const auto& [relative, content] : PLAIN_FILES) put(relative, content);
      for (const auto& [relative, content] : SEALED_FILES) put(relative, seal(content, Encryptor::openssl_command));
    }
    if (shape.flash) {
      put("flash.bin", seal(FLASH_PLAINTEXT, Encryptor::openssl_command) + (shape.trailer ? "8 bytes!" : ""));
    }
    if (shape.package_file) put("flash.pkg", "the package as it came\n");
  }

  Outcome run_camera(const Camera& camera = {}) {
    std::string results = dir_ / "results", kept = dir_ / "ramdisk";
    std::filesystem::remove_all(results);
    std::filesystem::remove_all(kept);
    write_file(dir_ / "stdin", STDIN_TEXT);
    std::vector<std::string> command = {setting("SIMCAM"), "--quiet", "--results", results,
                                        "--keep",          kept,      "--stdin",   dir_ / "stdin"};
    if (camera.sealcheck) command.push_back("--sealcheck");
    if (camera.onvif) command.insert(command.end(), {"--onvif", *camera.onvif});
    for (const std::string& option : e2e::camera_options()) command.push_back(option);
    if (camera.traced) command.insert(command.end(), {"--trace-with", setting("TRACE_RUN")});
    if (camera.break_shell) command.push_back("--break-shell");
    command.insert(command.end(), {setting("INSTALLER"), package_, "--"});
    command.insert(command.end(), camera.args.begin(), camera.args.end());

    for (const auto& [name, value] : camera.environment) setenv(name.c_str(), value.c_str(), 1);
    e2e::run_cameras(command);
    for (const auto& [name, value] : camera.environment) unsetenv(name.c_str());

    Outcome run;
    run.status = std::stoi(read_file(results + "/status"));
    run.out = read_file(results + "/stdout");
    run.err = read_file(results + "/stderr");
    run.stopped = lines_of(read_file(results + "/services_stopped"));
    run.processes = pairs_of(read_file(results + "/processes"));
    run.package_file = lines_of(read_file(results + "/package_file")).at(0);
    run.ramdisk_kib = std::stol(read_file(results + "/ramdisk_kib"));
    run.ramdisk = kept;
    return run;
  }

  // `package_file`: what became of /mnt/ramdisk/flash.pkg ("absent" when the package had none).
  void expect_camera_quieted(const Outcome& run, const std::string& package_file = "deleted") {
    const std::vector<std::string> camera_services = {"qvstreamd", "qvrtspd",  "qvrecorder",
                                                      "qvptzd",    "qvalarmd", "qvhttpd"};
    EXPECT_EQ(run.stopped, camera_services) << "not every service stopped, or not in the camera's order";
    EXPECT_EQ(run.processes.at("qvevtd"), "killed") << "the event daemon";
    EXPECT_EQ(run.package_file, package_file);
    EXPECT_EQ(run.ramdisk_kib, 2L * 1024 * 1024) << "the RAM disk was not remounted with size=2G";
  }

  void expect_decrypted(const Outcome& run) {
    EXPECT_TRUE(run.file("flash.bin") == FLASH_PLAINTEXT) << "flash image not decrypted";
    for (const auto& [relative, content] : SEALED_FILES) EXPECT_EQ(run.file(relative), content) << relative;
    for (const auto& [relative, content] : PLAIN_FILES) EXPECT_EQ(run.file(relative), content) << relative;
  }

  test::TempDir dir_;
  std::string package_ = dir_ / "package";
};

// A clean run under one variation of the camera or the package: the camera quieted, everything
// decrypted, nothing said beyond what the package's scripts say, and the status of the hand-over.
struct CleanRun {
  const char* name;
  PackageShape shape;
  Camera camera;
  std::string out;
  const char* package_file;
};
void PrintTo(const CleanRun& c, std::ostream* os) { *os << c.name; }

const std::string HANDED_OVER = "check ran\ncheck read: end of file\npatch ran\n";

class CleanRuns : public EndToEnd, public testing::WithParamInterface<CleanRun> {};

TEST_P(CleanRuns, QuietTheCameraDecryptEverythingAndSayNothing) {
  const CleanRun& c = GetParam();
  make_package(c.shape);
  Outcome run = run_camera(c.camera);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, "");
  expect_camera_quieted(run, c.package_file);
  EXPECT_EQ(run.processes.at("loadgate.cgi"), "killed");
  EXPECT_EQ(run.processes.at("quorvane"), "killed");
  expect_decrypted(run);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CleanRuns,
    testing::Values(
        CleanRun{"whole_run_hands_over_to_check_and_patch", {}, {}, HANDED_OVER, "deleted"},
        CleanRun{"without_a_package_file", {.package_file = false}, {}, HANDED_OVER, "absent"},
        // With the verification tool the whole flash image is ciphertext: no trailer to leave out.
        CleanRun{
            "verification_tool_and_no_trailer", {.trailer = false}, {.args = {"-d"}, .sealcheck = true}, "", "deleted"},
        CleanRun{"missing_openssl_configuration",
                 {},
                 {.environment = {{"OPENSSL_CONF", "/nonexistent/openssl.cnf"}}},
                 HANDED_OVER,
                 "deleted"}),
    test::CaseName());

struct HandOver {
  const char* name;
  int check_status, patch_status, status;
  bool patch_runs;
};
void PrintTo(const HandOver& c, std::ostream* os) { *os << c.name; }

class HandOverStatus : public EndToEnd, public testing::WithParamInterface<HandOver> {};

TEST_P(HandOverStatus, IsTheStatusOfCheckAndPatch) {
  const HandOver& c = GetParam();
  make_package({.check_status = c.check_status, .patch_status = c.patch_status});
  Outcome run = run_camera();
  EXPECT_EQ(run.status, c.status);
  EXPECT_TRUE(run.check_ran());
  EXPECT_EQ(run.patch_ran(), c.patch_runs);
}

INSTANTIATE_TEST_SUITE_P(Cases, HandOverStatus,
                         testing::Values(HandOver{"patch_fails", 0, 3, 3, true},
                                         HandOver{"check_fails", 5, 0, 5, false}),
                         test::CaseName());

struct Arguments {
  const char* name;
  std::vector<std::string> args;
  bool no_exec;
};
void PrintTo(const Arguments& c, std::ostream* os) { *os << c.name; }

class NoExecFlag : public EndToEnd, public testing::WithParamInterface<Arguments> {};

TEST_P(NoExecFlag, IsOnlyAFirstArgumentOfExactlyDashD) {
  const Arguments& c = GetParam();
  make_package();
  Outcome run = run_camera({.args = c.args});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.check_ran(), !c.no_exec);
  EXPECT_EQ(run.patch_ran(), !c.no_exec);
  expect_camera_quieted(run);
  expect_decrypted(run);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoExecFlag,
    testing::Values(Arguments{"d_alone", {"-d"}, true}, Arguments{"d_and_more", {"-d", "more", "-x"}, true},
                    Arguments{"capital_d", {"-D"}, false}, Arguments{"dd", {"-dd"}, false},
                    Arguments{"double_dash", {"--d"}, false}, Arguments{"d_and_blank", {"-d "}, false},
                    Arguments{"d_second", {"x", "-d"}, false}, Arguments{"empty_first", {""}, false}),
    test::CaseName());

TEST_F(EndToEnd, UnderATracerTheGateRefusesAfterTheCameraWasQuieted) {
  make_package();
  Outcome run = run_camera({.args = {"-d"}, .traced = true});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  expect_camera_quieted(run);
  EXPECT_EQ(run.file("flash.bin"), read_file(at("flash.bin"))) << "decrypted under a tracer";
  for (const auto& [relative, content] : SEALED_FILES) EXPECT_EQ(run.file(relative), read_file(at(relative)));
}

struct Onvif {
  const char* name;
  std::optional<std::string> value;
  bool front_end_killed;
};
void PrintTo(const Onvif& c, std::ostream* os) { *os << c.name; }

class OnvifPath : public EndToEnd, public testing::WithParamInterface<Onvif> {};

TEST_P(OnvifPath, OnlyExactlyOneSparesTheFrontEndAndStandardInput) {
  const Onvif& c = GetParam();
  make_package();
  Outcome run = run_camera({.onvif = c.value});
  expect_camera_quieted(run);
  std::string state = c.front_end_killed ? "killed" : "survived";
  EXPECT_EQ(run.processes.at("loadgate.cgi"), state);
  EXPECT_EQ(run.processes.at("quorvane"), state);
  std::string read_line = c.front_end_killed ? "end of file" : STDIN_TEXT.substr(0, STDIN_TEXT.size() - 1);
  EXPECT_TRUE(contains(run.out, "check read: " + read_line + "\n")) << run.out;
  expect_decrypted(run);
}

INSTANTIATE_TEST_SUITE_P(Cases, OnvifPath,
                         testing::Values(Onvif{"unset", std::nullopt, true}, Onvif{"one", "1", false},
                                         Onvif{"empty", "", true}, Onvif{"zero", "0", true},
                                         Onvif{"zero_one", "01", true}, Onvif{"one_blank", "1 ", true},
                                         Onvif{"one_newline", "1\n", true}, Onvif{"true", "true", true}),
                         test::CaseName());

TEST_F(EndToEnd, AMissingSetupTreeIsReportedAndTheRunGoesOn) {
  make_package({.setup = false});
  Outcome run = run_camera();
  EXPECT_TRUE(contains(run.err, "Can't open /mnt/ramdisk/setup\n")) << run.err;
  EXPECT_TRUE(run.file("flash.bin") == FLASH_PLAINTEXT);
  EXPECT_TRUE(contains(run.out, "Not decrypted /mnt/ramdisk/setup/check\n")) << run.out;
  EXPECT_EQ(run.status, 255) << "no hand-over to a check this run did not decrypt";
}

TEST_F(EndToEnd, AMissingFlashImageIsReportedAndTheRunGoesOn) {
  make_package({.flash = false});
  Outcome run = run_camera();
  EXPECT_TRUE(contains(run.out, "Open file fail /mnt/ramdisk/flash.bin (2:No such file or directory)\n")) << run.out;
  EXPECT_TRUE(run.check_ran());
  EXPECT_TRUE(run.patch_ran());
}

TEST_F(EndToEnd, AFailedHandOverIsReportedAndNotASuccess) {
  make_package();
  Outcome run = run_camera({.break_shell = true});
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(run.err, "Exec fail /bin/sh (2:No such file or directory)\n");
  expect_decrypted(run);
}

TEST_F(EndToEnd, WhatTheInstallerMustNotDecryptIsReportedAndLeftAlone) {
  make_package();
  std::string outside = seal("beside the setup tree");
  put("outside.bin", outside);
  ASSERT_EQ(symlink("../outside.bin", at("setup/escape").c_str()), 0);
  ASSERT_EQ(link(at("setup/lib/functions.sh").c_str(), at("setup/second_name").c_str()), 0);
  ASSERT_EQ(mkfifo(at("setup/fifo").c_str(), 0644), 0);
  std::string wrong_key =
      test::encrypt_under_another_key("sealed for another camera", Encryptor::openssl_command, package_key());
  put("setup/wrong_key", wrong_key);

  Outcome run = run_camera();

  EXPECT_TRUE(contains(run.out, "Outside the package /mnt/ramdisk/setup/escape\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "Not a regular file /mnt/ramdisk/setup/fifo\n")) << run.out;
  EXPECT_TRUE(contains(run.out, "Already decrypted /mnt/ramdisk/setup/")) << run.out;
  EXPECT_TRUE(contains(run.err, "bad decrypt")) << run.err;
  EXPECT_EQ(run.file("outside.bin"), outside);
  EXPECT_EQ(run.file("setup/wrong_key"), wrong_key);
  EXPECT_EQ(run.file("setup/second_name"), "helpers\n");
  expect_decrypted(run);
  EXPECT_TRUE(run.check_ran());
  EXPECT_EQ(run.status, 0);
}

}  // namespace
