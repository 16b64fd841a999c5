#include "tools/simcam/fates.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "base/io.h"
#include "camera/lines.h"
#include "decrypt/fd.h"
#include "decrypt/memory_map.h"
#include "decrypt/sha256.h"
#include "tools/simcam/camera.h"

namespace {

// The step a file is hashed in, and the size from which one is hashed through a mapping.
constexpr std::size_t HASHED_BLOCK = 1024 * 1024;

// The folder entries are looked up in, opened once for the entries that share it.
class Folders {
 public:
  explicit Folders(int top) : top_(top) {}
  int of(const std::string& path) {
    auto slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    if (!opened_ || parent != parent_) {
      parent_ = parent;
      opened_ = true;
      folder_ =
          Fd(parent.empty() ? dup(top_) : open_beneath(top_, parent, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return folder_.get();
  }

 private:
  int top_;
  bool opened_ = false;
  std::string parent_;
  Fd folder_;
};

std::string name_in_folder(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string sha256_of(int top, const std::string& path, const std::function<void(std::uint64_t)>& hashed) {
  Fd file(open_beneath(top, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (!file || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return "";
  Sha256 digest;
  // A large file that takes all its blocks is hashed through a mapping, without a copy: the camera has
  // ended, so nothing cuts it short meanwhile. One with holes is read, since on tmpfs a mapped hole takes
  // a page when it is read, which a full RAM disk answers with SIGBUS; and so is a small one, for which a
  // mapping (made, touched and unmade) costs more than the copy.
  // Its length in 64 bits: on the camera's 32-bit processor a size_t holds less than a sparse file's.
  auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > HASHED_BLOCK && size <= SIZE_MAX && static_cast<std::uint64_t>(status.st_blocks) * 512 >= size) {
    auto length = static_cast<std::size_t>(size);
    void* address = mmap(nullptr, length, PROT_READ, MAP_SHARED, file.get(), 0);
    if (address != MAP_FAILED) {
      MemoryMap map(address, length);
      madvise(address, length, MADV_SEQUENTIAL);
      for (std::size_t done = 0; done < length;) {
        std::size_t step = std::min<std::size_t>(length - done, HASHED_BLOCK);
        digest.add(map.data() + done, step);
        if (hashed) hashed(step);
        done += step;
      }
      return digest.hex();
    }
  }
  // One buffer for every file: made (and zeroed) anew for each, it costs a small file more than its hash.
  static std::vector<unsigned char> block(HASHED_BLOCK);
  // Its length as it stands (nothing changes it now) in as few reads as there are blocks: a small file
  // is one read, not a second that finds its end.
  for (std::uint64_t done = 0; done < size;) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, block.size()));
    ssize_t got = read_full(file.get(), block.data(), want);
    if (got < 0) return "";
    if (got == 0) break;
    digest.add(block.data(), static_cast<std::size_t>(got));
    if (hashed) hashed(static_cast<std::uint64_t>(got));
    done += static_cast<std::uint64_t>(got);
  }
  return digest.hex();
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

FileFate regular_fate(const TreeEntry& laid, const struct stat& now) {
  auto size = static_cast<std::uint64_t>(now.st_size);
  bool unchanged = size == laid.size && same_time(now.st_mtim, laid.mtime);
  // A plain file is never the installer's to decrypt: the run leaves it alone, or a script changed it.
  if (is_plain(laid.path)) return unchanged ? FileFate::plain : FileFate::changed;
  if (size < laid.size) return FileFate::decrypted;
  return unchanged ? FileFate::not_decrypted : FileFate::changed;
}

// A laid entry's fate as its place holds it now (found: lstat of it succeeded).
FileRecord fate_of(const TreeEntry& laid, const TreeEntry& as_laid, bool found, const struct stat& now, int folder) {
  FileRecord record;
  record.path = laid.path;
  record.fate = FileFate::deleted;
  if (laid.kind == TreeEntry::Kind::device) {
    record.fate = FileFate::left_out;
    record.target = laid.target;
    return record;
  }
  if (!found) return record;
  switch (laid.kind) {
    case TreeEntry::Kind::file:
    case TreeEntry::Kind::hard_link:
      if (S_ISREG(now.st_mode)) {
        record.fate = regular_fate(as_laid, now);
        record.size = static_cast<std::uint64_t>(now.st_size);
      }
      break;
    case TreeEntry::Kind::link:
      if (S_ISLNK(now.st_mode)) {
        std::string target(static_cast<std::size_t>(now.st_size) + 1, '\0');
        ssize_t length = readlinkat(folder, name_in_folder(laid.path).c_str(), target.data(), target.size());
        record.fate = FileFate::link;
        record.target = target.substr(0, length < 0 ? 0 : static_cast<std::size_t>(length));
      }
      break;
    case TreeEntry::Kind::fifo:
      if (S_ISFIFO(now.st_mode)) record.fate = FileFate::fifo;
      break;
    case TreeEntry::Kind::socket:
      if (S_ISSOCK(now.st_mode)) record.fate = FileFate::socket;
      break;
    default:
      break;
  }
  return record;
}

Naming stronger(Naming a, Naming b) { return static_cast<int>(a) >= static_cast<int>(b) ? a : b; }

}  // namespace

bool refusal_of(const CameraRun& run, SignatureFault& fault) {
  bool decrypted = std::any_of(run.files.begin(), run.files.end(),
                               [](const FileRecord& file) { return file.fate == FileFate::decrypted; });
  if (run.status() != 255 || decrypted) return false;
  return signature_fault_of_line(run.out.bytes.substr(0, run.out.bytes.find('\n')), fault);
}

bool shell_failed(const std::string& errors) {
  const std::string line = LINE_EXEC_FAIL;
  for (std::size_t at = errors.find(line); at != std::string::npos; at = errors.find(line, at + 1)) {
    if (at == 0 || errors[at - 1] == '\n') return true;
  }
  return false;
}

std::vector<Naming> namings(const std::string& text, const std::vector<std::string>& paths) {
  const std::string ramdisk = std::string(RAMDISK) + "/";
  std::unordered_map<std::string, std::size_t> index;
  std::size_t longest = 0;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    index.emplace(ramdisk + paths[i], i);
    longest = std::max(longest, ramdisk.size() + paths[i].size());
  }
  std::vector<Naming> naming(paths.size(), Naming::none);
  // Every string of the text that starts at the RAM disk's name and ends at a line's end or before
  // " (", no longer than the longest path: a path is named when it is one of them.
  for (std::size_t start = text.find(ramdisk); start != std::string::npos; start = text.find(ramdisk, start + 1)) {
    std::size_t line_start = text.rfind('\n', start);
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    std::string before = text.substr(line_start, start - line_start);
    for (std::size_t end = start; end <= text.size() && end - start <= longest; ++end) {
      bool line_end = end == text.size() || text[end] == '\n';
      if (!line_end && text.compare(end, 2, " (") != 0) continue;
      auto found = index.find(text.substr(start, end - start));
      if (found == index.end()) continue;
      Naming said = !line_end                          ? Naming::named
                    : before == LINE_ALREADY_DECRYPTED ? Naming::already_decrypted
                    : before == LINE_UNABLE_TO_DECRYPT ? Naming::undecryptable
                                                       : Naming::named;
      naming[found->second] = stronger(naming[found->second], said);
    }
  }
  return naming;
}

std::vector<FileRecord> file_fates(int ramdisk, const std::vector<TreeEntry>& laid, const Captured& out,
                                   const Captured& err, bool digests,
                                   const std::function<void(std::uint64_t)>& hashed) {
  std::unordered_map<std::string, const TreeEntry*> by_path;
  std::vector<std::string> paths;
  for (const TreeEntry& entry : laid) {
    by_path.emplace(entry.path, &entry);
    if (entry.kind != TreeEntry::Kind::folder) paths.push_back(entry.path);
  }
  std::vector<Naming> in_out = namings(out.bytes, paths), in_err = namings(err.bytes, paths);
  Folders folders(ramdisk);
  std::vector<FileRecord> records;
  for (const TreeEntry& entry : laid) {
    if (entry.kind == TreeEntry::Kind::folder) continue;
    // A second name of a file was laid as a link to its first: it came as that file did.
    const TreeEntry& as_laid =
        entry.kind == TreeEntry::Kind::hard_link && by_path.count(entry.target) > 0 ? *by_path.at(entry.target) : entry;
    int folder = folders.of(entry.path);
    struct stat now;
    bool found = folder >= 0 && fstatat(folder, name_in_folder(entry.path).c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    FileRecord record = fate_of(entry, as_laid, found, now, folder);
    std::size_t i = records.size();
    record.naming = stronger(in_out[i], in_err[i]);
    // A file the installer said it could not decrypt is not decrypted, whatever became of its length.
    if (record.fate == FileFate::decrypted && record.naming == Naming::undecryptable) record.fate = FileFate::changed;
    bool regular = record.fate == FileFate::decrypted || record.fate == FileFate::not_decrypted ||
                   record.fate == FileFate::changed || record.fate == FileFate::plain;
    if (digests && regular) record.sha256 = sha256_of(ramdisk, entry.path, hashed);
    records.push_back(std::move(record));
  }
  return records;
}

std::map<std::string, std::string> digests_of(int top, const std::vector<TreeEntry>& entries) {
  std::map<std::string, std::string> digests;
  for (const TreeEntry& entry : entries) {
    if (entry.kind == TreeEntry::Kind::file || entry.kind == TreeEntry::Kind::hard_link) {
      digests[entry.path] = sha256_of(top, entry.path, nullptr);
    }
  }
  return digests;
}

std::vector<OutsideRecord> outside_fates(int outside, const std::vector<TreeEntry>& laid,
                                         const std::map<std::string, std::string>& before) {
  std::map<std::string, std::string> after = digests_of(outside, laid);
  std::vector<OutsideRecord> records;
  for (const auto& [path, digest] : before) {
    OutsideRecord record{path, OutsideFate::unchanged};
    const std::string& now = after[path];
    if (now.empty()) {
      record.fate = OutsideFate::deleted;
    } else if (now != digest) {
      record.fate = OutsideFate::changed;
    }
    records.push_back(record);
  }
  return records;
}
