#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "camera/camera_model.h"
#include "tools/camfw/problems.h"
#include "tools/camfw/survey.h"

// What a package's files hold once decrypted, found without writing anything: for the manifest and
// for the hand-over programs. Decrypts with the key loaded by load_package_key.

// What one reading of a file gives: the SHA-256 of its bytes as they lie (`sealed`) and of its plain
// content (`plain`: the file itself, or its decryption under the loaded key, less its `trailer_size`
// last bytes, when `encrypted`). Each is empty where it could not be computed, with the reason in `why`
// ("does not decrypt", "cannot be read (...)").
struct FileDigests {
  std::string sealed, plain, why;
};
// `progress` (if set) hears of each piece read.
class Progress;
FileDigests digest_file(const std::string& path, bool encrypted, std::size_t trailer_size,
                        Progress* progress = nullptr);

// Whether the decrypted start of an encrypted file makes a program the camera can run: a script
// (#!) or an ELF executable. `plain` takes the file as it is.
bool is_camera_program(const std::string& path, bool encrypted);

// A manifest: the SHA-256 of each file's plain content, by its path in the package ("setup/check",
// "flash.bin"), in sha256sum's form.
using Manifest = std::map<std::string, std::string>;
// Written with `header` (comment lines, "# ...", which sha256sum -c passes over) at the top; read
// passing over comment lines.
bool write_manifest(const std::string& path, const Manifest& manifest, const std::string& header, std::string& error);
bool read_manifest(const std::string& path, Manifest& manifest, std::string& error);

// The files of the package folder DIR that a manifest lists (setup/'s files and the flash image), by
// their paths in the package, each with its digests from one reading of it: decrypted, when
// `encrypted` (DIR is sealed), as `camera` decrypts it. Nothing beside the package stands in for them.
using FileDigestsByPath = std::map<std::string, FileDigests>;
// On a terminal, a big package's reading shows its progress as `command`'s.
FileDigestsByPath digest_files(const char* command, const std::string& dir, bool encrypted, Camera camera);

// The problems of the files against a manifest: each file whose content differs, whose content cannot
// be computed (it does not decrypt, it cannot be read), that is missing, or that the manifest does
// not know. Files are named below `shown`, the folder they lie in: a file that it does not list, and
// that cannot be looked at there (a folder above it cannot be read), is named as one whose content
// cannot be read, not as missing.
std::vector<Problem> compare_content(const FileDigestsByPath& files, const Manifest& manifest,
                                     const std::string& shown);

// The sealed manifest seal writes beside the manifest: the SHA-256 of every file of the sealed
// package as it lies there (the trailer and the signature files included), by its path in the
// package, so that `sha256sum -c` in the package folder checks it without the key.
// "OUT.sha256" has "OUT.sealed.sha256" beside it; any other name NAME has "NAME.sealed.sha256".
std::string sealed_manifest_of(const std::string& manifest);

// Whether a path in the package is one of the two files of its signature (package.manifest and
// package.manifest.sig), which a sealed manifest lists when the package was signed as it was sealed
// and does not when camfw sign signed it later: then they are the signature's, not content.
bool is_signature_file(const std::string& path);

// The files a sealed manifest lists for the sealed package DIR: setup/'s files, the flash image and,
// when signed, the signature files, in path order; the second from the package's survey (survey.h)
// taken already.
std::vector<std::string> sealed_files(const std::string& dir);
std::vector<std::string> sealed_files(const std::string& dir, const std::vector<PackageEntry>& surveyed);

// The files of the sealed package DIR against its sealed manifest, `files` holding their digests
// already (the signature files are read here): each file whose sealed bytes differ, that is missing
// or that it does not list, named below `shown`. A quick check of the bytes beside the package (its
// trailer among them), never of the content: whoever changes a package can rewrite the file beside it.
// `listed`: sealed_files(dir), where the caller has it already.
std::vector<Problem> compare_sealed(const std::string& dir, const FileDigestsByPath& files, const Manifest& sealed,
                                    const std::string& shown, const std::string& sealed_manifest,
                                    const std::vector<std::string>* listed = nullptr);

// The manifest checks of a sealed package, both manifests: the content's problems (every file
// decrypted and hashed) and its sealed bytes'. Where the content is the sealed package itself, each
// file is read once for both. `problems` holds what was found already; the rest is added to it, one
// problem per file. Without a sealed manifest beside the manifest (or for a manifest on standard
// input) the sealed bytes go unchecked, with a note. -1 when a manifest cannot be read (after a message).
struct ManifestCheck {
  std::string manifest;      // the manifest's path, or "-"
  std::string content_dir;   // the folder whose plain content is compared (the package, or its decrypted copy)
  bool content_encrypted;    // content_dir holds the sealed package
  Camera camera;             // the camera the package is for
  std::string sealed_dir;    // the sealed package, for its sealed bytes
  Manifest* kept = nullptr;  // where to keep the manifest read, for a later check (a stream is read once)
};
int check_manifests(const char* command, const ManifestCheck& check, std::vector<Problem>& problems,
                    bool& sealed_checked);

// The two manifests of a check, as check_manifests reads them: the manifest, and the sealed manifest
// beside it when there is one (`sealed_found`; else after the note that says what goes unchecked).
struct ManifestPair {
  Manifest content, sealed;
  bool sealed_found = false;
  std::string sealed_path;
};
// -1 when a manifest cannot be read (after a message).
int read_manifests(const char* command, const std::string& manifest, ManifestPair& manifests);
// The problems of a package's files against both manifests, from their digests (`content`: the plain
// content of the files in `content_dir`; `sealed_files`: the sealed bytes of those in `sealed_dir`),
// one problem per file, as check_manifests finds them. `listed`: sealed_files(sealed_dir), where the
// caller has it already.
std::vector<Problem> manifest_problems(const ManifestPair& manifests, const FileDigestsByPath& content,
                                       const std::string& content_dir, const FileDigestsByPath& sealed_files,
                                       const std::string& sealed_dir, const std::vector<std::string>* listed = nullptr);
