#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/simcam/stream.h"

// A folder's tree as a stream: each entry with its kind, mode and time, each file's content with its
// holes left out (a sparse file stays sparse), hard links as links to the first name. simcam sends the
// package into the camera so, and the camera's RAM disk back for --keep: the sandbox never reads a
// path of the workstation, and the workstation never follows a path the camera laid.

struct TreeEntry {
  enum class Kind { folder, file, hard_link, link, fifo, socket, device };
  std::string path;  // below the tree's top, "setup/check"
  Kind kind = Kind::file;
  mode_t mode = 0;           // the permission bits
  std::uint64_t size = 0;    // a file's length
  std::uint64_t blocks = 0;  // the 512-byte blocks it takes (listing only)
  struct timespec mtime {};
  std::string target;  // a link's target, a hard link's first name, a device file's type ("c" or "b")
  dev_t device = 0;
  ino_t inode = 0;
  std::string unlisted;  // a folder not listed to its end (list_tree passing over): why
};

// Everything below the folder `top`, links not followed, each folder before what it holds, names in
// byte order. False, with the reason, when a folder cannot be read; with `passing_over`, a folder below
// `top` that cannot be read to its end (one of a chain deeper than the descriptors this process may
// hold, say) is listed as far as it was read, with the reason in its `unlisted`, and the rest is listed.
bool list_tree(int top, std::vector<TreeEntry>& entries, std::string& error, bool passing_over = false);

// The space the entries take, in KiB, as du counts it.
std::uint64_t tree_kib(const std::vector<TreeEntry>& entries);

// The SHA-256 of each file's bytes as sent (its holes as the zeros they read as), by path; a second
// name of a file has the file's.
using SentDigests = std::map<std::string, std::string>;

// Sends the entries below `top`, then an end record. `sent` hears of every block of file content.
// `passing_over`: a file that cannot be read is sent as passed over, with the reason, and so is a folder
// not listed to its end (`unlisted`), and the rest is sent (for a copy that keeps what can be kept);
// else it stops the tree. With `digests`, each file is
// hashed as it is sent, from the very bytes that go into the stream (read through a buffer, not
// spliced).
bool write_tree(StreamWriter& out, int top, const std::vector<TreeEntry>& entries,
                const std::function<void(std::uint64_t bytes)>& sent, std::string& error, bool passing_over = false,
                SentDigests* digests = nullptr);

// Lays out a tree from the stream below the empty folder `top`; `entries` gets what was laid out, in
// order (a device file is listed, and made nowhere). `mode_mask` keeps the permission bits it names.
// With `not_kept`, an entry that cannot be laid out (a path too long for this machine, a file larger
// than its file system takes, one the sender passed over) is named there with the reason, and the rest
// is laid out; without, it stops the tree.
// `most_size`: no file of the tree is longer (a tree from an untrusted sender, --vm).
bool read_tree(StreamReader& in, int top, mode_t mode_mask, std::vector<TreeEntry>& entries, std::string& error,
               std::vector<std::string>* not_kept = nullptr, std::uint64_t most_size = INT64_MAX);

// Opens `path` below the folder `top`, never through a link nor out of it (openat2's RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS). -1 with errno set.
int open_beneath(int top, const std::string& path, int flags, mode_t mode = 0);
