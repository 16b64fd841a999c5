#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The camera as a package meets it, in one place: where the package's parts lie, which of its files
// the camera leaves plain, and how many bytes after the flash image's ciphertext it takes as a
// trailer. Cameras come in two kinds, told apart by the verification tool /usr/bin/sealcheck: where
// the tool is missing, the camera takes the flash image's last FLASH_TRAILER_SIZE bytes as a trailer
// and does not decrypt them; where it is there, the whole image is ciphertext. Every camera leaves
// the same four files plain. The installer asks this of the camera it runs on, the tools of the
// camera a package is for; no one guesses it from a file's size.
//
// Files are named by their paths in the package: "setup/check", "setup/lib/a", "flash.bin".

enum class Camera { without_sealcheck, with_sealcheck };

// The camera's package-verification tool: only whether it exists counts.
inline constexpr const char* SEALCHECK = "/usr/bin/sealcheck";

// Where the camera's upgrade machinery unpacks a package: the RAM disk.
inline constexpr const char* RAMDISK = "/mnt/ramdisk";

// The package's two parts, by their names in the package folder.
inline constexpr const char* SETUP_NAME = "setup";
inline constexpr const char* FLASH_NAME = "flash.bin";
// The package file the upgrade machinery leaves beside them; the installer deletes it.
inline constexpr const char* PACKAGE_FILE_NAME = "flash.pkg";

// The plain files, by their names at the top of the setup tree; nothing else in a package is plain.
// The release list is where the camera finds what the package releases.
inline constexpr const char* RELEASE_LIST_NAME = "release-list";
inline constexpr const char* PLAIN_FILE_NAMES[] = {"install", RELEASE_LIST_NAME, "sign.sf", "manifest.mf"};

// The package's own programs that the hand-over runs as root, by their names in the setup tree.
inline constexpr const char* HANDOVER_PROGRAM_NAMES[] = {"check", "patch"};

// The trailer's length, on a camera without the verification tool.
inline constexpr std::size_t FLASH_TRAILER_SIZE = 8;

// The camera the installer runs on.
Camera this_camera();
// The other kind: a package sealed for one kind fails on the other by its trailer.
Camera other_camera(Camera camera);

// The plain files of the setup tree that lies at `setup_tree` (the camera's, or a copy's elsewhere),
// by the paths a walk of that tree joins for them.
std::vector<std::string> plain_files_in(const std::string& setup_tree);

// What a camera does with a file of the package.
enum class FileRole {
  encrypted,    // decrypts it in place, every byte of it ciphertext
  plain,        // leaves it as it is
  flash_image,  // decrypts it in place, less the camera's trailer
};
FileRole role_of(const std::string& package_path);
bool is_plain(const std::string& package_path);

// The bytes after a file's ciphertext that the camera takes as a trailer and does not decrypt: the
// flash image's on a camera without the verification tool, none elsewhere.
std::size_t trailer_size(Camera camera, const std::string& package_path);

// Whether a file of `size` bytes can be what the camera decrypts: whole cipher blocks, at least one,
// before its trailer (a plain file can be anything).
bool decryptable_size(Camera camera, const std::string& package_path, std::uint64_t size);

// The size of a file of `plain_size` bytes once sealed for the camera: plain files as they are, the
// others padded to whole cipher blocks (PKCS#7: at least one byte of padding), and the trailer after.
std::uint64_t sealed_size(Camera camera, const std::string& package_path, std::uint64_t plain_size);
