// pkgtool open: decrypts a copy of a package exactly as the camera's installer would, for inspection.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "decrypt/decrypt_file.h"
#include "tools/pkgtool/arguments.h"
#include "tools/pkgtool/package.h"
#include "tools/pkgtool/pkgtool.h"
#include "tools/pkgtool/progress.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* USAGE = R"(usage: pkgtool open --key-file K [--sealcheck] DIR OUT

Copies the encrypted package DIR into the new folder OUT and decrypts the copy in place exactly as
the camera's installer would: the setup tree but its four plain files, then flash.bin less its 8-byte
trailer (with --sealcheck: as on a camera with the verification tool, the whole image). What the
installer would refuse or fail on is reported as it would report it, and left as it is. DIR is not
changed.

Exit status: 0 everything decrypted; 1 some files were reported (OUT holds the rest decrypted);
2 bad arguments or key file, OUT exists, or DIR cannot be copied.
)";

// The lambda handed to install_like_the_camera captures nothing, so it and copy_tree reach the
// Progress through this pointer; open_main must set it before either runs.
Progress* progress = nullptr;  // the copy's, then the decryption's

// Sums the sizes of the regular files below `folder`, leaving links out even when they lead to
// files. Any error ends the walk and returns the sum so far, so the figure serves only as a
// progress total.
std::uint64_t bytes_below(const std::string& folder) {
  std::uint64_t bytes = 0;
  std::error_code error;
  for (auto item = fs::recursive_directory_iterator(folder, error); !error && item != fs::recursive_directory_iterator();
       item.increment(error)) {
    if (item->is_regular_file(error) && !item->is_symlink(error)) bytes += item->file_size(error);
  }
  return bytes;
}

// Copies a folder as the RAM disk would receive it: folders, files, links and FIFOs, with their
// modes; anything else is left out with a note.
bool copy_tree(const std::string& from, const std::string& to) {
  std::error_code error;
  for (auto item = fs::recursive_directory_iterator(from, error); !error && item != fs::recursive_directory_iterator();
       item.increment(error)) {
    std::string relative = item->path().lexically_relative(from).string();
    std::string target = to + "/" + relative;
    // symlink_status looks at the entry itself, so a link is copied as a link and never followed
    // into what it names.
    fs::file_status status = item->symlink_status(error);
    if (fs::is_symlink(status)) {
      fs::copy_symlink(item->path(), target, error);
    } else if (fs::is_directory(status)) {
      fs::create_directory(target, error);
      if (!error) fs::permissions(target, status.permissions(), error);
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(item->path(), target, error);
      // Each copied file moves the bar by its size; the decryption later moves it again, which is
      // why open_main doubles the total.
      progress->advance(item->file_size(error));
    } else if (fs::is_fifo(status)) {
      // mkfifo reports through errno, which is turned into the error_code so the single check
      // below reports it like the filesystem calls.
      if (mkfifo(target.c_str(), static_cast<mode_t>(status.permissions())) != 0) error.assign(errno, std::generic_category());
    } else {
      complain("open", "left out " + item->path().string() + ": a special file");
    }
    // The first failure stops the copy; open_main then removes the half-made OUT.
    if (error) return complain("open", "cannot copy " + item->path().string() + ": " + error.message()), false;
  }
  // Only a failure of the walk itself remains in `error` here, since failures on an item have
  // already returned.
  if (error) complain("open", "cannot read " + from + ": " + error.message());
  return !error;
}

}  // namespace

int open_main(const std::vector<std::string>& args) {
  Arguments arguments;
  PackageKey key;
  // --key-file takes a value, --sealcheck is a flag, two positional arguments are expected, and
  // the key is loaded.
  int ended = begin_command({"open", USAGE, {"--key-file"}, {"--sealcheck"}, 2, true}, args, arguments, key);
  if (ended >= 0) return ended;
  const std::string& dir = arguments.positional[0];
  std::string out = arguments.positional[1];
  while (out.size() > 1 && out.back() == '/') out.pop_back();

  std::error_code error;
  if (!fs::is_directory(dir, error)) return complain("open", dir + " is not a folder"), EXIT_USAGE;
  // mkdir fails on anything already there: nothing is overwritten.
  if (mkdir(out.c_str(), 0755) != 0) {
    return complain("open", "cannot create " + out + ": " + strerror(errno) + "; nothing is overwritten"), EXIT_USAGE;
  }
  int problems = 0;
  {
    // Twice the bytes below DIR: once for copying, once for decrypting the copy.
    Progress shown("pkgtool open", 2 * bytes_below(dir));
    progress = &shown;
    if (!copy_tree(dir, out)) {
      // OUT was made by the mkdir above, so removing it deletes only what this command wrote.
      fs::remove_all(out, error);
      return EXIT_USAGE;
    }
    // The run works on the copy in OUT, so DIR is left as it was; the result is the run's count of
    // problems.
    problems = install_like_the_camera(out, arguments.has("--sealcheck"), Action::decrypt,
                                       [](int bytes) { progress->advance(static_cast<std::uint64_t>(bytes)); });
  }
  // With problems, OUT is kept and holds every file that did decrypt.
  return problems == 0 ? EXIT_CLEAN : EXIT_PROBLEMS;
}
