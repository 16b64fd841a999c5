#include "tools/simcam/tree_stream.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "base/formatted.h"
#include "base/io.h"
#include "decrypt/fd.h"
#include "decrypt/memory_map.h"
#include "decrypt/sha256.h"

namespace {

constexpr const char* END = "end";
// An entry the sender could not read, with the reason, in place of the entry.
constexpr const char* PASSED_OVER = "-";
constexpr std::uint64_t MAX_ENTRIES = 64ULL * 1024 * 1024;
// Files up to this size are sent whole through the stream's buffer.
constexpr std::uint64_t SMALL_FILE = 64 * 1024;
constexpr std::uint64_t PIECE = 64 * 1024 * 1024;

struct KindCode {
  TreeEntry::Kind kind;
  const char* code;
};
constexpr KindCode KIND_CODES[] = {
    {TreeEntry::Kind::folder, "d"}, {TreeEntry::Kind::file, "f"}, {TreeEntry::Kind::hard_link, "h"},
    {TreeEntry::Kind::link, "l"},   {TreeEntry::Kind::fifo, "p"}, {TreeEntry::Kind::socket, "s"},
    {TreeEntry::Kind::device, "n"},
};

const char* code_of(TreeEntry::Kind kind) {
  for (const KindCode& k : KIND_CODES) {
    if (k.kind == kind) return k.code;
  }
  return "?";
}

bool kind_of(const std::string& code, TreeEntry::Kind& kind) {
  for (const KindCode& k : KIND_CODES) {
    if (code == k.code) {
      kind = k.kind;
      return true;
    }
  }
  return false;
}

std::string octal(mode_t mode) { return formatted("%o", static_cast<unsigned>(mode & 07777)); }

bool octal_field(const std::string& text, mode_t& mode) {
  if (text.empty() || text.size() > 4) return false;
  mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return false;
    mode = mode * 8 + static_cast<mode_t>(c - '0');
  }
  return true;
}

std::string system_reason(const std::string& what) { return what + " (" + strerror(errno) + ")"; }

// The entry of `name` in the folder `folder`, as lstat finds it; false for a name that went away.
bool entry_of(int folder, const std::string& path, const char* name,
              std::map<std::pair<dev_t, ino_t>, std::string>& seen, TreeEntry& entry) {
  struct stat status;
  if (fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  entry.path = path;
  entry.mode = status.st_mode & 07777;
  entry.size = static_cast<std::uint64_t>(status.st_size);
  entry.blocks = static_cast<std::uint64_t>(status.st_blocks);
  entry.mtime = status.st_mtim;
  entry.device = status.st_dev;
  entry.inode = status.st_ino;
  if (S_ISDIR(status.st_mode)) {
    entry.kind = TreeEntry::Kind::folder;
  } else if (S_ISREG(status.st_mode)) {
    entry.kind = TreeEntry::Kind::file;
    if (status.st_nlink > 1) {
      auto [first, fresh] = seen.emplace(std::make_pair(status.st_dev, status.st_ino), path);
      if (!fresh) {
        entry.kind = TreeEntry::Kind::hard_link;
        entry.target = first->second;
        entry.blocks = 0;
      }
    }
  } else if (S_ISLNK(status.st_mode)) {
    entry.kind = TreeEntry::Kind::link;
    std::string target(static_cast<std::size_t>(status.st_size) + 1, '\0');
    ssize_t length = readlinkat(folder, name, target.data(), target.size());
    if (length < 0) return false;
    target.resize(static_cast<std::size_t>(length));
    entry.target = target;
  } else if (S_ISFIFO(status.st_mode)) {
    entry.kind = TreeEntry::Kind::fifo;
  } else if (S_ISSOCK(status.st_mode)) {
    entry.kind = TreeEntry::Kind::socket;
  } else {
    entry.kind = TreeEntry::Kind::device;
    entry.target = std::string(1, S_ISCHR(status.st_mode) ? 'c' : 'b');
  }
  return true;
}

bool list_folder(int folder, const std::string& prefix, std::vector<TreeEntry>& entries,
                 std::map<std::pair<dev_t, ino_t>, std::string>& seen, std::string& error, bool passing_over) {
  // A description of its own, so that the listing never moves another's offset.
  int listed = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* stream = listed < 0 ? nullptr : fdopendir(listed);
  if (stream == nullptr) {
    if (listed >= 0) close(listed);
    error = system_reason("cannot read the folder " + (prefix.empty() ? std::string(".") : prefix));
    return false;
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* item = readdir(stream)) {
    if (strcmp(item->d_name, ".") != 0 && strcmp(item->d_name, "..") != 0) names.emplace_back(item->d_name);
    errno = 0;
  }
  bool read_whole = errno == 0;
  closedir(stream);
  if (!read_whole) {
    error = system_reason("cannot read the folder " + (prefix.empty() ? std::string(".") : prefix) + " to its end");
    return false;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    TreeEntry entry;
    if (!entry_of(folder, prefix + name, name.c_str(), seen, entry)) continue;
    entries.push_back(entry);
    if (entry.kind != TreeEntry::Kind::folder) continue;
    std::size_t listed_at = entries.size() - 1;
    Fd below(openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!below) error = system_reason("cannot read the folder " + prefix + name);
    if (!below || !list_folder(below.get(), prefix + name + "/", entries, seen, error, passing_over)) {
      if (!passing_over) return false;
      // Noted on the folder that could not be listed to its end; what was listed of it stays.
      entries[listed_at].unlisted = error;
    }
  }
  return true;
}

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A path as a tree may hold it: names that are not empty, ".", ".." nor longer than a name may be.
bool sound_path(const std::string& path) {
  if (path.empty() || path.size() > 64 * 1024 || path.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = std::min(path.find('/', start), path.size());
    std::string name = path.substr(start, slash - start);
    if (name.empty() || name == "." || name == ".." || name.size() > NAME_MAX) return false;
    start = slash + 1;
  }
  return true;
}

constexpr std::size_t HASHED_BLOCK = 1024 * 1024;

void add_zeros(Sha256& digest, std::uint64_t count) {
  static const unsigned char zeros[64 * 1024] = {};
  while (count > 0) {
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof zeros));
    digest.add(zeros, take);
    count -= take;
  }
}

// `count` bytes of the file `in` from `offset`, hashed through a read-only mapping and spliced into
// the stream a step at a time, so that the reader copies one step while the next is hashed: neither
// the hash nor the send copies the bytes. The step spliced is the step hashed, from the same pages of
// the file; a file that someone else cuts short meanwhile ends simcam (SIGBUS), a failure of the camera
// and never a clean run.
bool send_hashed(StreamWriter& out, int in, off_t offset, std::uint64_t count, Sha256& digest) {
  static const off_t PAGE = sysconf(_SC_PAGESIZE);
  off_t start = offset - offset % PAGE;
  auto skipped = static_cast<std::size_t>(offset - start);
  std::size_t length = static_cast<std::size_t>(count) + skipped;
  void* address = mmap(nullptr, length, PROT_READ, MAP_SHARED, in, start);
  if (address == MAP_FAILED) return false;
  MemoryMap map(address, length);
  madvise(address, length, MADV_SEQUENTIAL);
  for (std::uint64_t done = 0; done < count;) {
    std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, HASHED_BLOCK));
    digest.add(map.data() + skipped + done, step);
    if (!out.from_file(in, offset + static_cast<off_t>(done), step)) return false;
    done += step;
  }
  return true;
}

bool send_file(StreamWriter& out, int top, const TreeEntry& entry, const std::function<void(std::uint64_t)>& sent,
               bool passing_over, std::string& error, Sha256* digest) {
  Fd file(open_beneath(top, entry.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (!file || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    error = system_reason("cannot read " + entry.path);
    if (!passing_over) return false;
    out.line({PASSED_OVER, field(entry.path), field(strerror(errno))});
    return true;
  }
  auto size = static_cast<std::uint64_t>(status.st_size);
  out.line({"f", octal(status.st_mode), std::to_string(size), std::to_string(status.st_mtim.tv_sec),
            std::to_string(status.st_mtim.tv_nsec), field(entry.path)});
  // A small file that takes all its blocks goes whole through the writer's buffer, with many others in one
  // write; the rest block by block of data, its holes left out, each spliced.
  if (size <= SMALL_FILE && static_cast<std::uint64_t>(status.st_blocks) * 512 >= size) {
    std::string content(size, '\0');
    ssize_t got = size == 0 ? 0 : read_full(file.get(), content.data(), size, 0);
    if (got != static_cast<ssize_t>(size)) {
      error = system_reason("cannot read " + entry.path);
      return false;
    }
    if (size > 0) {
      out.line({"x", "0", std::to_string(size)});
      out.bytes(content.data(), content.size());
      if (digest != nullptr) digest->add(reinterpret_cast<const unsigned char*>(content.data()), content.size());
      if (sent) sent(size);
    }
    out.line({"."});
    return true;
  }
  off_t at = 0;
  while (static_cast<std::uint64_t>(at) < size) {
    off_t data = lseek(file.get(), at, SEEK_DATA);
    if (data < 0) break;  // the rest is a hole (or the file shrank)
    off_t hole = lseek(file.get(), data, SEEK_HOLE);
    if (hole < 0) hole = static_cast<off_t>(size);
    hole = std::min<off_t>(hole, static_cast<off_t>(size));
    // A long block in pieces, so that whoever waits hears of it as it goes.
    auto length = std::min(static_cast<std::uint64_t>(hole - data), PIECE);
    hole = data + static_cast<off_t>(length);
    out.line({"x", std::to_string(data), std::to_string(length)});
    if (digest != nullptr) add_zeros(*digest, static_cast<std::uint64_t>(data - at));
    if (digest != nullptr ? !send_hashed(out, file.get(), data, length, *digest)
                          : !out.from_file(file.get(), data, length)) {
      error = "cannot send " + entry.path + " (" + strerror(out.error() != 0 ? out.error() : errno) + ")";
      return false;
    }
    if (sent) sent(length);
    at = hole;
  }
  if (digest != nullptr && static_cast<std::uint64_t>(at) < size)
    add_zeros(*digest, size - static_cast<std::uint64_t>(at));
  out.line({"."});
  return true;
}

// What one "f" record's extents hold: laid into the file made for it, or passed over where no file
// could be made for it (`file` -1), so that the stream can be read on. `end` gets where the last
// extent ends.
bool receive_content(StreamReader& in, int file, std::uint64_t size, const std::string& path, std::string& error,
                     std::uint64_t& end) {
  std::string line;
  end = 0;
  while (true) {
    if (!in.line(line)) {
      error = "the tree ends inside " + path;
      return false;
    }
    if (line == ".") return true;
    std::vector<std::string> f = fields_of(line);
    std::uint64_t offset = 0, length = 0;
    if (f.size() != 3 || f[0] != "x" || !number_field(f[1], offset) || !number_field(f[2], length) ||
        offset + length > size || offset + length < offset) {
      error = "not a block of " + path;
      return false;
    }
    end = std::max(end, offset + length);
    if (file < 0) {
      if (!in.skip(length)) {
        error = "not a block of " + path;
        return false;
      }
    } else if (!in.to_file(file, static_cast<off_t>(offset), length)) {
      error = "cannot lay out " + path + ": " + in.error();
      return false;
    }
  }
}

// Lays out one entry below `top`; `folders` holds the last parent folder opened.
struct Layout {
  int top;
  mode_t mask;
  mode_t umask;
  std::string parent_path;
  Fd parent;

  int folder_of(const std::string& path) {
    std::string parent_name = parent_of(path);
    if (!parent || parent_name != parent_path) {
      parent = Fd(parent_name.empty() ? dup(top)
                                      : open_beneath(top, parent_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      parent_path = parent_name;
    }
    return parent.get();
  }
};

// Lays out one entry; false with the reason when it cannot be made. `stream_whole` says whether the
// stream can be read on (an entry that could not be made is passed over whole).
bool make_entry(StreamReader& in, Layout& layout, TreeEntry& entry, std::string& error, bool& stream_whole) {
  stream_whole = true;
  int folder = layout.folder_of(entry.path);
  std::string name = name_of(entry.path);
  int made = 0;
  switch (entry.kind) {
    case TreeEntry::Kind::folder:
      made = mkdirat(folder, name.c_str(), 0700);  // its own mode once what it holds is made
      break;
    case TreeEntry::Kind::file: {
      // Made with its permission bits where the creation mask leaves them whole, as a FIFO is; a mode with
      // more (setuid, setgid, sticky) or that the mask would cut is set once the file is written.
      mode_t mode = entry.mode & layout.mask;
      bool made_with_mode = (mode & ~0777) == 0 && (mode & layout.umask) == 0;
      Fd file(folder < 0 ? -1
                         : openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  made_with_mode ? mode : 0600));
      // A large file gets its length first, so that one larger than the file system takes is passed over
      // before its blocks are read; a small one (most often sent whole) only where its data ends short of it.
      bool small = entry.size <= SMALL_FILE;
      std::uint64_t end = 0;
      if (!file || (!small && ftruncate(file.get(), static_cast<off_t>(entry.size)) != 0)) {
        error = system_reason("cannot make " + entry.path);
        if (file) unlinkat(folder, name.c_str(), 0);
        std::string why;
        stream_whole = receive_content(in, -1, entry.size, entry.path, why, end);
        return false;
      }
      if (!receive_content(in, file.get(), entry.size, entry.path, error, end)) return stream_whole = false;
      if (small && end < entry.size && ftruncate(file.get(), static_cast<off_t>(entry.size)) != 0) {
        error = system_reason("cannot make " + entry.path);
        unlinkat(folder, name.c_str(), 0);
        return false;
      }
      struct timespec times[2] = {entry.mtime, entry.mtime};
      made = (made_with_mode || fchmod(file.get(), mode) == 0) && futimens(file.get(), times) == 0 ? 0 : -1;
      break;
    }
    case TreeEntry::Kind::hard_link: {
      Fd first(open_beneath(layout.top, entry.target, O_PATH | O_NOFOLLOW | O_CLOEXEC));
      made = first ? linkat(first.get(), "", folder, name.c_str(), AT_EMPTY_PATH) : -1;
      // A kernel before Linux 6.10 links a handle so only for CAP_DAC_READ_SEARCH over the whole machine,
      // which root of a user namespace has not: the handle's own name in /proc links the very same file.
      if (made != 0 && first && errno == ENOENT) {
        std::string handle = "/proc/self/fd/" + std::to_string(first.get());
        made = linkat(AT_FDCWD, handle.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW);
      }
      break;
    }
    case TreeEntry::Kind::link:
      made = symlinkat(entry.target.c_str(), folder, name.c_str());
      break;
    case TreeEntry::Kind::fifo:
      made = mknodat(folder, name.c_str(), S_IFIFO | (entry.mode & layout.mask & 0777), 0);
      break;
    case TreeEntry::Kind::socket:
      made = mknodat(folder, name.c_str(), S_IFSOCK | (entry.mode & layout.mask & 0777), 0);
      break;
    case TreeEntry::Kind::device:
      break;  // left out: see the header
  }
  if (made != 0) {
    error = system_reason("cannot make " + entry.path);
    return false;
  }
  return true;
}

bool read_entry(const std::vector<std::string>& f, TreeEntry& entry) {
  if (f.empty() || !kind_of(f[0], entry.kind)) return false;
  std::uint64_t seconds = 0, nanoseconds = 0;
  switch (entry.kind) {
    case TreeEntry::Kind::file:
      if (f.size() != 6 || !octal_field(f[1], entry.mode) || !number_field(f[2], entry.size, INT64_MAX) ||
          !number_field(f[3], seconds, INT64_MAX) || !number_field(f[4], nanoseconds, 999999999) ||
          !unfield(f[5], entry.path)) {
        return false;
      }
      entry.mtime = {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)};
      return true;
    case TreeEntry::Kind::folder:
    case TreeEntry::Kind::fifo:
    case TreeEntry::Kind::socket:
      return f.size() == 3 && octal_field(f[1], entry.mode) && unfield(f[2], entry.path);
    case TreeEntry::Kind::link:
    case TreeEntry::Kind::hard_link:
    case TreeEntry::Kind::device:
      return f.size() == 3 && unfield(f[1], entry.path) && unfield(f[2], entry.target);
  }
  return false;
}

// Each folder's own mode, the deepest first, once nothing more is made in them.
bool set_folder_modes(int top, mode_t mask, const std::vector<TreeEntry>& entries, std::string& error,
                      std::vector<std::string>* not_kept) {
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    if (entry->kind != TreeEntry::Kind::folder) continue;
    Fd folder(open_beneath(top, entry->path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (not_kept != nullptr && !folder) {
      not_kept->push_back(system_reason(entry->path + ": its mode not set"));
      continue;
    }
    if (!folder || fchmod(folder.get(), entry->mode & mask) != 0) {
      error = system_reason("cannot set the mode of " + entry->path);
      return false;
    }
  }
  return true;
}

}  // namespace

int open_beneath(int top, const std::string& path, int flags, mode_t mode) {
  struct open_how how = {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  while (true) {
    long fd = syscall(SYS_openat2, top, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

bool list_tree(int top, std::vector<TreeEntry>& entries, std::string& error, bool passing_over) {
  std::map<std::pair<dev_t, ino_t>, std::string> seen;
  entries.clear();
  return list_folder(top, "", entries, seen, error, passing_over);
}

std::uint64_t tree_kib(const std::vector<TreeEntry>& entries) {
  std::uint64_t blocks = 0;
  for (const TreeEntry& entry : entries) blocks += entry.blocks;
  return (blocks + 1) / 2;
}

bool write_tree(StreamWriter& out, int top, const std::vector<TreeEntry>& entries,
                const std::function<void(std::uint64_t)>& sent, std::string& error, bool passing_over,
                SentDigests* digests) {
  std::size_t lines = entries.size();
  for (const TreeEntry& entry : entries) {
    switch (entry.kind) {
      case TreeEntry::Kind::file: {
        std::optional<Sha256> digest;
        if (digests != nullptr) digest.emplace();
        if (!send_file(out, top, entry, sent, passing_over, error, digest ? &*digest : nullptr)) return false;
        if (digest) (*digests)[entry.path] = digest->hex();
        break;
      }
      case TreeEntry::Kind::folder:
      case TreeEntry::Kind::fifo:
      case TreeEntry::Kind::socket:
        out.line({code_of(entry.kind), octal(entry.mode), field(entry.path)});
        if (passing_over && !entry.unlisted.empty()) {
          out.line({PASSED_OVER, field(entry.path), field("not all it holds: " + entry.unlisted)});
          ++lines;
        }
        break;
      case TreeEntry::Kind::hard_link:
        // The file itself, sent under its first name before this one.
        if (digests != nullptr && digests->count(entry.target) > 0) (*digests)[entry.path] = (*digests)[entry.target];
        [[fallthrough]];
      case TreeEntry::Kind::link:
      case TreeEntry::Kind::device:
        out.line({code_of(entry.kind), field(entry.path), field(entry.target)});
        break;
    }
  }
  out.line({END, std::to_string(lines)});
  if (!out.flush()) {
    error = std::string("cannot send the tree (") + strerror(out.error()) + ")";
    return false;
  }
  return true;
}

bool read_tree(StreamReader& in, int top, mode_t mode_mask, std::vector<TreeEntry>& entries, std::string& error,
               std::vector<std::string>* not_kept, std::uint64_t most_size) {
  mode_t creation_mask = umask(0);
  umask(creation_mask);
  Layout layout{top, mode_mask, creation_mask, "", Fd()};
  entries.clear();
  std::uint64_t received = 0;
  std::string line;
  while (true) {
    if (!in.line(line)) {
      error = in.error().empty() ? "the tree ends before its end record" : in.error();
      return false;
    }
    std::vector<std::string> f = fields_of(line);
    std::uint64_t count = 0;
    if (f.size() == 2 && f[0] == END && number_field(f[1], count)) {
      if (count == received) return set_folder_modes(top, mode_mask, entries, error, not_kept);
      error = "the tree ends short of its entries";
      return false;
    }
    ++received;
    std::string path, reason;
    if (not_kept != nullptr && f.size() == 3 && f[0] == PASSED_OVER && unfield(f[1], path) && unfield(f[2], reason)) {
      not_kept->push_back(path + ": " + reason);
      continue;
    }
    TreeEntry entry;
    if (!read_entry(f, entry) || !sound_path(entry.path) || entries.size() >= MAX_ENTRIES || entry.size > most_size ||
        (entry.kind == TreeEntry::Kind::hard_link && !sound_path(entry.target))) {
      error = "not an entry of a tree: \"" + line.substr(0, 80) + "\"";
      return false;
    }
    bool stream_whole = true;
    if (!make_entry(in, layout, entry, error, stream_whole)) {
      if (not_kept == nullptr || !stream_whole) return false;
      not_kept->push_back(error);
      continue;
    }
    entries.push_back(std::move(entry));
  }
}
