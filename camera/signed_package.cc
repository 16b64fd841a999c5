#include "camera/signed_package.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include "base/formatted.h"
#include "base/hex.h"
#include "base/io.h"
#include "camera/package.h"
#include "decrypt/fd.h"
#include "decrypt/format.h"
#include "decrypt/openssl_owners.h"
#include "decrypt/sha256.h"
#include "decrypt/walk_tree.h"

namespace {

// Files are hashed a chunk at a time, as they are decrypted.
constexpr std::size_t READ_CHUNK = DECRYPT_CHUNK_SIZE;
// The PEM body of an Ed25519 public key: these 12 bytes of ASN.1, then the key.
constexpr unsigned char PREFIX[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
// A release number has at most 20 digits (2^64 - 1); a release file is read no further than this.
constexpr std::size_t MAX_RELEASE_FILE_SIZE = 32;

// Every byte that could end a field or a line, or is not plain ASCII, as %XX (upper case: one text
// for each name).
std::string escaped(const std::string& name) {
  std::string text;
  for (unsigned char byte : name) {
    if (byte <= ' ' || byte >= 0x7f || byte == '%') {
      text += '%';
      append_hex(text, &byte, 1, HexCase::upper);
    } else {
      text += static_cast<char>(byte);
    }
  }
  return text;
}

bool unescaped(const std::string& text, std::string& name) {
  name.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      name += text[i];
      continue;
    }
    unsigned char byte = 0;
    if (!decode_hex(std::string_view(text).substr(i + 1, 2), &byte, 1, HexCase::upper)) return false;
    name += static_cast<char>(byte);
    i += 2;
  }
  return !name.empty();
}

bool all_of(const std::string& text, const char* allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

}  // namespace

bool parse_decimal(const std::string& text, std::uint64_t& value) {
  if (!all_of(text, "0123456789") || text.size() > 20) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long read = strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  value = read;
  return true;
}

namespace {

bool mode_of(const std::string& text, mode_t& mode) {
  if (text.size() != 4 || !all_of(text, "01234567")) return false;
  mode = static_cast<mode_t>(strtoul(text.c_str(), nullptr, 8));
  return true;
}

// The entry at `path` in the package folder `dir`, links not followed. False, with errno set, when it
// cannot be examined or it is a link whose target cannot be read whole (a link listed with a target
// cut short, or none, would be signed so, and refused by the camera as a bad manifest).
// `folder` is the folder the entry is named in (`name`), or AT_FDCWD with the whole path as its name.
bool read_entry_at(int folder, const std::string& name, const std::string& path, ListedEntry& entry) {
  struct stat status;
  if (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  entry = {};
  entry.path = path;
  entry.device = status.st_dev;
  entry.inode = status.st_ino;
  entry.mode = status.st_mode & 07777;
  if (S_ISREG(status.st_mode)) {
    entry.kind = ListedEntry::Kind::file;
    entry.size = static_cast<std::uint64_t>(status.st_size);
  } else if (S_ISDIR(status.st_mode)) {
    entry.kind = ListedEntry::Kind::folder;
  } else if (S_ISLNK(status.st_mode)) {
    entry.kind = ListedEntry::Kind::link;
    // One byte more than lstat says: a target that fills it changed since, and is not taken.
    std::string target(static_cast<std::size_t>(status.st_size) + 1, '\0');
    ssize_t length = readlinkat(folder, name.c_str(), target.data(), target.size());
    if (length < 0) return false;
    if (static_cast<std::size_t>(length) == target.size()) return errno = EAGAIN, false;
    target.resize(static_cast<std::size_t>(length));
    entry.target = target;
  }
  return true;
}

bool read_entry(const std::string& dir, const std::string& path, ListedEntry& entry) {
  return read_entry_at(AT_FDCWD, dir + "/" + path, path, entry);
}

// The names in a folder, but . and ..; false when it cannot be read to its end.
bool names_in(const std::string& folder, std::vector<std::string>& names) {
  Fd opened(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!opened) return false;
  FolderListing listing = list_folder_names(std::move(opened));
  names.insert(names.end(), listing.names.begin(), listing.names.end());
  return listing.error == 0;
}

// Notes `path` as one that cannot be read (the first such is named) and says the listing is not whole.
bool cannot_read(const std::string& path, std::string& unreadable) {
  if (unreadable.empty()) unreadable = path;
  return false;
}

// Lists the folder and everything below it. A folder or entry that cannot be read is noted, and the
// listing goes on past it: what follows it, in whatever order the file system gives the names, is
// listed all the same, so that it is never taken for missing.
bool list_folder(const std::string& dir, const std::string& folder, std::vector<ListedEntry>& entries,
                 std::string& unreadable) {
  std::vector<std::string> names;
  // Each entry looked at relative to the folder: a path through /proc/self/fd/N, as a tool names a
  // folder it opened, costs the kernel a walk through /proc for every entry.
  Fd handle(open((dir + "/" + folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  bool whole = (handle && names_in(dir + "/" + folder, names)) || cannot_read(folder, unreadable);
  for (const std::string& name : names) {
    std::string path = folder + "/" + name;
    ListedEntry entry;
    if (!read_entry_at(handle.get(), name, path, entry)) {
      whole = cannot_read(path, unreadable);
      continue;
    }
    entries.push_back(entry);
    if (entry.kind == ListedEntry::Kind::folder && !list_folder(dir, path, entries, unreadable)) whole = false;
  }
  return whole;
}

// The names at the top of a package folder that the listing takes.
bool top_names(const std::string& dir, ListingScope listing, std::vector<std::string>& names) {
  if (listing == ListingScope::package) {
    names = {SETUP_NAME, FLASH_NAME};
    return true;
  }
  std::vector<std::string> all;
  if (!names_in(dir, all)) return false;
  for (const std::string& name : all) {
    struct stat status;
    // The package file is deleted by the installer (unlink takes anything but a folder).
    bool package_file =
        name == PACKAGE_FILE_NAME && lstat((dir + "/" + name).c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
    if (name != SIGNED_MANIFEST_NAME && name != SIGNATURE_NAME && !package_file) names.push_back(name);
  }
  return true;
}

// The SHA-256 of a descriptor's file from its start, read a chunk at a time; false when it cannot be
// read or holds more than `limit` bytes.
bool digest_of(int fd, std::uint64_t limit, std::string& hex) {
  static unsigned char buffer[READ_CHUNK];
  Sha256 digest;
  std::uint64_t done = 0;
  for (;;) {
    ssize_t got = read_full(fd, buffer, sizeof buffer, static_cast<off_t>(done));
    if (got < 0) return false;
    if (got == 0) break;
    done += static_cast<std::uint64_t>(got);
    if (done > limit) return false;
    digest.add(buffer, static_cast<std::size_t>(got));
  }
  hex = digest.hex();
  return !hex.empty();
}

std::string sha256_of(const std::string& bytes) {
  Sha256 digest;
  digest.add(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return digest.hex();
}

std::string statement_of_digest(const std::string& hex) { return "signed package manifest sha256 " + hex + "\n"; }

// The manifest, read twice through one descriptor: hashed a chunk at a time, so that a forged one
// costs the camera no memory, and only once the signature over its digest verifies, read whole; what
// is read whole must hash to the digest that was signed, or it changed in between.
struct ManifestFile {
  Fd fd;
  std::string digest;
};
enum class Read { whole, missing, too_large };
Read hash_manifest(const std::string& path, ManifestFile& manifest) {
  manifest.fd = Fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (!manifest.fd || fstat(manifest.fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return Read::missing;
  if (static_cast<std::uint64_t>(status.st_size) > MAX_MANIFEST_SIZE ||
      !digest_of(manifest.fd.get(), MAX_MANIFEST_SIZE, manifest.digest)) {
    return Read::too_large;
  }
  return Read::whole;
}
bool read_signed_manifest(const ManifestFile& manifest, std::string& text) {
  struct stat status;
  if (fstat(manifest.fd.get(), &status) != 0 || static_cast<std::uint64_t>(status.st_size) > MAX_MANIFEST_SIZE) {
    return false;
  }
  text.assign(static_cast<std::size_t>(status.st_size), '\0');
  return read_full(manifest.fd.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
         sha256_of(text) == manifest.digest;
}

// A whole small file that must be a regular one, read no further than `limit` bytes.
Read read_bounded(const std::string& path, std::size_t limit, std::string& content) {
  Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return Read::missing;
  if (static_cast<std::uint64_t>(status.st_size) > limit) return Read::too_large;
  // Room for what fstat says and one byte more: what grows while it is read is a change, not read on.
  content.assign(static_cast<std::size_t>(status.st_size) + 1, '\0');
  ssize_t got = read_full(fd.get(), content.data(), content.size());
  if (got < 0) return Read::missing;
  if (static_cast<std::size_t>(got) > static_cast<std::size_t>(status.st_size)) return Read::too_large;
  content.resize(static_cast<std::size_t>(got));
  return Read::whole;
}

bool signature_verifies(const std::string& message, const std::string& signature, const SigningKey& public_key) {
  if (signature.size() != SIGNATURE_SIZE) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  DigestContext context(EVP_MD_CTX_new());
  return key && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

bool same_shape(const ListedEntry& found, const ListedEntry& listed) {
  if (found.kind != listed.kind) return false;
  if (found.kind == ListedEntry::Kind::link) return found.target == listed.target;
  if (found.mode != listed.mode) return false;
  return found.kind != ListedEntry::Kind::file || found.size == listed.size;
}

bool by_path(const ListedEntry& a, const ListedEntry& b) { return a.path < b.path; }

// One line of a manifest after its header: a claim or an entry. False when it is no such line.
bool parse_line(const std::string& line, PackageClaims& claims, std::vector<ListedEntry>& entries, bool& has_release) {
  std::istringstream fields(line);
  std::vector<std::string> words;
  for (std::string word; fields >> word;) words.push_back(word);
  // Exactly one blank between fields and none at the ends: one text for each manifest.
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
  if (words.size() < 2 || joined != line) return false;
  const std::string& kind = words[0];
  ListedEntry entry;
  if (kind == "product" && words.size() == 2 && is_product_name(words[1])) {
    claims.products.push_back(words[1]);
    return true;
  }
  if (kind == "release" && words.size() == 2 && !has_release) {
    has_release = true;
    return parse_decimal(words[1], claims.release);
  }
  if (kind == "key" && words.size() == 2 && claims.signer.empty()) {
    claims.signer = words[1];
    return is_hex(words[1], 16);
  }
  if (kind == "file" && words.size() == 5) {
    entry.kind = ListedEntry::Kind::file;
    entry.sha256 = words[3];
    if (!mode_of(words[1], entry.mode) || !parse_decimal(words[2], entry.size) || !is_hex(words[3], 64) ||
        !unescaped(words[4], entry.path)) {
      return false;
    }
  } else if (kind == "folder" && words.size() == 3) {
    entry.kind = ListedEntry::Kind::folder;
    if (!mode_of(words[1], entry.mode) || !unescaped(words[2], entry.path)) return false;
  } else if (kind == "link" && words.size() == 3) {
    entry.kind = ListedEntry::Kind::link;
    if (!unescaped(words[1], entry.target) || !unescaped(words[2], entry.path)) return false;
  } else {
    return false;
  }
  if (!is_package_path(entry.path)) return false;
  entries.push_back(std::move(entry));
  return true;
}

// What the policy does not take of the manifest's claims, the product, then the release, each a
// difference. Whether it takes them.
bool policy_takes(const SigningPolicy& policy, const PackageClaims& claims,
                  const std::function<bool(SignatureDifference)>& note_and_stop) {
  bool takes = true;
  if (!policy.product.empty() &&
      std::find(claims.products.begin(), claims.products.end(), policy.product) == claims.products.end()) {
    takes = false;
    if (note_and_stop({SignatureFault::not_for_product, SIGNED_MANIFEST_NAME})) return false;
  }
  std::uint64_t floor = policy.release_floor;
  if (policy.floor == SigningPolicy::Floor::file) {
    int error = read_release_floor(policy.release_file, floor);
    if (error > 0)
      return note_and_stop({SignatureFault::unreadable_release_file, policy.release_file, 0, 0, error}), false;
    if (error < 0) return note_and_stop({SignatureFault::bad_release_file, policy.release_file}), false;
  }
  if (policy.floor != SigningPolicy::Floor::none && claims.release < floor) {
    note_and_stop({SignatureFault::older_release, SIGNED_MANIFEST_NAME, claims.release, floor});
    return false;
  }
  return takes;
}

// The listed entries against what the package folder holds. Both lists are sorted by path: one pass
// finds what was added, removed or reshaped; the files that match in shape are hashed afterwards, every
// one of them, so that no file is read before the shape of all is known.
void compare_entries(const std::string& dir, const std::vector<ListedEntry>& listed, std::vector<ListedEntry>& found,
                     const std::function<bool(SignatureDifference)>& note_and_stop) {
  std::vector<std::pair<ListedEntry*, const ListedEntry*>> to_hash;
  std::set<std::pair<dev_t, ino_t>> files_seen;
  auto next = listed.begin();
  for (ListedEntry& entry : found) {
    for (; next != listed.end() && next->path < entry.path; ++next) {
      if (note_and_stop({SignatureFault::missing, next->path})) return;
    }
    if (next == listed.end() || next->path != entry.path) {
      if (note_and_stop({SignatureFault::not_in_manifest, entry.path})) return;
      continue;
    }
    const ListedEntry& expected = *next++;
    if (!same_shape(entry, expected)) {
      if (note_and_stop({SignatureFault::changed, entry.path})) return;
      continue;
    }
    if (entry.kind != ListedEntry::Kind::file) continue;
    if (!files_seen.insert({entry.device, entry.inode}).second) {
      if (note_and_stop({SignatureFault::second_name, entry.path})) return;
      continue;
    }
    to_hash.emplace_back(&entry, &expected);
  }
  for (; next != listed.end(); ++next) {
    if (note_and_stop({SignatureFault::missing, next->path})) return;
  }
  for (auto& [entry, expected] : to_hash) {
    if (!hash_entry(dir, *entry)) {
      if (note_and_stop({SignatureFault::unreadable, entry->path})) return;
    } else if (entry->sha256 != expected->sha256) {
      if (note_and_stop({SignatureFault::changed, entry->path})) return;
    }
  }
}

bool refused(ManifestFault& fault, std::size_t line, std::string what) {
  fault = {line, std::move(what)};
  return false;
}

// The first line (in the manifest's order) that names again what an earlier line named, in `sorted`
// (by name, equal names in the manifest's order); 0 when none does. `first` gets the earlier line.
template <class Items, class Name, class Line>
std::size_t named_again(const Items& sorted, Name name, Line line, std::size_t& first) {
  std::size_t again = 0;
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (name(sorted[i]) == name(sorted[i - 1]) && (again == 0 || line(sorted[i]) < again)) {
      again = line(sorted[i]);
      first = line(sorted[i - 1]);
    }
  }
  return again;
}

bool parse_lines(const std::string& text, PackageClaims& claims, std::vector<ListedEntry>& entries,
                 ManifestFault& fault) {
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != MANIFEST_HEADER) {
    return refused(fault, 1,
                   std::string("not the first line of a manifest this camera reads (") + MANIFEST_HEADER + ")");
  }
  bool has_release = false;
  std::size_t number = 1;
  std::vector<std::pair<std::string, std::size_t>> products;
  while (std::getline(lines, line)) {
    ++number;
    std::size_t listed = entries.size(), claimed = claims.products.size();
    if (!parse_line(line, claims, entries, has_release)) return refused(fault, number, "not a line this camera reads");
    if (entries.size() > listed) entries.back().line = number;
    if (claims.products.size() > claimed) products.emplace_back(claims.products.back(), number);
  }
  // A manifest ends with its last line's newline.
  if (text.back() != '\n') return refused(fault, number, "no newline at its end");
  // One rule for a name given twice, in both manifests: the manifest is refused, naming the line.
  std::size_t first = 0;
  std::sort(products.begin(), products.end());
  auto name = [](const auto& product) -> const std::string& { return product.first; };
  auto line_of = [](const auto& product) { return product.second; };
  if (std::size_t again = named_again(products, name, line_of, first); again != 0) {
    return refused(fault, again, "product named again (first on line " + std::to_string(first) + ")");
  }
  // In place (a copy would cost the camera as much again as the manifest), equal paths by their lines.
  std::sort(entries.begin(), entries.end(), [](const ListedEntry& a, const ListedEntry& b) {
    return a.path != b.path ? a.path < b.path : a.line < b.line;
  });
  auto path = [](const ListedEntry& entry) -> const std::string& { return entry.path; };
  auto listed_on = [](const ListedEntry& entry) { return entry.line; };
  if (std::size_t again = named_again(entries, path, listed_on, first); again != 0) {
    return refused(fault, again, "a path named again (first on line " + std::to_string(first) + ")");
  }
  return true;
}

}  // namespace

std::string mode_text(mode_t mode) { return formatted("%04o", static_cast<unsigned>(mode & 07777)); }

bool is_package_path(const std::string& path) {
  std::string setup = std::string(SETUP_NAME) + "/";
  return path == SETUP_NAME || path == FLASH_NAME || path.rfind(setup, 0) == 0;
}

bool list_package(const std::string& dir, std::vector<ListedEntry>& entries, std::string& unreadable,
                  ListingScope listing) {
  entries.clear();
  unreadable.clear();
  std::vector<std::string> tops;
  bool whole = top_names(dir, listing, tops) || cannot_read(".", unreadable);
  for (const std::string& top : tops) {
    ListedEntry entry;
    if (!read_entry(dir, top, entry)) {
      if (errno != ENOENT) whole = cannot_read(top, unreadable);
      continue;
    }
    entries.push_back(entry);
    bool setup = top == SETUP_NAME && entry.kind == ListedEntry::Kind::folder;
    if (setup && !list_folder(dir, top, entries, unreadable)) whole = false;
  }
  // What was read, in the order of the paths, whole or not: a tool may show the part it could read.
  std::sort(entries.begin(), entries.end(), by_path);
  return whole;
}

bool hash_entry(const std::string& dir, ListedEntry& entry) {
  Fd fd(open((dir + "/" + entry.path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_dev != entry.device ||
      status.st_ino != entry.inode) {
    return false;
  }
  return digest_of(fd.get(), UINT64_MAX, entry.sha256);
}

std::string signed_statement(const std::string& manifest) { return statement_of_digest(sha256_of(manifest)); }

bool is_product_name(const std::string& name) {
  return name.size() <= MAX_PRODUCT_LENGTH &&
         all_of(name, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._+-");
}

std::string manifest_text(const PackageClaims& claims, const std::vector<ListedEntry>& entries) {
  std::string text = std::string(MANIFEST_HEADER) + "\n";
  for (const std::string& product : claims.products) text += "product " + product + "\n";
  text += "release " + std::to_string(claims.release) + "\n";
  if (!claims.signer.empty()) text += "key " + claims.signer + "\n";
  for (const ListedEntry& entry : entries) {
    switch (entry.kind) {
      case ListedEntry::Kind::file:
        text += "file " + mode_text(entry.mode) + " " + std::to_string(entry.size) + " " + entry.sha256 + " " +
                escaped(entry.path) + "\n";
        break;
      case ListedEntry::Kind::folder:
        text += "folder " + mode_text(entry.mode) + " " + escaped(entry.path) + "\n";
        break;
      case ListedEntry::Kind::link:
        text += "link " + escaped(entry.target) + " " + escaped(entry.path) + "\n";
        break;
      case ListedEntry::Kind::other:  // never signed: seal refuses special files
        break;
    }
  }
  return text;
}

bool parse_manifest(const std::string& text, PackageClaims& claims, std::vector<ListedEntry>& entries,
                    ManifestFault* fault) {
  claims = {};
  entries.clear();
  ManifestFault found;
  bool parsed = parse_lines(text, claims, entries, found);
  if (!parsed && fault != nullptr) *fault = found;
  return parsed;
}

int read_release_floor(const std::string& path, std::uint64_t& floor) {
  floor = 0;
  Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? 0 : errno;
  struct stat status;
  if (fstat(fd.get(), &status) != 0) return errno;
  if (S_ISDIR(status.st_mode)) return EISDIR;
  if (!S_ISREG(status.st_mode)) return -1;
  char text[MAX_RELEASE_FILE_SIZE + 1];
  ssize_t got = read_full(fd.get(), text, sizeof text);
  if (got < 0) return errno;
  return release_floor_of_text(std::string(text, static_cast<std::size_t>(got)), floor) ? 0 : -1;
}

bool release_floor_of_text(std::string text, std::uint64_t& floor) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return parse_decimal(text, floor);
}

std::vector<SignatureDifference> check_signed_package(const std::string& dir, const SigningPolicy& policy,
                                                      bool first_only, PackageClaims* claims) {
  std::vector<SignatureDifference> differences;
  std::function<bool(SignatureDifference)> note_and_stop = [&](SignatureDifference difference) {
    differences.push_back(std::move(difference));
    return first_only;
  };
  ManifestFile file;
  std::string manifest, signature;
  Read read = hash_manifest(dir + "/" + SIGNED_MANIFEST_NAME, file);
  if (read != Read::whole) {
    note_and_stop({read == Read::missing ? SignatureFault::unsigned_package : SignatureFault::bad_manifest,
                   SIGNED_MANIFEST_NAME});
    return differences;
  }
  read = read_bounded(dir + "/" + SIGNATURE_NAME, SIGNATURE_SIZE, signature);
  if (read == Read::missing) {
    note_and_stop({SignatureFault::unsigned_package, SIGNATURE_NAME});
    return differences;
  }
  std::string statement = statement_of_digest(file.digest);
  if (std::none_of(policy.keys.begin(), policy.keys.end(),
                   [&](const SigningKey& key) { return signature_verifies(statement, signature, key); }) ||
      !read_signed_manifest(file, manifest)) {
    note_and_stop({SignatureFault::bad_signature, SIGNATURE_NAME});
    return differences;
  }
  PackageClaims claimed;
  std::vector<ListedEntry> listed, found;
  ManifestFault fault;
  bool parsed = parse_manifest(manifest, claimed, listed, &fault);
  if (claims != nullptr) *claims = claimed;
  if (!parsed) {
    note_and_stop({SignatureFault::bad_manifest, SIGNED_MANIFEST_NAME, 0, 0, 0, fault});
    return differences;
  }
  manifest = std::string();  // its memory back before the package is listed
  if (!policy_takes(policy, claimed, note_and_stop) && first_only) return differences;
  std::string unreadable;
  if (!list_package(dir, found, unreadable, ListingScope::whole_folder)) {
    note_and_stop({SignatureFault::unreadable, unreadable});
    return differences;
  }
  compare_entries(dir, listed, found, note_and_stop);
  return differences;
}

bool read_claims(const std::string& dir, PackageClaims& claims) {
  ManifestFile file;
  std::string manifest;
  std::vector<ListedEntry> entries;
  return hash_manifest(dir + "/" + SIGNED_MANIFEST_NAME, file) == Read::whole && read_signed_manifest(file, manifest) &&
         parse_manifest(manifest, claims, entries);
}

bool signing_key_from_base64(const std::string& text, SigningKey& key) {
  if (text.size() != 60) return false;
  unsigned char decoded[48] = {};
  int length = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(text.data()), 60);
  // DecodeBlock counts the padding's zero byte: 45 for the 44 bytes of the key's structure.
  if (length != 45 || std::memcmp(decoded, PREFIX, sizeof PREFIX) != 0) return false;
  std::memcpy(key.data(), decoded + sizeof PREFIX, SIGNING_KEY_SIZE);
  // Only the text that base64 writes for the key: the decoder takes a '=' anywhere and bits past the
  // key's last byte, and a key mangled so must not pass for some other key.
  return signing_key_to_base64(key) == text;
}

std::string signing_key_to_base64(const SigningKey& key) {
  unsigned char whole[sizeof PREFIX + SIGNING_KEY_SIZE];
  std::memcpy(whole, PREFIX, sizeof PREFIX);
  std::memcpy(whole + sizeof PREFIX, key.data(), SIGNING_KEY_SIZE);
  unsigned char text[64];
  int length = EVP_EncodeBlock(text, whole, sizeof whole);
  return std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(length));
}

std::string signing_key_fingerprint(const SigningKey& key) {
  std::string text = signing_key_to_base64(key);
  Sha256 digest;
  digest.add(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return digest.hex().substr(0, 16);
}
