#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/simcam/camera_run.h"
#include "tools/simcam/tree_stream.h"

// What became of the package's files and of the files beside the RAM disk, read by the supervisor
// from outside the camera once it has ended (nothing runs there any more), never through a link the
// camera laid. A file's fate comes from its size and time against what was laid on the RAM disk: the
// installer cuts every file it decrypts to its plaintext, which is shorter than the ciphertext, and
// leaves a file it does not decrypt as it was; no file is read whole for that. Only the digests, when
// asked for (a manifest to check), read every byte, once.

// The fate of each entry laid on the RAM disk (the folder `ramdisk`), but folders, in the order laid,
// with what the installer's output says of it. `hashed` hears of every block read for a digest.
std::vector<FileRecord> file_fates(int ramdisk, const std::vector<TreeEntry>& laid, const Captured& out,
                                   const Captured& err, bool digests, const std::function<void(std::uint64_t)>& hashed);

// The SHA-256 of each regular file below `top` among `entries`, by path; a file that cannot be read
// has none.
std::map<std::string, std::string> digests_of(int top, const std::vector<TreeEntry>& entries);

// Each regular file laid beside the RAM disk against its digest then.
std::vector<OutsideRecord> outside_fates(int outside, const std::vector<TreeEntry>& laid,
                                         const std::map<std::string, std::string>& before);

// Whether the installer refused the package whole, and for which difference: it ended with status 255
// having decrypted nothing, and the first line it printed is a line of refusal (camera/lines.h). Its
// line is read, as each file's naming is: no other program ran in the camera by then to print one.
bool refusal_of(const CameraRun& run, SignatureFault& fault);

// Whether the installer's standard error says that the hand-over's shell could not be started.
bool shell_failed(const std::string& errors);

// What the installer's lines (`text`) say of each path of `paths` (at its place below the RAM disk):
// the strongest naming for each, by index.
std::vector<Naming> namings(const std::string& text, const std::vector<std::string>& paths);
