#pragma once

#include <sys/stat.h>

#include "decrypt/package.h"

// The one output buffer of every cipher update, shared by all calls: calls must not overlap.
extern unsigned char decrypt_buf[DECRYPT_CHUNK_SIZE + 64];

// When set, called after each chunk that decrypt_file has decrypted, with its length: tools show
// their progress with it.
extern void (*decrypt_progress)(int ciphertext_bytes);

// Opens a regular file read-write and maps all of it shared. 0 with the three outputs set; -1 after
// its own message, with nothing left open.
int open_and_map(const char* path, int* fd_out, void** map_out, struct stat* status_out);

// Decrypts a file in place and cuts it to the plaintext length. 0 when the file holds its plaintext;
// -1 after a message, with the file as it was. Needs the key material and the crypto library set up.
int decrypt_file(const char* path);

// Whether 8 bytes at the end of the file are not ciphertext. `device_rule` is the camera's: only
// the flash image, and only where the verification tool is missing.
enum class Trailer { device_rule, absent, present };

// `check` writes nothing: it finds what decryption would refuse or fail on, each reported as one line
// naming the file.
enum class Action { decrypt, check };

int decrypt_file_with(const char* path, Trailer trailer, Action action = Action::decrypt);

// decrypt_file_with, but only when the path resolves inside `root`; "Outside the package" otherwise.
int decrypt_file_inside(const char* path, const char* root, Trailer trailer = Trailer::device_rule,
                        Action action = Action::decrypt);
