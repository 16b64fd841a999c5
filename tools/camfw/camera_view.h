#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decrypt/decrypt_run.h"
#include "keyfile/key_file.h"
#include "tools/camfw/camfw.h"
#include "tools/camfw/problems.h"

// A package on the workstation, a folder holding setup/ and flash.bin, seen as the camera's installer
// sees it. Every call into the installer's decryption code is made here, with the key loaded from the
// key file; what the decryption finds comes back as its records.

// Reads the key file once for the whole process. 0, or -1 after a message on standard error. A second
// call must name the same file.
int load_package_key(const char* command, const std::string& key_file);
// Whether load_package_key has loaded a key.
bool package_key_loaded();
// The key loaded by load_package_key, and the same as the decryption takes it.
const PackageKey& package_key();
KeyMaterial package_key_material();

// Hears of each chunk of ciphertext a walk over a package reads.
using ProgressHook = void (*)(int ciphertext_bytes);

// Finds, writing nothing, what the installer would refuse or fail to decrypt in the package DIR;
// `progress` (if set) hears of each chunk.
std::vector<Problem> check_like_the_camera(const std::string& dir, Camera camera, ProgressHook progress = nullptr);

// The bytes of ciphertext the installer would decrypt in the package DIR (the flash image's trailer
// left out), for a progress line.
std::uint64_t ciphertext_bytes(const std::string& dir, Camera camera);

// Decrypts the package DIR in place as the installer would; `progress` (if set) hears of each chunk.
// The problems, each naming its file.
std::vector<Problem> decrypt_like_the_camera(const std::string& dir, Camera camera, ProgressHook progress);

// Whether one file would decrypt under the key, less its last `trailer_size` bytes. Writes nothing.
bool file_decrypts(const std::string& path, std::size_t trailer_size);

// The hint for a flash image (at `flash`) that does not decrypt for `camera` but does for the other
// kind: the trailer is the cause. Empty otherwise.
std::string trailer_hint(const std::string& flash, Camera camera);
