#pragma once

#include <sys/stat.h>

#include "decrypt/boundary.h"
#include "decrypt/decrypt_run.h"
#include "decrypt/fd.h"
#include "decrypt/format.h"

// Whether FLASH_TRAILER_SIZE bytes at the end of a file are not ciphertext. Which file has them is
// the camera's business (decrypt/camera.h); decryption is told.
enum class Trailer { none, present };

// Opens a regular file read-write and maps all of it shared. 0 with the three outputs set; -1 after
// its own message, with nothing left open.
int open_and_map(const char* path, int* fd_out, void** map_out, struct stat* status_out);

// Decrypts the file at `path` in place and cuts it to the plaintext length, if it lies within
// `boundary` (links followed); with Action::check, only finds whether it would decrypt. 0 when the file
// holds (or would hold) its plaintext; -1 after a message, with the file as it was. Needs the key
// material and the crypto library set up.
int decrypt_file_within(DecryptRun& run, const Boundary& boundary, const char* path, Trailer trailer);

// The same for a file already opened as `handle` (open_handle), whose status is `status`, and found
// to lie where it may be written.
int decrypt_opened(DecryptRun& run, const char* path, const Fd& handle, const struct stat& status, Trailer trailer);
