// camfw info: what a package holds, as the camera's installer would treat it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/formatted.h"
#include "base/io.h"
#include "camera/package.h"
#include "decrypt/fd.h"
#include "decrypt/format.h"
#include "decrypt/sha256.h"
#include "tools/camfw/camera_view.h"
#include "tools/camfw/content.h"
#include "tools/camfw/input.h"
#include "tools/camfw/json.h"
#include "tools/camfw/messages.h"
#include "tools/camfw/seal_record.h"
#include "tools/camfw/signing.h"
#include "tools/camfw/survey.h"

namespace {

// How much of the release list info shows.
constexpr size_t RELEASE_LIST_SHOWN = 4096;

// The trailer, the last `size` bytes of the file, in hex (the value the team sealed with); empty when
// unreadable.
std::string trailer_hex(const std::string& path, const PackageEntry& entry, std::size_t size) {
  // O_NOFOLLOW keeps a link from being read. Reads exactly size bytes at offset entry.size - size:
  // for size 8 and a 1000-byte image, bytes 992 to 999. A file shorter than the trailer, or a
  // short read, gives "".
  Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  std::string bytes(size, '\0');
  if (!fd || entry.size < size ||
      read_full(fd.get(), bytes.data(), size, static_cast<off_t>(entry.size - size)) != static_cast<ssize_t>(size)) {
    return "";
  }
  return hex_text(reinterpret_cast<const unsigned char*>(bytes.data()), size);
}

// Whether a file of the plain package lies as it is: a #! script or an ELF executable whose first bytes
// are no ciphertext (a text start, or the ELF magic, which ciphertext shows once in 2^32 files).
bool plain_program(const std::string& path) {
  // Reads at most one cipher block. The ELF magic is taken at once. A "#!" start counts only if
  // every byte read is printable ASCII, a tab or a newline, so random ciphertext that happens to
  // begin "#!" is refused.
  unsigned char head[CIPHER_BLOCK_SIZE] = {};
  Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  ssize_t got = fd ? read_full(fd.get(), head, sizeof head) : -1;
  if (got >= 4 && memcmp(head,
                         "\x7f"
                         "ELF",
                         4) == 0)
    return true;
  if (got < 2 || memcmp(head, "#!", 2) != 0) return false;
  for (ssize_t i = 0; i < got; ++i) {
    if ((head[i] < 0x20 && head[i] != '\n' && head[i] != '\t') || head[i] >= 0x7f) return false;
  }
  return true;
}

// The first bytes of setup/release-list, the camera's list of what the package releases.
bool release_list(const std::string& path, std::string& text, std::uint64_t& size) {
  // Only a regular file is read, and only its first RELEASE_LIST_SHOWN bytes. size comes from
  // fstat so the caller can tell how much was left out. An empty file still returns true with
  // empty text, while a read error returns false.
  Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  text.resize(RELEASE_LIST_SHOWN);
  ssize_t got = read_full(fd.get(), text.data(), text.size());
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  size = static_cast<std::uint64_t>(status.st_size);
  return got >= 0;
}

// What info finds beside the listing.
struct Listing {
  nlohmann::json files = nlohmann::json::array();
  // failing counts files that do not decrypt under the key, and encrypted counts all files tried.
  int failing = 0, encrypted = 0;
  std::vector<Problem> not_decrypting;  // for the hints that a wrong key or trailer gets, as verify gives them
  std::vector<std::string> ragged;      // files to decrypt that are no whole number of AES blocks
  std::vector<std::string> plain_programs;
};

// Builds the file's JSON object and its text line in step, so both outputs report the same facts.
void list_entry(const std::string& dir, const PackageEntry& entry, const InfoOptions& options, Listing& listing) {
  bool keyed = !options.key_file.empty();
  std::string path = dir + "/" + entry.path;
  nlohmann::json file = {{"path", entry.path}, {"kind", name_of(entry.kind)}};
  std::string line = entry.path + ": " + name_of(entry.kind);
  if (entry.kind == PackageEntry::Kind::link) {
    file["target"] = entry.link_target;
    line += " to " + entry.link_target;
  } else if (entry.kind != PackageEntry::Kind::special) {
    file["size"] = entry.size;
    line += ", " + std::to_string(entry.size) + " bytes";
  }
  // The trailer length depends on the camera and the path. The flash image's check below treats
  // zero as no trailer.
  std::size_t trailer_bytes = trailer_size(options.camera, entry.path);
  if (entry.kind == PackageEntry::Kind::flash_image) {
    bool trailer = trailer_bytes > 0;
    file["trailer"] = trailer;
    std::string value = trailer ? trailer_hex(path, entry, trailer_bytes) : "";
    if (!value.empty()) file["trailer_hex"] = value;
    line += trailer ? ", with an 8-byte trailer" + (value.empty() ? "" : " " + value) : ", no trailer";
  }
  // Entries the survey calls plain are never expected to decrypt, so they escape the size and
  // decryption checks.
  bool to_decrypt = entry.kind == PackageEntry::Kind::encrypted || entry.kind == PackageEntry::Kind::flash_image;
  // An empty file is not counted as ragged.
  if (to_decrypt && entry.size > 0 && !decryptable_size(options.camera, entry.path, entry.size)) {
    listing.ragged.push_back(entry.path);
    line += ", no whole number of AES blocks";
  }
  for (const char* name : HANDOVER_PROGRAM_NAMES) {
    // Only the hand-over programs under setup/ are tested for lying as plain programs.
    if (to_decrypt && entry.path == std::string(SETUP_NAME) + "/" + name && plain_program(path)) {
      listing.plain_programs.push_back(entry.path);
    }
  }
  // Decryption is tried only when a key file was given. A failure enters not_decrypting with an
  // empty reason, for common_cause to count.
  if (keyed && to_decrypt) {
    bool decrypts = file_decrypts(path, trailer_bytes);
    file["decrypts"] = decrypts;
    line += decrypts ? ", decrypts" : ", does NOT decrypt";
    listing.failing += decrypts ? 0 : 1;
    ++listing.encrypted;
    if (!decrypts) listing.not_decrypting.push_back({entry.path, KIND_WILL_NOT_DECRYPT, ""});
  }
  listing.files.push_back(file);
  // In JSON mode, or when quiet, the line is built but not printed.
  if (options.output == Output::text && verbosity() != Verbosity::quiet) print_line(line);
}

// The hints on what the listing shows: a plain package, files that cannot be ciphertext, a key that
// is not the package's.
std::vector<std::string> hints_of(const std::string& dir, const InfoOptions& options, const Listing& listing) {
  std::vector<std::string> hints;
  if (!listing.plain_programs.empty()) {
    // Only the first plain program is named. One suffices to show the package was never sealed.
    hints.push_back(dir + " is a plain package, not a sealed one: " + listing.plain_programs[0] +
                    " is a program as it lies, where sealed it would be ciphertext; seal it with camfw seal");
  }
  for (const std::string& file : listing.ragged) {
    if (file != FLASH_NAME) continue;
    // Only the flash image gets this hint, worded by whether the camera has the sealing check.
    hints.push_back(
        formatted(options.camera == Camera::with_sealcheck ? MSG_RAGGED_FLASH_WITH_TOOL : MSG_RAGGED_FLASH_WITHOUT_TOOL,
                  (dir + "/" + file).c_str()));
  }
  // The flash image is taken out of the setup count: ragged {flash.bin, setup/a, setup/b} gives 2.
  size_t setup_ragged = listing.ragged.size() - (std::find(listing.ragged.begin(), listing.ragged.end(),
                                                           std::string(FLASH_NAME)) != listing.ragged.end());
  if (setup_ragged > 0) {
    hints.push_back(std::to_string(setup_ragged) + (setup_ragged == 1 ? " file" : " files") +
                    " of the setup tree to decrypt " + (setup_ragged == 1 ? "is" : "are") +
                    " no whole number of 16-byte AES blocks: " + (setup_ragged == 1 ? "it" : "they") +
                    " will not decrypt (is the package sealed?)");
  }
  if (!options.key_file.empty()) {
    // common_cause and key_hint weigh how many of the tried files failed, to say whether the key
    // looks wrong.
    std::string counted = common_cause(listing.not_decrypting, listing.encrypted, shown_name(options.key_file));
    std::string cause = key_hint(options.record, shown_name(options.key_file), listing.failing, counted);
    if (!cause.empty()) hints.push_back(cause);
  }
  for (const Problem& failed : listing.not_decrypting) {
    if (failed.file != FLASH_NAME) continue;
    // A trailer hint is sought only for a flash image that failed to decrypt.
    if (std::string hint = trailer_hint(dir + "/" + FLASH_NAME, options.camera); !hint.empty()) hints.push_back(hint);
  }
  return hints;
}

}  // namespace

int info_command(const InfoOptions& options) {
  bool keyed = !options.key_file.empty();
  // The key is loaded before the survey, because list_entry decrypts as it lists.
  if (keyed && load_package_key("info", options.key_file) != 0) return EXIT_USAGE;
  std::string dir = without_trailing_slash(options.dir);
  if (!is_folder(dir)) return fail("info", dir + ": not a folder", EXIT_USAGE);
  SigningPolicy policy;
  // The signing options are checked even when no signing key was given, before anything is listed.
  if (policy_from_options("info", options.signing_keys, "", "", policy) != 0) return EXIT_USAGE;
  Listing listing;
  for (const PackageEntry& entry : survey_package(dir)) list_entry(dir, entry, options, listing);
  std::string releases;
  std::uint64_t releases_size = 0;
  bool has_releases = release_list(dir + "/" + SETUP_NAME + "/" + RELEASE_LIST_NAME, releases, releases_size);
  bool text = options.output == Output::text && verbosity() != Verbosity::quiet;
  if (has_releases && text) {
    printf("%s/%s says:\n", SETUP_NAME, RELEASE_LIST_NAME);
    // Prints each line of the shown text indented. A trailing newline moves at to the end, so no
    // empty line follows: "a\nb\n" prints "  a" and "  b".
    for (size_t at = 0; at < releases.size();) {
      size_t end = releases.find('\n', at);
      print_line("  " + releases.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end == std::string::npos ? releases.size() : end + 1;
    }
    if (releases_size > releases.size())
      print_line("  ... (" + std::to_string(releases_size - releases.size()) + " bytes more)");
  }
  std::vector<Problem> unsigned_parts;
  PackageClaims claims;
  // Claims are read whether or not they can be checked, and are shown as only what the package
  // says.
  bool claimed = read_claims(dir, claims);
  if (!options.signing_keys.empty()) {
    unsigned_parts = signature_problems(dir, policy, claims);
    if (options.output == Output::text) print_problems(unsigned_parts);
  }
  // What a signed package says of itself; without a key to check it, only what it says.
  if (claimed && options.output == Output::text && verbosity() != Verbosity::quiet) {
    print_line(std::string(SIGNED_MANIFEST_NAME) + ": signed " + claims_text(claims) +
               (options.signing_keys.empty() ? " (not checked: no --signing-key)" : ""));
  }
  std::vector<std::string> hints = hints_of(dir, options, listing);
  if (options.output == Output::text) print_hints(hints);
  // Sealed means no hand-over program lies plain and no file to decrypt has a ragged size.
  bool sealed = listing.plain_programs.empty() && listing.ragged.empty();
  std::string verdict = dir + ": " + std::to_string(listing.files.size()) + " entries";
  if (!listing.plain_programs.empty()) verdict += ", a plain package (not sealed)";
  // The ragged count is left out when the package is plain, where raggedness is expected.
  if (listing.plain_programs.empty() && !listing.ragged.empty()) {
    verdict += ", " + std::to_string(listing.ragged.size()) + " of them no whole number of AES blocks";
  }
  if (!options.signing_keys.empty()) {
    verdict += unsigned_parts.empty() ? ", as signed under " + shown_keys(options.signing_keys)
                                      : ", NOT as signed under " + shown_keys(options.signing_keys) + " (" +
                                            std::to_string(unsigned_parts.size()) +
                                            (unsigned_parts.size() == 1 ? " difference" : " differences") +
                                            where_named(options.output) + ")";
  }
  if (keyed) {
    verdict += listing.failing == 0
                   ? ", every encrypted file decrypts under " + shown_name(options.key_file)
                   : ", " + std::to_string(listing.failing) + (listing.failing == 1 ? " does" : " do") +
                         " not decrypt under " + shown_name(options.key_file);
  }
  if (options.output == Output::json) {
    nlohmann::json document = {{"schema_version", JSON_SCHEMA_VERSION},
                               {"command", "info"},
                               {"package", options.dir},
                               {"camera_has_sealcheck", options.camera == Camera::with_sealcheck},
                               {"camera_from", camera_source(options.camera_given, options.record)},
                               {"sealed", sealed},
                               {"files", listing.files},
                               {"hints", hints},
                               {"verdict", verdict}};
    if (has_releases) document["release_list"] = releases;
    if (keyed) document["decryption_checked"] = true;
    if (std::string key = key_check_result(options.record); keyed && !key.empty()) document["key_check"] = key;
    if (!options.signing_keys.empty()) {
      document["signature"] = {{"as_signed", unsigned_parts.empty()}, {"problems", to_json(unsigned_parts)}};
    }
    if (claimed) document["signed_for"] = claims_json(claims);
    printf("%s\n", json_text(document).c_str());
  } else {
    print_line(verdict);
  }
  // Clean only when the package looks sealed, every tried file decrypts, and the signature
  // matches. With no key or no signing key, the matching counts are zero and empty.
  return sealed && listing.failing == 0 && unsigned_parts.empty() ? EXIT_CLEAN : EXIT_PROBLEMS;
}
