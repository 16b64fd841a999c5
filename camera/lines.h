#pragma once

#include <cstdio>
#include <string>

#include "camera/signed_package.h"
#include "decrypt/decrypt_run.h"

// The lines the camera's installer prints about the package, one for each record of its decryption.
// Lines about files go to standard output; those about folders ("Can't open", "Can't read") and the
// crypto library's error lines go to standard error.

inline constexpr const char* MSG_OPEN_FAIL = "Open file fail %s (%d:%s)\n";
inline constexpr const char* MSG_UNABLE_TO_STAT = "Unable to stat file: %s\n";
inline constexpr const char* MSG_MMAP_FAIL = "Mmap file fail %s (%d:%s)\n";
inline constexpr const char* MSG_MUNMAP_FAIL = "Munmap fail (%d:%s)\n";
inline constexpr const char* MSG_TRUNCATE_FAIL = "Truncate fail (%d:%s)\n";
// The file written through may not hold all of its plaintext: it does not count as decrypted.
inline constexpr const char* MSG_CLOSE_FAIL = "Close file fail %s (%d:%s)\n";
inline constexpr const char* MSG_CANT_OPEN_DIR = "Can't open %s\n";  // standard error
// A folder whose listing failed before its end: what it listed before is walked. Standard error.
inline constexpr const char* MSG_CANT_READ_DIR = "Can't read %s (%d:%s)\n";
inline constexpr const char* MSG_BAD_LENGTH = "Bad length %s (%d)\n";
inline constexpr const char* MSG_NOT_REGULAR = "Not a regular file %s\n";
inline constexpr const char* MSG_OUTSIDE_PACKAGE = "Outside the package %s\n";
inline constexpr const char* MSG_ALREADY_DECRYPTED = "Already decrypted %s\n";
inline constexpr const char* MSG_PATH_TOO_LONG = "Path too long %s/%s\n";
inline constexpr const char* MSG_FILE_TOO_LARGE = "File too large %s\n";
inline constexpr const char* MSG_PLAIN_FILE = "Plain file %s\n";  // a plain file under another name
inline constexpr const char* MSG_NO_SPACE = "No space for %s (%d:%s)\n";
// The library's lines name no file: this one does, before them.
inline constexpr const char* MSG_UNABLE_TO_DECRYPT = "Unable to decrypt %s\n";
inline constexpr const char* MSG_READ_FAIL = "Read fail %s (%d:%s)\n";

// Why a package does not count as signed: one line, naming the file.
inline constexpr const char* MSG_UNSIGNED = "Unsigned package %s\n";  // the manifest or signature missing
inline constexpr const char* MSG_BAD_SIGNATURE = "Bad signature %s\n";
inline constexpr const char* MSG_BAD_MANIFEST = "Bad manifest %s\n";
inline constexpr const char* MSG_UNREADABLE = "Unreadable %s\n";
inline constexpr const char* MSG_NOT_SIGNED = "Not in the signed manifest %s\n";
inline constexpr const char* MSG_SIGNED_MISSING = "Missing from the signed package %s\n";
inline constexpr const char* MSG_CHANGED = "Changed since signing %s\n";
inline constexpr const char* MSG_SECOND_NAME = "Second name of a signed file %s\n";
// A package signed, but not one this camera takes: another product, an older release, or no floor
// that can be read (which refuses every package, so that a lost floor never lets an old one in).
inline constexpr const char* MSG_NOT_FOR_PRODUCT = "Not for this product %s\n";     // the camera's product
inline constexpr const char* MSG_OLDER_RELEASE = "Older release %llu than %llu\n";  // the package's, the floor
inline constexpr const char* MSG_UNREADABLE_RELEASE_FILE = "Unreadable release file %s (%d:%s)\n";
inline constexpr const char* MSG_BAD_RELEASE_FILE = "Bad release file %s (not one non-negative decimal number)\n";

// The line of each difference, by the difference: what the installer prints, and what a reader of its
// output (the simulated camera) recognizes, from the one table.
struct SignatureLine {
  SignatureFault fault;
  const char* format;
};
inline constexpr SignatureLine SIGNATURE_LINES[] = {
    {SignatureFault::unsigned_package, MSG_UNSIGNED},
    {SignatureFault::bad_signature, MSG_BAD_SIGNATURE},
    {SignatureFault::bad_manifest, MSG_BAD_MANIFEST},
    {SignatureFault::unreadable, MSG_UNREADABLE},
    {SignatureFault::not_in_manifest, MSG_NOT_SIGNED},
    {SignatureFault::missing, MSG_SIGNED_MISSING},
    {SignatureFault::changed, MSG_CHANGED},
    {SignatureFault::second_name, MSG_SECOND_NAME},
    {SignatureFault::not_for_product, MSG_NOT_FOR_PRODUCT},
    {SignatureFault::older_release, MSG_OLDER_RELEASE},
    {SignatureFault::unreadable_release_file, MSG_UNREADABLE_RELEASE_FILE},
    {SignatureFault::bad_release_file, MSG_BAD_RELEASE_FILE},
};

// The difference a line of the installer's output names (one line, its newline taken off): the line
// whose fixed start (its format up to the first conversion) is the longest that begins it. False for
// a line that names none.
[[nodiscard]] bool signature_fault_of_line(const std::string& line, SignatureFault& fault);

// The line for a difference from the signed manifest, its path shown below `top` (a release file by
// its own path); `product` is the camera's.
std::string signature_line(const SignatureDifference& difference, const std::string& top,
                           const std::string& product = "");

// The text the installer prints for a record (for the library's errors, their lines; empty for a
// record the camera's run never makes), and the stream it goes to. A failure of the library is named
// first by a line of its own on standard output.
std::string camera_line(const Record& record);
FILE* camera_stream(const Record& record);

// Prints a record's line where the installer prints it.
void print_camera_line(const Record& record);
