#include "camera/signed_package.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>

#include "camera/package.h"
#include "decrypt/fd.h"
#include "decrypt/format.h"
#include "decrypt/openssl_owners.h"
#include "decrypt/sha256.h"

namespace {

// Files are hashed a chunk at a time, as they are decrypted.
constexpr std::size_t READ_CHUNK = DECRYPT_CHUNK_SIZE;
// The PEM body of an Ed25519 public key: these 12 bytes of ASN.1, then the key.
constexpr unsigned char PREFIX[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
// A manifest of a hundred thousand entries is some 15 MiB; anything much larger is no manifest.
constexpr off_t MAX_MANIFEST_SIZE = 64 * 1024 * 1024;

struct DirClose {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Every byte that could end a field or a line, or is not plain ASCII, as %XX.
std::string escaped(const std::string& name) {
  static const char DIGITS[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char byte : name) {
    if (byte <= ' ' || byte >= 0x7f || byte == '%') {
      text += {'%', DIGITS[byte >> 4], DIGITS[byte & 15]};
    } else {
      text += static_cast<char>(byte);
    }
  }
  return text;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescaped(const std::string& text, std::string& name) {
  name.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      name += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int high = hex_digit(text[i + 1]), low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return false;
    name += static_cast<char>(high << 4 | low);
    i += 2;
  }
  return !name.empty();
}

ListedEntry entry_of(const std::string& dir, const std::string& path, const struct stat& status) {
  ListedEntry entry;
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
    std::string target(static_cast<std::size_t>(status.st_size) + 1, '\0');
    ssize_t length = readlink((dir + "/" + path).c_str(), target.data(), target.size());
    target.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    entry.target = target;
  }
  return entry;
}

bool list_folder(const std::string& dir, const std::string& folder, std::vector<ListedEntry>& entries,
                 std::string& unreadable) {
  std::unique_ptr<DIR, DirClose> stream(opendir((dir + "/" + folder).c_str()));
  if (!stream) return unreadable = folder, false;
  std::vector<std::string> names;
  while (const dirent* item = readdir(stream.get())) {
    std::string name = item->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  stream.reset();
  for (const std::string& name : names) {
    std::string path = folder + "/" + name;
    struct stat status;
    if (lstat((dir + "/" + path).c_str(), &status) != 0) return unreadable = path, false;
    entries.push_back(entry_of(dir, path, status));
    if (S_ISDIR(status.st_mode) && !list_folder(dir, path, entries, unreadable)) return false;
  }
  return true;
}

bool read_small_file(const std::string& path, std::string& content) {
  Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > MAX_MANIFEST_SIZE) {
    return false;
  }
  content.assign(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t got = read(fd.get(), content.data() + done, content.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool signature_verifies(const std::string& message, const std::string& signature,
                        const unsigned char (&public_key)[SIGNING_KEY_SIZE]) {
  if (signature.size() != SIGNATURE_SIZE) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key, SIGNING_KEY_SIZE));
  DigestContext context(EVP_MD_CTX_new());
  return key && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

bool same_shape(const ListedEntry& found, const ListedEntry& listed) {
  if (found.kind != listed.kind) return false;
  if (found.kind == ListedEntry::Kind::file) return found.size == listed.size;
  if (found.kind == ListedEntry::Kind::link) return found.target == listed.target;
  return true;
}

}  // namespace

bool list_package(const std::string& dir, std::vector<ListedEntry>& entries, std::string& unreadable) {
  entries.clear();
  bool whole = true;
  for (const char* top : {SETUP_NAME, FLASH_NAME}) {
    struct stat status;
    if (lstat((dir + "/" + top).c_str(), &status) != 0) {
      if (errno == ENOENT) continue;
      unreadable = top;
      whole = false;
      break;
    }
    entries.push_back(entry_of(dir, top, status));
    if (S_ISDIR(status.st_mode) && !list_folder(dir, top, entries, unreadable)) {
      whole = false;
      break;
    }
  }
  // What was read, in the order of the paths, whole or not: a tool may show the part it could read.
  std::sort(entries.begin(), entries.end(), [](const ListedEntry& a, const ListedEntry& b) { return a.path < b.path; });
  return whole;
}

bool hash_entry(const std::string& dir, ListedEntry& entry) {
  static unsigned char buffer[READ_CHUNK];
  Fd fd(open((dir + "/" + entry.path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_dev != entry.device ||
      status.st_ino != entry.inode) {
    return false;
  }
  Sha256 digest;
  for (;;) {
    ssize_t got = read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    digest.add(buffer, static_cast<std::size_t>(got));
  }
  entry.sha256 = digest.hex();
  return !entry.sha256.empty();
}

std::string manifest_text(const std::vector<ListedEntry>& entries) {
  std::string text = std::string(MANIFEST_HEADER) + "\n";
  for (const ListedEntry& entry : entries) {
    switch (entry.kind) {
      case ListedEntry::Kind::file:
        text += "file " + std::to_string(entry.size) + " " + entry.sha256 + " " + escaped(entry.path) + "\n";
        break;
      case ListedEntry::Kind::folder:
        text += "folder " + escaped(entry.path) + "\n";
        break;
      case ListedEntry::Kind::link:
        text += "link " + escaped(entry.target) + " " + escaped(entry.path) + "\n";
        break;
      case ListedEntry::Kind::other:
        text += "other " + escaped(entry.path) + "\n";
        break;
    }
  }
  return text;
}

bool parse_manifest(const std::string& text, std::vector<ListedEntry>& entries) {
  entries.clear();
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != MANIFEST_HEADER) return false;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string kind, first, second, third, extra;
    fields >> kind >> first;
    ListedEntry entry;
    bool sound = false;
    if (kind == "file" && fields >> second >> third && !(fields >> extra)) {
      entry.kind = ListedEntry::Kind::file;
      sound = first.find_first_not_of("0123456789") == std::string::npos && first.size() < 20 && second.size() == 64 &&
              second.find_first_not_of("0123456789abcdef") == std::string::npos && unescaped(third, entry.path);
      entry.size = sound ? std::stoull(first) : 0;
      entry.sha256 = second;
    } else if (kind == "link" && fields >> second && !(fields >> extra)) {
      entry.kind = ListedEntry::Kind::link;
      sound = unescaped(first, entry.target) && unescaped(second, entry.path);
    } else if ((kind == "folder" || kind == "other") && !(fields >> extra)) {
      entry.kind = kind == "folder" ? ListedEntry::Kind::folder : ListedEntry::Kind::other;
      sound = unescaped(first, entry.path);
    }
    if (!sound) return false;
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), [](const ListedEntry& a, const ListedEntry& b) { return a.path < b.path; });
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].path == entries[i - 1].path) return false;
  }
  return true;
}

std::vector<SignatureDifference> check_signed_package(const std::string& dir,
                                                      const unsigned char (&public_key)[SIGNING_KEY_SIZE],
                                                      bool first_only) {
  std::vector<SignatureDifference> differences;
  auto differ = [&](SignatureFault fault, const std::string& path) {
    differences.push_back({fault, path});
    return first_only;
  };
  std::string manifest, signature;
  if (!read_small_file(dir + "/" + SIGNED_MANIFEST_NAME, manifest)) {
    differ(SignatureFault::unsigned_package, SIGNED_MANIFEST_NAME);
    return differences;
  }
  if (!read_small_file(dir + "/" + SIGNATURE_NAME, signature)) {
    differ(SignatureFault::unsigned_package, SIGNATURE_NAME);
    return differences;
  }
  if (!signature_verifies(manifest, signature, public_key)) {
    differ(SignatureFault::bad_signature, SIGNATURE_NAME);
    return differences;
  }
  std::vector<ListedEntry> listed, found;
  if (!parse_manifest(manifest, listed)) {
    differ(SignatureFault::bad_manifest, SIGNED_MANIFEST_NAME);
    return differences;
  }
  std::string unreadable;
  if (!list_package(dir, found, unreadable)) {
    differ(SignatureFault::unreadable, unreadable);
    return differences;
  }

  // Both lists are sorted by path: one pass finds what was added, removed or reshaped; the files that
  // match in shape are hashed afterwards, so that no file is read before the shape of all is known.
  std::vector<std::pair<ListedEntry*, const ListedEntry*>> to_hash;
  std::set<std::pair<dev_t, ino_t>> files_seen;
  auto next = listed.begin();
  for (ListedEntry& entry : found) {
    for (; next != listed.end() && next->path < entry.path; ++next) {
      if (differ(SignatureFault::missing, next->path)) return differences;
    }
    if (next == listed.end() || next->path != entry.path) {
      if (differ(SignatureFault::not_in_manifest, entry.path)) return differences;
      continue;
    }
    const ListedEntry& expected = *next++;
    if (!same_shape(entry, expected)) {
      if (differ(SignatureFault::changed, entry.path)) return differences;
      continue;
    }
    if (entry.kind != ListedEntry::Kind::file) continue;
    if (!files_seen.insert({entry.device, entry.inode}).second) {
      if (differ(SignatureFault::second_name, entry.path)) return differences;
      continue;
    }
    to_hash.emplace_back(&entry, &expected);
  }
  for (; next != listed.end(); ++next) {
    if (differ(SignatureFault::missing, next->path)) return differences;
  }
  for (auto& [entry, expected] : to_hash) {
    if (!hash_entry(dir, *entry)) {
      if (differ(SignatureFault::unreadable, entry->path)) return differences;
    } else if (entry->sha256 != expected->sha256) {
      if (differ(SignatureFault::changed, entry->path)) return differences;
    }
  }
  return differences;
}

bool signing_key_from_base64(const char* text, unsigned char (&public_key)[SIGNING_KEY_SIZE]) {
  std::string base64 = text != nullptr ? text : "";
  if (base64.size() != 60) return false;
  unsigned char decoded[48] = {};
  int length = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(base64.data()), 60);
  // DecodeBlock counts the padding's zero byte: 45 for the 44 bytes of the key's structure.
  if (length != 45 || std::memcmp(decoded, PREFIX, sizeof PREFIX) != 0) return false;
  std::memcpy(public_key, decoded + sizeof PREFIX, SIGNING_KEY_SIZE);
  return true;
}

std::string signing_key_to_base64(const unsigned char (&public_key)[SIGNING_KEY_SIZE]) {
  unsigned char whole[sizeof PREFIX + SIGNING_KEY_SIZE];
  std::memcpy(whole, PREFIX, sizeof PREFIX);
  std::memcpy(whole + sizeof PREFIX, public_key, SIGNING_KEY_SIZE);
  unsigned char text[64];
  int length = EVP_EncodeBlock(text, whole, sizeof whole);
  return std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(length));
}
