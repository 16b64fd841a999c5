/*
 * Hashes a package's files in one pass each, giving the digest of the bytes on disk and of the
 * decrypted content. It also reads and writes manifests in sha256sum's form and compares the
 * digests against them. check_manifests drives the whole path. It reads the manifest and any
 * sealed manifest beside it (read_manifests), then digests the content folder (digest_files, which
 * surveys the package and calls digest_file per entry with one shared Progress). Where the folders
 * match it reuses those digests for the sealed check. manifest_problems then joins compare_content
 * and compare_sealed, and keep_first_per_file leaves one problem per file. Decryption draws on
 * package_key_material(), so the key must be loaded before any encrypted file is read.
 */
#include "tools/camfw/content.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/formatted.h"
#include "base/hex.h"
#include "camera/package.h"
#include "camera/signed_package.h"
#include "decrypt/decrypt_stream.h"
#include "decrypt/fd.h"
#include "decrypt/format.h"
#include "decrypt/sha256.h"
#include "tools/camfw/camera_view.h"
#include "tools/camfw/input.h"
#include "tools/camfw/messages.h"
#include "tools/camfw/output_file.h"
#include "tools/camfw/progress.h"
#include "tools/camfw/survey.h"

// read_plaintext hands the content to the first callback and the bytes as read to the second.
// Progress advances on the second, so it counts file bytes rather than decrypted bytes.
FileDigests digest_file(const std::string& path, bool encrypted, std::size_t trailer_size, Progress* progress) {
  Sha256 sealed, plain;
  bool separate = encrypted;  // else the content is the bytes as they lie: one digest serves for both
  PlaintextRead read = read_plaintext(
      path, encrypted, package_key_material(), trailer_size,
      [&](const unsigned char* data, size_t length) {
        plain.add(data, length);
        return true;
      },
      [&](const unsigned char* data, size_t length) {
        if (separate) sealed.add(data, length);
        if (progress != nullptr) progress->advance(length);
        return true;
      });
  FileDigests digests;
  // The sealed digest survives any reading that got the bytes, even one whose decryption failed. A
  // file that does not decrypt therefore has a sealed digest, an empty plain digest and "does not
  // decrypt" in why.
  if (read != PlaintextRead::unreadable) digests.sealed = separate ? sealed.hex() : plain.hex();
  if (read == PlaintextRead::whole) digests.plain = separate ? plain.hex() : digests.sealed;
  // A known plain digest means the reading was whole, and why stays empty.
  if (!digests.plain.empty()) return digests;
  if (read == PlaintextRead::unreadable) {
    // The file is opened again only to learn the errno behind the failure. O_NONBLOCK keeps a FIFO
    // from waiting for a writer. When this open succeeds, the reason carries no errno text.
    Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    digests.why = !fd ? std::string("cannot be read (") + strerror(errno) + ")" : "cannot be read";
  } else {
    digests.why = read == PlaintextRead::undecryptable ? "does not decrypt" : "cannot be hashed";
  }
  return digests;
}

// Checks the head of the first cipher block, decrypted when encrypted, and zeroed first. got
// bounds each comparison, so a file of 3 bytes can match "#!" but never the 4-byte ELF magic.
bool is_camera_program(const std::string& path, bool encrypted) {
  unsigned char head[CIPHER_BLOCK_SIZE] = {};
  int got = read_first_block(path, encrypted, package_key_material(), head);
  return (got >= 2 && memcmp(head, "#!", 2) == 0) || (got >= 4 && memcmp(head,
                                                                         "\x7f"
                                                                         "ELF",
                                                                         4) == 0);
}

namespace {

// A name as sha256sum writes it: a line whose name holds a backslash, a newline or a carriage return
// starts with a backslash, and those are written \\, \n and \r.
std::string manifest_line(const std::string& file, const std::string& hex) {
  // The common case needs no escaping: "HEX  NAME\n" with two spaces. For a name "a\nb", the line
  // becomes a backslash, then HEX, two spaces and "a\\nb".
  if (file.find_first_of("\\\n\r") == std::string::npos) return hex + "  " + file + "\n";
  std::string name;
  for (char c : file) {
    if (c == '\\')
      name += "\\\\";
    else if (c == '\n')
      name += "\\n";
    else if (c == '\r')
      name += "\\r";
    else
      name += c;
  }
  return "\\" + hex + "  " + name + "\n";
}

// The name of an escaped line back; false when an escape is none of sha256sum's.
bool unescaped_name(const std::string& text, std::string& name) {
  name.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      name += text[i];
      continue;
    }
    if (++i == text.size()) return false;
    if (text[i] == '\\')
      name += '\\';
    else if (text[i] == 'n')
      name += '\n';
    else if (text[i] == 'r')
      name += '\r';
    else
      return false;
  }
  return true;
}

}  // namespace

// The map is iterated in key order, so lines come out sorted by path. On a failed write, errno
// names the reason.
bool write_manifest(const std::string& path, const Manifest& manifest, const std::string& header, std::string& error) {
  std::string text = header;
  for (const auto& [file, hex] : manifest) text += manifest_line(file, hex);
  if (!write_new_file(path, text, 0644)) return error = path + ": " + strerror(errno), false;
  return true;
}

// Line numbers count every line, comments and blanks included, so each error points at the file's
// own line.
bool read_manifest(const std::string& path, Manifest& manifest, std::string& error) {
  std::string text;
  if (!read_input(path, text, error)) return false;
  std::istringstream in(text);
  std::string line;
  std::map<std::string, int> first_named;  // the line on which each name stands
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;  // a comment, as sha256sum -c takes it
    bool escaped = line[0] == '\\';
    if (escaped) line.erase(0, 1);
    std::string name;
    // A digest line must hold 64 hex digits, two spaces and a name of at least one character, so
    // 67 characters at least. An escaped line is measured after its leading backslash is dropped.
    if (line.size() < 67 || line.compare(64, 2, "  ") != 0 || !is_hex(std::string_view(line).substr(0, 64)) ||
        !(escaped ? unescaped_name(line.substr(66), name) : (name = line.substr(66), true))) {
      return error = shown_name(path) + ":" + std::to_string(number) + ": " + MSG_MANIFEST_LINE, false;
    }
    // A name given twice has two digests, one of them not the file's: refused, as in the signed manifest.
    if (auto [first, fresh] = first_named.emplace(name, number); !fresh) {
      return error = shown_name(path) + ":" + std::to_string(number) + ": " +
                     formatted(MSG_MANIFEST_NAMED_AGAIN, name.c_str(), first->second),
             false;
    }
    // The digest is kept as written. compare_content compares it byte for byte with the computed
    // hex.
    manifest[name] = line.substr(0, 64);
  }
  return true;
}

// The progress total sums every surveyed entry's size. Because one Progress object is passed to
// every digest_file call, its count runs on across files.
FileDigestsByPath digest_files(const char* command, const std::string& dir, bool encrypted, Camera camera) {
  FileDigestsByPath files;
  std::vector<PackageEntry> entries = survey_package(dir);
  std::uint64_t total = 0;
  for (const PackageEntry& entry : entries) total += entry.size;
  // On a terminal, for a big package: how far the reading is, its rate and the time left.
  Progress progress(std::string("camfw ") + command + ": reading the package", total,
                    Progress::Shows::rate_and_time_left);
  for (const PackageEntry& entry : entries) {
    // Links and special files are never opened. Not being listed here, they count as missing if
    // the manifest names them.
    if (entry.kind == PackageEntry::Kind::link || entry.kind == PackageEntry::Kind::special) continue;
    // Entries the survey finds plain are hashed as they lie even inside a sealed package.
    bool decrypt = encrypted && entry.kind != PackageEntry::Kind::plain;
    files[entry.path] = digest_file(dir + "/" + entry.path, decrypt, trailer_size(camera, entry.path), &progress);
  }
  return files;
}

// Runs two passes. Files read are checked against the manifest, then manifest names that no file
// answers are checked. The order of the first pass's branches decides which single problem a file
// gets: unknown to the manifest first, then unchecked content, then differing content.
std::vector<Problem> compare_content(const FileDigestsByPath& files, const Manifest& manifest,
                                     const std::string& shown) {
  std::vector<Problem> problems;
  for (const auto& [file, digests] : files) {
    auto expected = manifest.find(file);
    if (expected == manifest.end()) {
      problems.push_back(problem_at(shown, file, KIND_NOT_IN_MANIFEST, MSG_NOT_IN_MANIFEST));
    } else if (digests.plain.empty()) {
      // Not a pass: the content is unknown. A file that does not decrypt is named so already, and its
      // first problem is the one shown.
      problems.push_back(problem_at(shown, file, KIND_CONTENT_UNCHECKED, MSG_CONTENT_UNCHECKED + digests.why));
    } else if (digests.plain != expected->second) {
      // A file whose digest matches the manifest adds nothing.
      problems.push_back(problem_at(shown, file, KIND_CONTENT_DIFFERS, MSG_CONTENT_DIFFERS));
    }
  }
  for (const auto& [file, hex] : manifest) {
    if (files.count(file) != 0) continue;
    // Not listed: missing, or below a folder that cannot be read, which hides it without taking it away.
    struct stat status;
    // ENOENT or ENOTDIR means the path truly is not there, and so is missing. Any other lstat
    // failure, such as EACCES on a folder above, gets the unchecked reason with errno. A path that
    // lstat does find, such as a link skipped by digest_files, is reported missing.
    if (lstat((shown + "/" + file).c_str(), &status) != 0 && errno != ENOENT && errno != ENOTDIR) {
      problems.push_back(problem_at(shown, file, KIND_CONTENT_UNCHECKED,
                                    MSG_CONTENT_UNCHECKED + std::string("cannot be read (") + strerror(errno) + ")"));
    } else {
      problems.push_back(problem_at(shown, file, KIND_MISSING, MSG_MISSING));
    }
  }
  return problems;
}

// "out.sha256" gives "out.sealed.sha256", and "list" gives "list.sealed.sha256". The name
// ".sha256" alone is not longer than the suffix, so it gives ".sha256.sealed.sha256".
std::string sealed_manifest_of(const std::string& manifest) {
  const std::string suffix = ".sha256";
  bool usual =
      manifest.size() > suffix.size() && manifest.compare(manifest.size() - suffix.size(), suffix.size(), suffix) == 0;
  return (usual ? manifest.substr(0, manifest.size() - suffix.size()) : manifest) + ".sealed" + suffix;
}

bool is_signature_file(const std::string& path) { return path == SIGNED_MANIFEST_NAME || path == SIGNATURE_NAME; }

std::vector<std::string> sealed_files(const std::string& dir) { return sealed_files(dir, survey_package(dir)); }

// The surveyed kinds are taken as they are. The signature files count only when lstat finds a
// regular file, so a link in their place is left out. Sorting makes the order independent of the
// survey's.
std::vector<std::string> sealed_files(const std::string& dir, const std::vector<PackageEntry>& surveyed) {
  std::vector<std::string> files;
  for (const PackageEntry& entry : surveyed) {
    if (entry.kind == PackageEntry::Kind::encrypted || entry.kind == PackageEntry::Kind::plain ||
        entry.kind == PackageEntry::Kind::flash_image) {
      files.push_back(entry.path);
    }
  }
  for (const char* name : {SIGNED_MANIFEST_NAME, SIGNATURE_NAME}) {
    struct stat status;
    if (lstat((dir + "/" + name).c_str(), &status) == 0 && S_ISREG(status.st_mode)) files.push_back(name);
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<Problem> compare_sealed(const std::string& dir, const FileDigestsByPath& files, const Manifest& sealed,
                                    const std::string& shown, const std::string& sealed_manifest,
                                    const std::vector<std::string>* listed) {
  std::vector<Problem> problems;
  std::set<std::string> seen;
  // seen records every file looked at, so the second pass can tell which manifest names had no
  // file.
  for (const std::string& file : listed != nullptr ? *listed : sealed_files(dir)) {
    seen.insert(file);
    auto expected = sealed.find(file);
    auto digested = files.find(file);
    // A file without precomputed digests, such as a signature file, is read here as it lies: no
    // decryption and no trailer cut.
    FileDigests digests = digested != files.end() ? digested->second : digest_file(dir + "/" + file, false, 0);
    if (expected == sealed.end() && is_signature_file(file)) {
      // Signed after sealing (camfw sign): the signature's own, judged by the signature check, never
      // content that the sealed manifest missed.
      continue;
    } else if (expected == sealed.end()) {
      problems.push_back(problem_at(shown, file, KIND_NOT_IN_MANIFEST, MSG_NOT_IN_SEALED_MANIFEST + sealed_manifest));
    } else if (digests.sealed.empty()) {
      // A file that cannot be read is reported with digest_file's reason before any comparison.
      problems.push_back(problem_at(shown, file, KIND_UNREADABLE, digests.why));
    } else if (digests.sealed != expected->second) {
      // Named only when the content is as in the manifest (a file's first problem is the one shown):
      // then only what lies beyond the ciphertext can differ, the flash image's trailer.
      std::string reason = MSG_SEALED_DIFFERS + sealed_manifest + (file == FLASH_NAME ? MSG_TRAILER_DIFFERS : "");
      problems.push_back(problem_at(shown, file, KIND_SEALED_DIFFERS, reason));
    }
  }
  // Any name in the sealed manifest that is absent from the listed files is reported missing.
  for (const auto& [file, hex] : sealed) {
    if (seen.count(file) == 0) {
      problems.push_back(problem_at(shown, file, KIND_MISSING, MSG_MISSING_FROM_SEALED + sealed_manifest));
    }
  }
  return problems;
}

// A failure in either manifest stops the check, with the message given through fail.
int read_manifests(const char* command, const std::string& manifest, ManifestPair& manifests) {
  std::string error;
  if (!read_manifest(manifest, manifests.content, error)) return fail(command, error, -1);
  // A manifest from a stream has no folder to stand beside, so no sealed manifest is looked for.
  manifests.sealed_path = is_stream(manifest) ? "" : sealed_manifest_of(manifest);
  struct stat status;
  // stat only decides whether the sealed manifest exists. A file that exists but cannot be read
  // then fails in read_manifest.
  manifests.sealed_found = !manifests.sealed_path.empty() && stat(manifests.sealed_path.c_str(), &status) == 0;
  if (manifests.sealed_found && !read_manifest(manifests.sealed_path, manifests.sealed, error)) {
    return fail(command, error, -1);
  }
  if (!manifests.sealed_found) {
    note(command,
         "note: " +
             (manifests.sealed_path.empty() ? std::string("the manifest came on standard input")
                                            : "no sealed manifest " + manifests.sealed_path + " beside the manifest") +
             ": the content is checked, the sealed bytes (the flash image's trailer among them) are not");
  }
  detail(command, "read the manifest " + shown_name(manifest) +
                      (manifests.sealed_found ? " and the sealed manifest " + manifests.sealed_path : ""));
  return 0;
}

// Content problems come first. keep_first_per_file keeps each file's earliest problem, so a
// differing content hides a differing sealed digest for the same file.
std::vector<Problem> manifest_problems(const ManifestPair& manifests, const FileDigestsByPath& content,
                                       const std::string& content_dir, const FileDigestsByPath& sealed_files,
                                       const std::string& sealed_dir, const std::vector<std::string>* listed) {
  std::vector<Problem> problems = compare_content(content, manifests.content, content_dir);
  if (manifests.sealed_found) {
    auto of_sealed =
        compare_sealed(sealed_dir, sealed_files, manifests.sealed, sealed_dir, manifests.sealed_path, listed);
    problems.insert(problems.end(), of_sealed.begin(), of_sealed.end());
  }
  return problems;
}

int check_manifests(const char* command, const ManifestCheck& check, std::vector<Problem>& problems,
                    bool& sealed_checked) {
  ManifestPair manifests;
  if (read_manifests(command, check.manifest, manifests) != 0) return -1;
  // Set before any reading, so the caller knows whether the sealed bytes were covered.
  sealed_checked = manifests.sealed_found;
  // The content, decrypted and hashed, whatever the sealed manifest says; then the sealed bytes, from
  // the same reading where the content is the sealed package's own.
  FileDigestsByPath content = digest_files(command, check.content_dir, check.content_encrypted, check.camera);
  FileDigestsByPath sealed_files;
  if (sealed_checked) {
    // When both folders are the same sealed package, the digests already taken hold each file's
    // sealed digest too, which saves a second full read.
    sealed_files =
        check.sealed_dir == check.content_dir ? content : digest_files(command, check.sealed_dir, false, check.camera);
  }
  std::vector<Problem> found = manifest_problems(manifests, content, check.content_dir, sealed_files, check.sealed_dir);
  problems.insert(problems.end(), found.begin(), found.end());
  // Trims all of problems, including those the caller held before this call, to one per file.
  keep_first_per_file(problems);
  // Moved only after the problems are found, since manifests is not used again.
  if (check.kept != nullptr) *check.kept = std::move(manifests.content);
  return 0;
}
