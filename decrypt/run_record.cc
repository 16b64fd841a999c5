/*
 * Keeps process-wide sets of device and inode pairs for files decrypted and folders walked, held
 * in function-local statics until forget_run_record clears both.
 */
#include "decrypt/run_record.h"

#include <set>
#include <utility>

namespace {

using FileId = std::pair<dev_t, ino_t>;

std::set<FileId>& decrypted_files() {
  static std::set<FileId> files;
  return files;
}

std::set<FileId>& visited_dirs() {
  static std::set<FileId> dirs;
  return dirs;
}

FileId id_of(const struct stat& status) { return {status.st_dev, status.st_ino}; }

}  // namespace

bool already_decrypted(const struct stat& status) { return decrypted_files().count(id_of(status)) != 0; }

void record_decrypted(const struct stat& status) { decrypted_files().insert(id_of(status)); }

// The second member of insert's result is true only when the pair was new.
bool first_visit(const struct stat& status) { return visited_dirs().insert(id_of(status)).second; }

void forget_run_record() {
  decrypted_files().clear();
  visited_dirs().clear();
}
