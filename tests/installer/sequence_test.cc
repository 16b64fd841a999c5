// The installation sequence's order, with steps of the test's own in place of the camera's: what it
// checks, and when, around the steps that act on the camera. No camera step of the real camera runs.
#include "installer/sequence.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "installer/camera_commands.h"
#include "tests/support/test_support.h"

namespace {

// What the steps did, in their order, and the package they act on: one file, as signed.
std::string steps_taken;
std::string package_path;
bool quieting_changes_the_package = false;
bool package_refused_first = false;
const std::string AS_SIGNED = "the package as signed";

// The check: the package is as signed while the file holds what was signed.
bool check() {
  steps_taken += "check ";
  if (package_refused_first) return false;
  return test::read_file(package_path) == AS_SIGNED;
}
// Quieting the camera, during which (in the case that asks) something still running changes one byte
// of the package, as an upgrade front-end not yet killed could.
void quiet() {
  steps_taken += "quiet ";
  if (!quieting_changes_the_package) return;
  std::string bytes = test::read_file(package_path);
  bytes[5] ^= 0x01;
  test::write_file(package_path, bytes);
}
void remount() { steps_taken += "remount "; }
int gate() { return steps_taken += "gate ", 0; }
void watch() { steps_taken += "watch "; }
int decrypt_and_hand_over(bool no_exec) { return steps_taken += no_exec ? "decrypt " : "decrypt+exec ", 0; }
unsigned char key[32], iv[16];
int key_source(unsigned char** key_out, unsigned char** iv_out) {
  steps_taken += "key ";
  *key_out = key;
  *iv_out = iv;
  return 0;
}

struct SequenceCase {
  const char* name;
  bool refused_first, changed_while_quieting;
  int status;
  const char* steps;
};
void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

const SequenceCase CASES[] = {
    {"as_signed", false, false, 0, "check quiet remount gate watch key check decrypt "},
    // Refused before anything acts on the camera.
    {"refused_at_once", true, false, -1, "check "},
    // Taken while the camera still ran, changed before it was quiet: refused before anything is
    // decrypted, by the check made once the camera is quiet.
    {"changed_while_the_camera_was_quieted", false, true, -1, "check quiet remount gate watch key check "},
};

class Sequence : public testing::TestWithParam<SequenceCase> {};

TEST_P(Sequence, ChecksThePackageBeforeQuietingAndAgainBeforeDecrypting) {
  test::TempDir dir;
  package_path = dir / "package";
  test::write_file(package_path, AS_SIGNED);
  steps_taken.clear();
  package_refused_first = GetParam().refused_first;
  quieting_changes_the_package = GetParam().changed_while_quieting;
  char name[] = "installer", no_exec[] = "-d";
  char* argv[] = {name, no_exec, nullptr};

  int status = run_installation(2, argv, check, key_source, {quiet, remount, gate, watch, decrypt_and_hand_over});

  EXPECT_EQ(status, GetParam().status);
  EXPECT_EQ(steps_taken, GetParam().steps);
}

INSTANTIATE_TEST_SUITE_P(Cases, Sequence, testing::ValuesIn(CASES), test::CaseName());

}  // namespace

namespace {

// The hand-over runs the programs checked before it, check then patch, patch only if check succeeded.
TEST(Handover, RunsCheckThenPatchByTheirPathsOnTheRamDisk) {
  EXPECT_STREQ(HANDOVER_COMMAND, "/mnt/ramdisk/setup/check && /mnt/ramdisk/setup/patch");
}

}  // namespace
