#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Files told apart by what they are (device and inode), whatever names and links lead to them.
class FileIds {
 public:
  bool has(const struct stat& status) const { return ids_.count(id_of(status)) != 0; }
  // False when the file was there already.
  bool add(const struct stat& status) { return ids_.insert(id_of(status)).second; }

 private:
  static std::pair<dev_t, ino_t> id_of(const struct stat& status) { return {status.st_dev, status.st_ino}; }
  std::set<std::pair<dev_t, ino_t>> ids_;
};

// `check` writes nothing: it finds what decryption would refuse or fail on, each reported as one line
// naming the file.
enum class Action { decrypt, check };

// One run of decryption over a package: what it does, what it has done, and what it must leave alone.
// The walk and every file decrypted in the run carry it.
struct DecryptRun {
  Action action = Action::decrypt;
  // Called after each chunk with its length in ciphertext bytes, where a tool shows its progress.
  std::function<void(int)> progress;
  // The plain files at the top of the setup tree: by the paths the walk joins for them, and, taken
  // when the run starts, by what they are, so that no other name of theirs is decrypted either.
  std::vector<std::string> plain_paths;
  FileIds plain;
  FileIds decrypted;  // each file is decrypted at most once
  FileIds walked;     // and each folder walked at most once
  int problems = 0;   // lines reported about entries that were not decrypted
};
