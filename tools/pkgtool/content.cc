/*
 * Hashes a package file's plain content with SHA-256, decrypting it first with AES-256-CBC under
 * the loaded package key when the file is sealed. It also checks whether a file's first block
 * makes a program the camera can run. Files are streamed in chunks through stream_file, so none is
 * held whole in memory. Manifests are text lines of 64 hex digits, two spaces and a path, and
 * compare_with_manifest hashes each surveyed file and matches the package against the manifest
 * both ways. The decrypting functions need load_package_key to have run first.
 */
#include "camera/package.h"
#include "tools/pkgtool/content.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "decrypt/cipher_context.h"
#include "decrypt/fd.h"
#include "decrypt/format.h"
#include "tools/pkgtool/camera_view.h"
#include "tools/pkgtool/messages.h"
#include "tools/pkgtool/survey.h"

namespace {

constexpr size_t CHUNK = DECRYPT_CHUNK_SIZE;
constexpr size_t BLOCK = CIPHER_BLOCK_SIZE;
constexpr size_t TRAILER = FLASH_TRAILER_SIZE;

// Reads `path` in chunks and hands each to `take`, all but the last `keep_back` bytes of the file.
bool stream_file(const std::string& path, size_t keep_back,
                 const std::function<bool(const unsigned char*, size_t)>& take) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status;
  // Only a regular file streams; a folder or device fails.
  if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  // A file shorter than `keep_back` fails instead of wrapping `left` round: a 5-byte file with an
  // 8-byte trailer gives false.
  if (static_cast<std::uint64_t>(status.st_size) < keep_back) return false;
  // A 1000-byte flash image with an 8-byte trailer hands on 992 bytes.
  std::uint64_t left = static_cast<std::uint64_t>(status.st_size) - keep_back;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[CHUNK]);
  while (left > 0) {
    // Never reads past `left`, so the bytes kept back are never read.
    ssize_t got = read(fd.get(), buffer.get(), std::min<std::uint64_t>(CHUNK, left));
    if (got < 0 && errno == EINTR) continue;
    // End of file before `left` reaches 0, because the file shrank while being read, fails the
    // stream.
    if (got <= 0) return false;
    left -= static_cast<std::uint64_t>(got);
    // `take` returning false stops the stream and fails it.
    if (!take(buffer.get(), static_cast<size_t>(got))) return false;
  }
  return true;
}

}  // namespace

// The context is set up for SHA-256 once; hex() finishes it, so each Digest yields one hash.
Digest::Digest() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr); }
void Digest::add(const unsigned char* data, size_t length) { EVP_DigestUpdate(context_.get(), data, length); }
std::string Digest::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_.get(), digest, &length);
  static const char DIGITS[] = "0123456789abcdef";
  std::string text;
  // Two lower-case digits per byte, high nibble first: 0xA5 gives "a5".
  for (unsigned int i = 0; i < length; ++i) text += {DIGITS[digest[i] >> 4], DIGITS[digest[i] & 15]};
  return text;
}

bool plain_digest(const std::string& path, bool encrypted, bool trailer, std::string& hex) {
  Digest digest;
  if (!encrypted) {
    if (!stream_file(path, 0,
                     [&](const unsigned char* data, size_t length) { return digest.add(data, length), true; })) {
      return false;
    }
    hex = digest.hex();
    return true;
  }
  CipherContext context = new_cipher_context();
  const PackageKey& key = package_key();
  // Every file is decrypted from the same key and IV.
  if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.key.data(), key.iv.data()) != 1) {
    return false;
  }
  // With padding on, one update may give out up to a block more than it takes in, so the buffer is
  // a block larger than a chunk.
  std::unique_ptr<unsigned char[]> plain(new unsigned char[CHUNK + BLOCK]);
  int produced = 0;
  bool read = stream_file(path, trailer ? TRAILER : 0, [&](const unsigned char* data, size_t length) {
    if (EVP_DecryptUpdate(context.get(), plain.get(), &produced, data, static_cast<int>(length)) != 1) return false;
    digest.add(plain.get(), static_cast<size_t>(produced));
    return true;
  });
  // The final step checks and strips the padding, so a wrong key or cut ciphertext most often
  // fails here.
  if (!read || EVP_DecryptFinal_ex(context.get(), plain.get(), &produced) != 1) return false;
  digest.add(plain.get(), static_cast<size_t>(produced));
  hex = digest.hex();
  return true;
}

bool is_camera_program(const std::string& path, bool encrypted) {
  // Zeroed, so a plain file shorter than a block is compared against zeros past what was read.
  unsigned char head[BLOCK] = {};
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd || read(fd.get(), head, BLOCK) != static_cast<ssize_t>(BLOCK)) {
    // A plain script may be shorter than a block; ciphertext never is.
    if (encrypted || !fd) return false;
  }
  if (encrypted) {
    // The first block of CBC decrypts on its own, from the IV.
    CipherContext context = new_cipher_context();
    const PackageKey& key = package_key();
    unsigned char plain[2 * BLOCK];
    int produced = 0;
    // Padding is off because this single block is not the last; with padding on, EVP would hold it
    // back and produce nothing.
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.key.data(), key.iv.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
        EVP_DecryptUpdate(context.get(), plain, &produced, head, BLOCK) != 1 || produced != static_cast<int>(BLOCK)) {
      return false;
    }
    memcpy(head, plain, BLOCK);
  }
  // The ELF signature is split into two literals because 'E' is a hex digit and would join the
  // \x7f escape.
  return memcmp(head, "#!", 2) == 0 || memcmp(head,
                                              "\x7f"
                                              "ELF",
                                              4) == 0;
}

bool write_manifest(const std::string& path, const Manifest& manifest, std::string& error) {
  // O_EXCL makes an existing file at `path` an error, so no manifest is ever overwritten.
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return error = path + ": " + strerror(errno), false;
  std::string text;
  // The map keeps the paths sorted, so lines come out in path order.
  for (const auto& [file, hex] : manifest) text += hex + "  " + file + "\n";
  if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return error = path + ": " + strerror(errno), false;
  }
  return true;
}

bool read_manifest(const std::string& path, Manifest& manifest, std::string& error) {
  std::ifstream in(path);
  if (!in) return error = path + ": " + strerror(errno), false;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // Blank lines are skipped but still counted, so line numbers in errors match the file.
    if (line.empty()) continue;
    // At least 67 characters: 64 lower-case hex digits, two spaces and one of path; a single
    // upper-case digit fails the line.
    if (line.size() < 67 || line.compare(64, 2, "  ") != 0 || line.find_first_not_of("0123456789abcdef") < 64) {
      return error = path + ":" + std::to_string(number) + ": " + MSG_MANIFEST_LINE, false;
    }
    // A path listed twice keeps the later hash.
    manifest[line.substr(66)] = line.substr(0, 64);
  }
  return true;
}

std::vector<Problem> compare_with_manifest(const std::string& dir, const Manifest& manifest, bool encrypted,
                                           bool trailer, const std::string& shown) {
  std::vector<Problem> problems;
  const std::string& named = shown.empty() ? dir : shown;
  Manifest seen;
  for (const PackageEntry& entry : survey_package(dir)) {
    bool is_file = entry.kind == PackageEntry::Kind::encrypted || entry.kind == PackageEntry::Kind::plain ||
                   entry.kind == PackageEntry::Kind::flash_image;
    if (!is_file) continue;
    std::string full = dir + "/" + entry.path, name = named + "/" + entry.path;
    // Records each surveyed file, so the last loop can tell which manifest entries have no file.
    seen[entry.path] = "";
    auto expected = manifest.find(entry.path);
    if (expected == manifest.end()) {
      problems.push_back({name, KIND_NOT_IN_MANIFEST, std::string(MSG_NOT_IN_MANIFEST_START) + name});
      continue;
    }
    // Plain files are hashed as they are even in a sealed package, and only the flash image
    // carries the trailer.
    bool decrypt = encrypted && entry.kind != PackageEntry::Kind::plain;
    bool with_trailer = trailer && entry.kind == PackageEntry::Kind::flash_image;
    std::string hex;
    // A file that does not decrypt is named by the decryption check already.
    if (plain_digest(full, decrypt, with_trailer, hex) && hex != expected->second) {
      problems.push_back({name, KIND_CONTENT_DIFFERS, std::string(MSG_CONTENT_DIFFERS_START) + name});
    }
  }
  // Each manifest path the survey did not meet is reported missing.
  for (const auto& [file, hex] : manifest) {
    if (seen.count(file) == 0) {
      std::string name = named + "/" + file;
      problems.push_back({name, KIND_MISSING, std::string(MSG_MISSING_START) + name});
    }
  }
  return problems;
}
