#pragma once

// What decryption prints. Lines about files go to standard output; "Can't open" and the crypto
// library's error lines go to standard error.

inline constexpr const char* MSG_INVALID_INPUT = "Invalid input parameters";  // a line, through puts
inline constexpr const char* MSG_OPEN_FAIL = "Open file fail %s (%d:%s)\n";
inline constexpr const char* MSG_UNABLE_TO_STAT = "Unable to stat file: %s\n";
inline constexpr const char* MSG_MMAP_FAIL = "Mmap file fail %s (%d:%s)\n";
inline constexpr const char* MSG_MUNMAP_FAIL = "Munmap fail (%d:%s)\n";
inline constexpr const char* MSG_TRUNCATE_FAIL = "Truncate fail (%d:%s)\n";
inline constexpr const char* MSG_CANT_OPEN_DIR = "Can't open %s\n";  // standard error
inline constexpr const char* MSG_BAD_LENGTH = "Bad length %s (%d)\n";
inline constexpr const char* MSG_NOT_REGULAR = "Not a regular file %s\n";
inline constexpr const char* MSG_OUTSIDE_PACKAGE = "Outside the package %s\n";
inline constexpr const char* MSG_ALREADY_DECRYPTED = "Already decrypted %s\n";
inline constexpr const char* MSG_PATH_TOO_LONG = "Path too long %s/%s\n";
inline constexpr const char* MSG_FILE_TOO_LARGE = "File too large %s\n";
inline constexpr const char* MSG_PLAIN_FILE = "Plain file %s\n";  // a plain file under another name
inline constexpr const char* MSG_NO_SPACE = "No space for %s (%d:%s)\n";
// Before the crypto library's own lines, which name no file.
inline constexpr const char* MSG_UNABLE_TO_DECRYPT = "Unable to decrypt %s\n";
inline constexpr const char* MSG_READ_FAIL = "Read fail %s (%d:%s)\n";
// Only when checking a package, where a line must name the file the library's error is about.
inline constexpr const char* MSG_WILL_NOT_DECRYPT = "Will not decrypt %s (%s)\n";
inline constexpr const char* MSG_EMPTY_FILE = "Empty file %s\n";
