// pkgtool seal: makes an encrypted package from a plain one, as the camera's installer expects it.
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "decrypt/cipher_context.h"
#include "decrypt/fd.h"
#include "decrypt/format.h"
#include "tools/pkgtool/arguments.h"
#include "tools/pkgtool/package.h"
#include "tools/pkgtool/real_path.h"
#include "tools/pkgtool/pkgtool.h"
#include "tools/pkgtool/progress.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* USAGE = R"(usage: pkgtool seal --key-file K [--trailer HEX] SRC OUT

Makes the encrypted package OUT from the plain package SRC (setup/ and flash.bin; either may be
absent, not both). Every file of setup/ is encrypted with AES-256-CBC under the key file's key and IV,
but the four plain files at its top (install, release-list, sign.sf, manifest.mf); flash.bin is
encrypted and, with --trailer, followed by those 8 bytes (16 hex digits), for cameras without the
verification tool. Folders, file modes and symbolic links inside the tree are kept.

Refused, each named: a link out of the tree (or an absolute one), a link to nothing, a special file,
a file that would reach 2 GiB. OUT must not exist; SRC is never changed; a failed seal leaves no OUT.

Exit status: 0 sealed; 1 refused or failed (nothing written); 2 bad arguments, key file or OUT.
)";

// Sizes are compared with >=, so a file must stay strictly below this limit.
constexpr long long LIMIT = MAX_FILE_SIZE;

// One item found below setup/, in the order Survey met it: a folder always before its contents,
// and names in sorted order.
struct Entry {
  std::string relative;  // below setup/
  // plain_file is one of the plain names at the top of setup/, copied without encryption.
  enum Kind { folder, file, plain_file, link } kind;
  // The permission bits (mode & 07777) of folders and files; 0 for links.
  mode_t mode;
  unsigned long long size;
  std::string link_target;
};

// The CBC output always adds between one byte and a whole block of padding, then the trailer: with
// a 16-byte block, 0 bytes give 16, 16 give 32, 17 give 32.
long long sealed_size(unsigned long long plain_size, size_t trailer) {
  return static_cast<long long>(CIPHER_BLOCK_SIZE * (plain_size / CIPHER_BLOCK_SIZE + 1) + trailer);
}

// Looks through SRC/setup and says what it would write, refusing what the camera cannot take.
class Survey {
 public:
  // The setup folder is resolved once here; every link check compares against this resolved path.
  explicit Survey(const std::string& setup) : setup_(setup), real_setup_(real_path(setup.c_str())) {}

  // Lists one folder below setup/ (the empty name meaning setup/ itself) and hands each child to
  // entry, which recurses into subfolders.
  void folder(const std::string& relative) {
    std::vector<fs::directory_entry> children;
    std::error_code error;
    for (const auto& child : fs::directory_iterator(setup_ + (relative.empty() ? "" : "/" + relative), error)) {
      children.push_back(child);
    }
    // A folder that cannot be opened counts as one refusal, and none of its contents are listed.
    if (error) return refuse(relative, "cannot be read (" + error.message() + ")");
    // Sorting fixes the order of entries and messages whatever order the listing gives.
    std::sort(children.begin(), children.end());
    for (const auto& child : children) {
      std::string name = child.path().filename().string();
      // Only children of setup/ itself are at the top, so a plain file name deeper down is
      // encrypted like any other file.
      entry(relative.empty() ? name : relative + "/" + name, relative.empty());
    }
  }

  // seal_main writes these in order, relying on each folder preceding its contents.
  std::vector<Entry> entries;
  // Any refusal stops seal_main before anything is written.
  int refusals = 0;
  // The plain sizes of all listed files, plain ones included: the progress total for setup/.
  unsigned long long bytes = 0;

 private:
  void entry(const std::string& relative, bool at_top) {
    std::string path = setup_ + "/" + relative;
    struct stat status;
    // lstat examines a link itself rather than what it names.
    if (lstat(path.c_str(), &status) != 0) return refuse(relative, strerror(errno));
    if (S_ISDIR(status.st_mode)) {
      // The folder is recorded before recursing, so its mkdir in seal_main comes before its
      // children's.
      entries.push_back({relative, Entry::folder, status.st_mode & 07777, 0, ""});
      folder(relative);
    } else if (S_ISLNK(status.st_mode)) {
      std::string target = fs::read_symlink(path).string();
      // An absolute link is refused even when, on this workstation, it would lead inside the tree.
      if (!target.empty() && target[0] == '/') return refuse(relative, "an absolute link: on the camera it leads elsewhere");
      // realpath fails for a link whose target is missing, so it is refused here before the
      // containment test.
      if (real_path(path.c_str()).empty()) return refuse(relative, "a link to nothing");
      // The test is made on where the link finally leads, so a relative target climbing out with
      // ".." is refused; the target is kept as written.
      if (!resolves_inside(path.c_str(), real_setup_)) return refuse(relative, "a link out of the tree");
      entries.push_back({relative, Entry::link, 0, 0, target});
    } else if (S_ISREG(status.st_mode)) {
      bool plain = at_top && is_plain_file_name(relative);
      auto size = static_cast<unsigned long long>(status.st_size);
      // Plain files are written as they are, so their own size is tested; encrypted ones are
      // tested at their padded size.
      if ((plain ? static_cast<long long>(size) : sealed_size(size, 0)) >= LIMIT) {
        return refuse(relative, "too large: the camera takes files under 2 GiB");
      }
      entries.push_back({relative, plain ? Entry::plain_file : Entry::file, status.st_mode & 07777, size, ""});
      bytes += size;
    } else {
      refuse(relative, "a special file, not a regular one");
    }
  }

  void refuse(const std::string& relative, const std::string& why) {
    // The message names the full path below setup/, or setup/ itself for the empty name.
    complain("seal", "refused " + setup_ + (relative.empty() ? "" : "/" + relative) + ": " + why);
    ++refusals;
  }

  std::string setup_;
  std::string real_setup_;
};

// Writes until every byte is out, resuming after short writes and retrying on EINTR; a write of
// zero bytes counts as failure so the loop cannot spin.
bool write_all(int fd, const unsigned char* data, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// Copies `from` to the new file `to`, encrypting it chunk by chunk unless `plain`, and appends
// `trailer`. Memory stays the same whatever the file's size.
bool write_file(const PackageKey& key, const std::string& from, const std::string& to, mode_t mode, bool plain,
                const std::string& trailer, Progress& progress) {
  // Static buffers keep memory fixed but make the function unfit for concurrent calls. The output
  // has room beyond a chunk because an update may emit up to a block more than it takes in.
  static unsigned char input[DECRYPT_CHUNK_SIZE];
  static unsigned char output[DECRYPT_CHUNK_SIZE + 2 * CIPHER_BLOCK_SIZE];
  Fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  // O_EXCL never opens an existing file; it is created 0600 and given its own mode only after the
  // writing, so a read-only mode cannot block the write.
  Fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!in || !out) return complain("seal", "cannot copy " + from + ": " + strerror(errno)), false;
  CipherContext context = new_cipher_context();
  // Plain files skip the cipher set-up and are copied as they are.
  if (!plain && (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.key.data(),
                                                key.iv.data()) != 1)) {
    return complain("seal", "the cipher cannot be set up"), false;
  }
  for (;;) {
    ssize_t got = read(in.get(), input, sizeof input);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return complain("seal", "cannot read " + from + ": " + strerror(errno)), false;
    if (got == 0) break;
    // For a plain file the piece written is the input itself, `got` bytes long.
    int produced = static_cast<int>(got);
    const unsigned char* piece = input;
    if (!plain) {
      if (EVP_EncryptUpdate(context.get(), output, &produced, input, static_cast<int>(got)) != 1) {
        return complain("seal", "encryption failed on " + from), false;
      }
      piece = output;
    }
    if (!write_all(out.get(), piece, static_cast<size_t>(produced))) {
      return complain("seal", "cannot write " + to + ": " + strerror(errno)), false;
    }
    // The bar moves by input bytes, matching the plain sizes Survey.bytes adds up.
    progress.advance(static_cast<std::uint64_t>(got));
  }
  int produced = 0;
  // The final call writes the padded last block, bringing the file to sealed_size.
  if (!plain && (EVP_EncryptFinal_ex(context.get(), output, &produced) != 1 ||
                 !write_all(out.get(), output, static_cast<size_t>(produced)))) {
    return complain("seal", "cannot finish " + to), false;
  }
  // The trailer is empty for files of setup/; only flash.bin is given one.
  if (!write_all(out.get(), reinterpret_cast<const unsigned char*>(trailer.data()), trailer.size()) ||
      fchmod(out.get(), mode) != 0) {
    return complain("seal", "cannot write " + to + ": " + strerror(errno)), false;
  }
  return true;
}

// Takes exactly 2 × FLASH_TRAILER_SIZE hex digits in either case, each pair one byte; for example
// "0a" gives the byte 10.
bool parse_trailer(const std::string& hex, std::string& trailer) {
  if (hex.size() != 2 * FLASH_TRAILER_SIZE) return false;
  trailer.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (!isxdigit(static_cast<unsigned char>(hex[i])) || !isxdigit(static_cast<unsigned char>(hex[i + 1]))) {
      return false;
    }
    // Two hex digits always give a value from 0 to 255, which fits a byte.
    trailer += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return true;
}

// The sealed package is built beside OUT and takes OUT's name only when whole.
class Staging {
 public:
  // mkdtemp fills in the Xs in place, creating a 0700 folder beside OUT; an empty path tells the
  // caller it failed.
  explicit Staging(const std::string& out) : path_(out + ".sealing-XXXXXX") {
    if (mkdtemp(path_.data()) == nullptr) path_.clear();
  }
  // Whatever was not committed, partial or whole, is removed; after commit the path is empty and
  // nothing is removed.
  ~Staging() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  const std::string& path() const { return path_; }
  bool commit(const std::string& out) {
    // chmod opens the folder from mkdtemp's 0700; RENAME_NOREPLACE makes the rename fail if OUT
    // has appeared meanwhile, so nothing is overwritten.
    if (chmod(path_.c_str(), 0755) != 0 || renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, out.c_str(), RENAME_NOREPLACE) != 0) {
      return false;
    }
    // Clearing the path leaves the committed folder to OUT, out of the destructor's reach.
    path_.clear();
    return true;
  }

 private:
  std::string path_;
};

}  // namespace

int seal_main(const std::vector<std::string>& args) {
  Arguments arguments;
  PackageKey key;
  // --key-file and --trailer take values, there are no flags, two positional arguments are
  // expected, and the key is loaded.
  int ended = begin_command({"seal", USAGE, {"--key-file", "--trailer"}, {}, 2, true}, args, arguments, key);
  if (ended >= 0) return ended;
  std::string trailer;
  // Without --trailer the trailer stays empty; given but malformed, the command ends with a usage
  // error.
  if (arguments.values.count("--trailer") != 0 && !parse_trailer(arguments.value("--trailer"), trailer)) {
    return complain("seal", "--trailer takes exactly 8 bytes as 16 hex digits"), EXIT_USAGE;
  }
  const std::string& src = arguments.positional[0];
  std::string out = arguments.positional[1];
  while (out.size() > 1 && out.back() == '/') out.pop_back();

  std::error_code error;
  if (!fs::is_directory(src, error)) return complain("seal", src + " is not a folder"), EXIT_USAGE;
  std::string setup = src + "/" + SETUP_NAME, flash = src + "/" + FLASH_NAME;
  // flash.bin only needs to exist here; whether it is a regular file is checked after the survey.
  bool has_setup = fs::is_directory(setup, error), has_flash = fs::exists(flash, error);
  if (!has_setup && !has_flash) return complain("seal", src + " holds neither setup/ nor flash.bin"), EXIT_USAGE;
  // symlink_status makes a dangling link named OUT count as existing.
  if (fs::exists(fs::symlink_status(out, error))) {
    return complain("seal", out + " exists already; nothing is overwritten"), EXIT_USAGE;
  }
  // Anything else in SRC is noted and skipped, not refused.
  for (const auto& item : fs::directory_iterator(src, error)) {
    std::string name = item.path().filename().string();
    if (name != SETUP_NAME && name != FLASH_NAME) complain("seal", "left out " + item.path().string() + ": not part of a package");
  }

  Survey survey(setup);
  if (has_setup) survey.folder("");
  unsigned long long flash_size = 0;
  if (has_flash) {
    struct stat status;
    // stat follows links, so a flash.bin that is a link to a regular file is sealed from its
    // target.
    if (stat(flash.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      complain("seal", "refused " + flash + ": not a regular file");
      ++survey.refusals;
    } else if (sealed_size(static_cast<unsigned long long>(status.st_size), trailer.size()) >= LIMIT) {
      complain("seal", "refused " + flash + ": too large: the camera takes files under 2 GiB");
      ++survey.refusals;
    } else {
      flash_size = static_cast<unsigned long long>(status.st_size);
    }
  }
  // Every refusal has been reported by now, and nothing has been created yet.
  if (survey.refusals > 0) return complain("seal", "nothing written"), EXIT_PROBLEMS;

  Staging staging(out);
  if (staging.path().empty()) return complain("seal", "cannot make a folder beside " + out), EXIT_PROBLEMS;
  Progress progress("pkgtool seal", survey.bytes + flash_size);
  // folders[0] is setup/ with a placeholder mode, replaced by setup/'s own mode below; inner
  // folders follow in survey order.
  std::vector<std::pair<std::string, mode_t>> folders = {{staging.path() + "/" + SETUP_NAME, 0755}};
  // Folders are made 0700 while they are filled and get their real modes at the end.
  if (has_setup && mkdir(folders[0].first.c_str(), 0700) != 0) return complain("seal", "cannot write " + out), EXIT_PROBLEMS;
  for (const Entry& entry : survey.entries) {
    std::string from = setup + "/" + entry.relative, to = staging.path() + "/" + SETUP_NAME + "/" + entry.relative;
    bool done = true;
    switch (entry.kind) {
      case Entry::folder:
        done = mkdir(to.c_str(), 0700) == 0;
        folders.emplace_back(to, entry.mode);
        break;
      case Entry::link:
        done = symlink(entry.link_target.c_str(), to.c_str()) == 0;
        break;
      case Entry::file:
      case Entry::plain_file:
        done = write_file(key, from, to, entry.mode, entry.kind == Entry::plain_file, "", progress);
        break;
    }
    // Returning leaves the partial tree to Staging's destructor, so no OUT remains.
    if (!done) return complain("seal", "cannot write " + to), EXIT_PROBLEMS;
  }
  // The sealed flash image is written 0644 whatever the source's mode.
  if (has_flash && !write_file(key, flash, staging.path() + "/" + FLASH_NAME, 0644, false, trailer, progress)) {
    return EXIT_PROBLEMS;
  }
  // Modes last, inner folders first, so that a read-only folder is filled before it closes.
  if (has_setup) {
    struct stat status;
    // If setup/ cannot be stat'ed, it keeps the placeholder 0755.
    if (stat(setup.c_str(), &status) == 0) folders[0].second = status.st_mode & 07777;
    // Folders were listed parents first, so walking backwards sets inner modes before outer ones;
    // chmod failures are not checked.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) chmod(folder->first.c_str(), folder->second);
  }
  // A failed commit returns here, and Staging's destructor then removes the whole staged package.
  if (!staging.commit(out)) return complain("seal", "cannot create " + out + ": " + strerror(errno)), EXIT_PROBLEMS;
  return EXIT_CLEAN;
}
