#pragma once

#include <sys/stat.h>

#include <cstddef>

#include "decrypt/boundary.h"
#include "decrypt/decrypt_run.h"
#include "decrypt/fd.h"
#include "decrypt/format.h"

// Decrypts the file at `path` in place and cuts it to the plaintext length, if it lies within
// `boundary` (links followed); with Action::check, only finds whether it would decrypt. The last
// `trailer_size` bytes are no ciphertext and are left as they are (which file has a trailer is the
// camera's business: decryption is told). 0 when the file holds (or would hold) its plaintext; -1 with
// the failure recorded in the run and the file as it was. Needs the run's key material and the crypto
// library set up.
int decrypt_file_within(DecryptRun& run, const Boundary& boundary, const char* path, std::size_t trailer_size);

// The same for a file already opened as `handle` (open_handle), whose status is `status`, and found
// to lie where it may be written.
int decrypt_opened(DecryptRun& run, const char* path, const Fd& handle, const struct stat& status,
                   std::size_t trailer_size);
