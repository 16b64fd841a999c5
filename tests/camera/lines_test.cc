// The installer's line of refusal read back as the difference it names, as the simulated camera reads
// it: each line as the installer prints it, and lines that name none.
#include "camera/lines.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct LineCase {
  const char* line;
  bool names_one;
  SignatureFault fault;
};

const LineCase LINES[] = {
    {"Unsigned package /mnt/ramdisk/package.manifest", true, SignatureFault::unsigned_package},
    {"Bad signature /mnt/ramdisk/package.manifest.sig", true, SignatureFault::bad_signature},
    {"Bad manifest /mnt/ramdisk/package.manifest", true, SignatureFault::bad_manifest},
    {"Unreadable /mnt/ramdisk/setup/lib", true, SignatureFault::unreadable},
    {"Not in the signed manifest /mnt/ramdisk/evil.img", true, SignatureFault::not_in_manifest},
    {"Missing from the signed package /mnt/ramdisk/setup/patch", true, SignatureFault::missing},
    {"Changed since signing /mnt/ramdisk/flash.bin", true, SignatureFault::changed},
    {"Second name of a signed file /mnt/ramdisk/setup/b", true, SignatureFault::second_name},
    {"Not for this product qv-3200", true, SignatureFault::not_for_product},
    {"Older release 44 than 45", true, SignatureFault::older_release},
    // Begins as "Unreadable PATH" does: the longer start is the one it is.
    {"Unreadable release file /etc/firmware-release-floor (13:Permission denied)", true,
     SignatureFault::unreadable_release_file},
    {"Bad release file /etc/firmware-release-floor (not one non-negative decimal number)", true,
     SignatureFault::bad_release_file},
    // The decryption's lines, and lines of no one's.
    {"Bad length /mnt/ramdisk/setup/a (5)", false, {}},
    {"Not a regular file /mnt/ramdisk/setup/fifo", false, {}},
    {"Unable to decrypt /mnt/ramdisk/setup/check", false, {}},
    {"check ran", false, {}},
    {"", false, {}},
};

TEST(RefusalLine, NamesTheDifferenceItWasPrintedFor) {
  for (const LineCase& c : LINES) {
    SignatureFault fault = SignatureFault::unsigned_package;
    bool named = signature_fault_of_line(c.line, fault);
    EXPECT_EQ(named, c.names_one) << c.line;
    if (c.names_one && named) {
      EXPECT_EQ(fault, c.fault) << c.line;
    }
  }
}

}  // namespace
