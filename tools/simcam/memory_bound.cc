#include "tools/simcam/memory_bound.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/io.h"

namespace {

constexpr const char* PREFIX = "simcam-";
constexpr std::size_t MOST_TEXT = 64 * 1024;

std::string text_of(const std::string& path) {
  Fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!file || !read_to_end(file.get(), text, MOST_TEXT)) text.clear();
  return text;
}

bool write_text(const std::string& path, const std::string& text) {
  Fd file(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return file && write_all(file.get(), text.data(), text.size()) && file.close() == 0;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> words_of(const std::string& text, char separator = ' ') {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; std::getline(in, word, separator);) words.push_back(word);
  return words;
}

// The number after `key ` in a flat-keyed file (memory.events, memory.oom_control); 0 when absent.
std::uint64_t keyed(const std::string& text, const std::string& key) {
  for (const std::string& line : lines_of(text)) {
    if (line.compare(0, key.size() + 1, key + " ") == 0) return strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return 0;
}

// A hierarchy this process is in: where it is mounted, and the process's cgroup below it.
struct Place {
  std::string mount, cgroup;
  std::string folder() const { return mount + (cgroup == "/" ? "" : cgroup); }
};

// Where the v1 hierarchy holding `controller` (or, with an empty name, the v2 hierarchy) is mounted,
// and this process's cgroup in it. False when there is none.
bool place_of(const std::string& controller, Place& place) {
  bool found = false;
  for (const std::string& line : lines_of(text_of("/proc/self/cgroup"))) {
    auto first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    bool wanted = controller.empty() ? line.compare(0, 3, "0::") == 0 : false;
    for (const std::string& name : words_of(controllers, ',')) wanted = wanted || name == controller;
    if (wanted) {
      place.cgroup = line.substr(second + 1);
      found = true;
    }
  }
  if (!found) return false;
  // mountinfo: ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS ... - TYPE SOURCE SUPER-OPTIONS
  for (const std::string& line : lines_of(text_of("/proc/self/mountinfo"))) {
    std::vector<std::string> fields = words_of(line);
    auto dash = line.find(" - ");
    if (fields.size() < 5 || dash == std::string::npos) continue;
    std::vector<std::string> tail = words_of(line.substr(dash + 3));
    if (tail.size() < 3 || fields[3] != "/") continue;
    bool wanted = controller.empty() ? tail[0] == "cgroup2" : false;
    if (!controller.empty() && tail[0] == "cgroup") {
      for (const std::string& option : words_of(tail[2], ',')) wanted = wanted || option == controller;
    }
    if (wanted) {
      place.mount = fields[4];
      return true;
    }
  }
  return false;
}

bool lists(const std::string& file, const std::string& controller) {
  for (const std::string& name : words_of(lines_of(text_of(file)).empty() ? "" : lines_of(text_of(file))[0])) {
    if (name == controller) return true;
  }
  return false;
}

// Removes a cgroup once the processes in it have gone, waiting up to 2 s for those that are ending
// (they leave it a moment after their parent saw them end, most often within a millisecond: a longer
// step would cost every run its length).
void remove_when_empty(const std::string& folder) {
  for (int tries = 0; tries < 2000 && rmdir(folder.c_str()) != 0 && errno == EBUSY; ++tries) usleep(1000);
}

// Whether a process has ended: no such process, or one that only waits to be reaped (a simcam killed
// with its tool waits for whoever adopts it).
bool gone(pid_t pid) {
  std::string stat = text_of("/proc/" + std::to_string(pid) + "/stat");
  auto after_name = stat.rfind(')');
  return stat.empty() || (after_name != std::string::npos && after_name + 2 < stat.size() &&
                          (stat[after_name + 2] == 'Z' || stat[after_name + 2] == 'X'));
}

// Removes the cgroups that killed simcams left in `parent`: a simcam-PID whose simcam is gone, and
// which is empty (rmdir refuses one that is not).
void remove_leftovers(const std::string& parent) {
  DIR* folder = opendir(parent.c_str());
  if (folder == nullptr) return;
  while (dirent* entry = readdir(folder)) {
    std::string name = entry->d_name;
    if (name.compare(0, strlen(PREFIX), PREFIX) != 0) continue;
    char* end = nullptr;
    long pid = strtol(name.c_str() + strlen(PREFIX), &end, 10);
    if (end == nullptr || *end != '\0' || pid <= 0 || pid == getpid()) continue;
    // Its processes, killed with it, may still be on their way out.
    if (gone(static_cast<pid_t>(pid))) remove_when_empty(parent + "/" + name);
  }
  closedir(folder);
}

}  // namespace

bool MemoryBound::make(std::uint64_t limit_mib, std::string& why) {
  limit_mib_ = limit_mib;
  const std::string bytes = std::to_string(limit_mib << 20), name = PREFIX + std::to_string(getpid());
  if (geteuid() != 0) {
    why = "only root makes cgroups here";
    return false;
  }
  Place memory, pids, unified;
  std::vector<std::pair<std::string, std::string>> limits;  // file, value
  if (place_of("memory", memory)) {
    layout_ = Layout::v1;
    memory_folder_ = memory.folder() + "/" + name;
    folders_.push_back(memory_folder_);
    // memsw is memory and swap together: as much as memory alone leaves no swap.
    limits = {{memory_folder_ + "/memory.limit_in_bytes", bytes},
              {memory_folder_ + "/memory.memsw.limit_in_bytes", bytes}};
    if (place_of("pids", pids)) {
      folders_.push_back(pids.folder() + "/" + name);
      limits.emplace_back(folders_.back() + "/pids.max", std::to_string(SANDBOX_TASKS));
    }
  } else if (place_of("", unified)) {
    layout_ = Layout::v2;
    // The nearest cgroup (this process's own, or above it) that hands the memory controller down.
    std::string parent = unified.folder();
    while (!lists(parent + "/cgroup.subtree_control", "memory") && parent.size() > unified.mount.size()) {
      parent = parent.substr(0, parent.rfind('/'));
    }
    if (!lists(parent + "/cgroup.subtree_control", "memory")) {
      why = "no cgroup here hands the memory controller down";
      return false;
    }
    memory_folder_ = parent + "/" + name;
    folders_.push_back(memory_folder_);
    limits = {{memory_folder_ + "/memory.max", bytes}, {memory_folder_ + "/memory.swap.max", "0"}};
    if (lists(parent + "/cgroup.subtree_control", "pids")) {
      limits.emplace_back(memory_folder_ + "/pids.max", std::to_string(SANDBOX_TASKS));
    }
  } else {
    why = "this machine has no memory controller";
    return false;
  }
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    remove_leftovers(folders_[i].substr(0, folders_[i].rfind('/')));
    if (mkdir(folders_[i].c_str(), 0755) != 0) {
      why = "cannot make " + folders_[i] + " (" + strerror(errno) + ")";
      folders_.resize(i);  // those made before it are removed
      remove();
      return false;
    }
  }
  for (const auto& [file, value] : limits) {
    // A kernel without swap accounting has no memsw/swap file: then there is no swap to bound.
    if (!write_text(file, value) && !(errno == ENOENT && file.find("sw") != std::string::npos)) {
      why = "cannot set " + file + " (" + strerror(errno) + ")";
      remove();
      return false;
    }
  }
  for (const std::string& folder : folders_) {
    procs_.emplace_back(open((folder + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    if (!procs_.back()) {
      why = "cannot open " + folder + "/cgroup.procs (" + strerror(errno) + ")";
      remove();
      return false;
    }
  }
  return true;
}

std::uint64_t MemoryBound::enclosing_limit_mib() {
  // Far above any machine's memory: "no limit" as cgroup v1 writes it.
  constexpr std::uint64_t NONE = 1ULL << 62;
  Place place;
  bool v1 = place_of("memory", place);
  if (!v1 && !place_of("", place)) return 0;
  std::uint64_t least = NONE;
  for (std::string folder = place.folder(); folder.size() > place.mount.size();
       folder = folder.substr(0, folder.rfind('/'))) {
    std::string text = text_of(folder + (v1 ? "/memory.limit_in_bytes" : "/memory.max"));
    std::uint64_t bytes = text.empty() || text == "max\n" ? NONE : strtoull(text.c_str(), nullptr, 10);
    least = std::min(least, bytes == 0 ? NONE : bytes);
  }
  return least >= NONE ? 0 : least >> 20;
}

bool MemoryBound::join() const {
  for (const Fd& procs : procs_) {
    if (write(procs.get(), "0", 1) != 1) return false;
  }
  return true;
}

bool MemoryBound::out_of_memory() const {
  if (!made()) return false;
  if (layout_ == Layout::v1) return keyed(text_of(memory_folder_ + "/memory.oom_control"), "oom_kill") > 0;
  return keyed(text_of(memory_folder_ + "/memory.events"), "oom_kill") > 0;
}

std::uint64_t MemoryBound::peak_bytes() const {
  if (!made()) return 0;
  std::string file = memory_folder_ + (layout_ == Layout::v1 ? "/memory.max_usage_in_bytes" : "/memory.peak");
  return strtoull(text_of(file).c_str(), nullptr, 10);
}

void MemoryBound::remove() {
  procs_.clear();
  for (const std::string& folder : folders_) remove_when_empty(folder);
  folders_.clear();
}
