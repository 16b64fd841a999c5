#pragma once

#include <sys/stat.h>

#include "decrypt/boundary.h"
#include "decrypt/decrypt_run.h"
#include "decrypt/fd.h"
#include "decrypt/format.h"

// Whether FLASH_TRAILER_SIZE bytes at the end of a file are not ciphertext. Which file has them is
// the camera's business (decrypt/camera.h); decryption is told.
enum class Trailer { none, present };

// Decrypts the file at `path` in place and cuts it to the plaintext length, if it lies within
// `boundary` (links followed); with Action::check, only finds whether it would decrypt. 0 when the file
// holds (or would hold) its plaintext; -1 with the failure recorded in the run and the file as it was.
// Needs the run's key material and the crypto library set up.
int decrypt_file_within(DecryptRun& run, const Boundary& boundary, const char* path, Trailer trailer);

// The same for a file already opened as `handle` (open_handle), whose status is `status`, and found
// to lie where it may be written.
int decrypt_opened(DecryptRun& run, const char* path, const Fd& handle, const struct stat& status, Trailer trailer);
