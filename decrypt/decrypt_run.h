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

// `check` writes nothing: it finds what decryption would refuse or fail on.
enum class Action { decrypt, check };

// The key and IV every file of a run is decrypted with: KEY_SIZE and IV_SIZE bytes, owned by the
// caller for as long as the run decrypts.
struct KeyMaterial {
  const unsigned char* key = nullptr;
  const unsigned char* iv = nullptr;
};

// What the decryption found about one entry. All but `already_decrypted` mean the entry was not
// decrypted (or, when checking, would not be).
enum class Finding {
  folder_unreadable,  // a folder that cannot be opened: its path; `error`: errno
  listing_failed,     // a folder whose listing failed before its end; `error`: errno (what it listed is walked)
  unable_to_stat,     // an entry that cannot be examined
  open_failed,        // `error`: errno
  map_failed,         // `error`: errno
  read_failed,        // the blocks to check could not be read; `error`: errno
  unmap_failed,       // `error`: errno; the plaintext was written, not cut
  truncate_failed,    // `error`: errno; the plaintext was written, not cut
  close_failed,       // `error`: errno; the plaintext was written, but may not all have reached the file
  bad_length,         // no whole block to decrypt; `error`: the length
  cipher_failed,      // the crypto library refused: `reason`, and its error lines in `library_lines`
  empty_file,         // checking only: a file of no bytes (decrypting it, the mapping fails)
  not_regular,        // not a regular file (or a folder where a plain file belongs)
  outside_package,    // lies outside the package or the tree, or where it lies cannot be told
  plain_file,         // a plain file of the package under another name
  path_too_long,      // the joined path is longer than the camera's buffer
  too_large,          // 2 GiB or more
  no_space,           // `error`: errno of the reservation
  already_decrypted,  // another name of a file done already in this run: a note, nothing wrong
};

// One finding, as data: whoever runs the decryption decides what to make of it.
struct Record {
  Finding finding;
  std::string path;  // as the run reached it: the joined path in the tree, or the path given
  int error = 0;
  std::string reason;         // cipher_failed: the library's reason for its first error
  std::string library_lines;  // cipher_failed: the library's error lines, as it prints them
};

// A file the run decrypted (or, checking, found to decrypt), by the path it was reached by.
struct Decrypted {
  std::string path;
  dev_t device;
  ino_t inode;
};

// One run of decryption over a package: what it does, what it has done, and what it must leave alone.
// The walk and every file decrypted in the run carry it.
struct DecryptRun {
  Action action = Action::decrypt;
  KeyMaterial key_material;
  // Called after each chunk with its length in ciphertext bytes, where a tool shows its progress.
  std::function<void(int)> progress;
  // Told of each record as it is made, in the order the run meets them (where a program prints them).
  std::function<void(const Record&)> report;
  // The plain files at the top of the setup tree: by the paths the walk joins for them, and, taken
  // when the run starts, by what they are, so that no other name of theirs is decrypted either.
  std::vector<std::string> plain_paths;
  FileIds plain;
  FileIds decrypted;  // each file is decrypted at most once
  FileIds walked;     // and each folder walked at most once

  std::vector<Record> records;
  std::vector<Decrypted> decrypted_files;

  // Keeps a finding and tells `report`. -1, for a caller that returns it.
  int record(Finding finding, const std::string& path, int error = 0, std::string reason = {},
             std::string library_lines = {});
};
