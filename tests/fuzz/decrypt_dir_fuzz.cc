// The setup-tree walk on trees built from the input: files, folders, symbolic and hard links, FIFOs,
// long names, links out of the tree and into loops. It must never crash, must end, must write nothing
// outside the tree, and must decrypt each file at most once.
//
// Every file holds a plaintext sealed twice: decrypted once it holds the plaintext sealed once, and
// anything else shows a second decryption. Beside the tree lies a folder that links lead into and
// that must stay as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "camera/package.h"
#include "decrypt/walk_tree.h"
#include "tests/fuzz/fuzz_support.h"

namespace fs = std::filesystem;

namespace {

std::string base;

// Writes a file, unless the name (or where a link leads) is something else: a FIFO would block.
void write(const std::string& path, const std::string& content) {
  struct stat status;
  if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) return;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
}

struct Sealed {
  std::string twice;  // what the file holds
  std::string once;   // what one decryption leaves
};

Sealed seal_twice(const std::string& plaintext) {
  Sealed sealed;
  if (!cipher(plaintext, false, sealed.once) || !cipher(sealed.once, false, sealed.twice)) abort();
  return sealed;
}

// Reads the input a byte at a time; past its end, zeros.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  unsigned next() { return at < size ? data[at++] : 0; }
};

const char* const NAMES[] = {"a", "b", "sub", "install", "sign.sf", "manifest.mf", "release-list", "x y", "\xc3\xbc", "check"};

std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (auto item = fs::recursive_directory_iterator(root, error); !error && item != fs::recursive_directory_iterator();
       item.increment(error)) {
    entries[item->path().string()] = item->is_symlink() ? fs::read_symlink(item->path()).string()
                                     : item->is_regular_file() ? read_back(item->path().string())
                                                               : "";
  }
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_up_decryption();
  base = fuzz_folder("decrypt_dir_fuzz");
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string run = base + "/run", root = run + "/setup", outside = run + "/outside";
  fs::remove_all(run);
  fs::create_directories(root);
  fs::create_directories(outside + "/folder");
  write(outside + "/file", seal_twice("outside").twice);
  write(outside + "/folder/file", seal_twice("outside folder").twice);

  const std::string targets[] = {"..", ".", "../..", "../outside", "../outside/file", outside, outside + "/folder",
                                 "a", "sub", "sub/a", "nowhere", "../setup"};
  std::vector<std::string> folders = {root};
  std::vector<std::string> files;
  std::map<std::string, Sealed> sealed;  // by path of the file as made
  Reader input{data, size};
  for (int op = 0; input.more() && op < 64; ++op) {
    unsigned kind = input.next() % 8;
    const std::string& parent = folders[input.next() % folders.size()];
    std::string path = parent + "/" + NAMES[input.next() % std::size(NAMES)];
    switch (kind) {
      case 0: {
        Sealed content = seal_twice("plaintext " + std::to_string(op));
        write(path, content.twice);
        sealed[path] = content;
        files.push_back(path);
        break;
      }
      case 1:
        if (mkdir(path.c_str(), 0755) == 0) folders.push_back(path);
        break;
      case 2:
        (void)!symlink(targets[input.next() % std::size(targets)].c_str(), path.c_str());
        break;
      case 3:
        if (!files.empty()) (void)!link(files[input.next() % files.size()].c_str(), path.c_str());
        break;
      case 4:
        mkfifo(path.c_str(), 0600);
        break;
      case 5: {  // a long name, up to the file system's 255
        std::string long_path = parent + "/" + std::string(200 + input.next() % 56, 'n');
        Sealed content = seal_twice("long name");
        write(long_path, content.twice);
        sealed[long_path] = content;
        files.push_back(long_path);
        break;
      }
      case 6: {  // a long folder: a few of these pass the 1023 characters of a joined path
        std::string long_folder = parent + "/" + std::string(200 + input.next() % 56, 'd');
        if (mkdir(long_folder.c_str(), 0755) == 0) folders.push_back(long_folder);
        break;
      }
      case 7: {  // bytes that are mostly no ciphertext; now and then they decrypt all the same
        std::string garbage(input.next() % 40, static_cast<char>(input.next()));
        write(path, garbage);
        std::string once;
        sealed[path] = Sealed{garbage, cipher(garbage, true, once) ? once : garbage};
        break;
      }
    }
  }
  // Later ops may have written a file again, through another name or a link: what each file holds
  // now is what it is expected to hold, sealed twice or left alone.
  std::map<std::string, Sealed> by_content;
  for (const auto& [path, content] : sealed) by_content[content.twice] = content;
  std::map<std::string, Sealed> expected;
  for (const auto& [path, content] : sealed) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    std::string now = read_back(path);
    auto known = by_content.find(now);
    expected[path] = known != by_content.end() ? known->second : Sealed{now, now};
  }
  auto outside_before = snapshot(outside);

  DecryptRun walk_run = start_run({aes_key, aes_iv}, root);
  walk_tree(walk_run, boundary_of(run.c_str()), root.c_str());  // the tree lies strictly within its package

  if (snapshot(outside) != outside_before) abort();  // something outside the tree was written
  for (const auto& [path, content] : expected) {
    std::string now = read_back(path);
    if (now != content.twice && now != content.once) abort();  // decrypted twice, or damaged
  }
  return 0;
}
