#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

// A folder made fresh (mkdtemp, mode 0700) and removed with everything in it when its owner goes,
// unless it was given a name of its own first: a half-made package or a camera's work never stays.
class TemporaryFolder {
 public:
  // `pattern` ends in XXXXXX; path() is empty when the folder cannot be made.
  explicit TemporaryFolder(std::string pattern) : path_(std::move(pattern)) {
    if (mkdtemp(path_.data()) == nullptr) path_.clear();
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::string& path() const { return path_; }

  // Gives the folder the name `name`, never over anything already there, with `mode`; it then stays.
  bool keep_as(const std::string& name, mode_t mode) {
    if (chmod(path_.c_str(), mode) != 0 ||
        renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) != 0) {
      return false;
    }
    path_.clear();
    return true;
  }

 private:
  std::string path_;
};
