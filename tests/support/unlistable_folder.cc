/*
 * Builds, inside the calling process, a folder that opens but cannot be listed. It hands the
 * folder to an unmapped user, enters new user and mount namespaces, maps root to root, makes the
 * mounts private and lays an overlay over the tree. The order matters: the chown comes before
 * unshare, because afterwards user 12345 has no mapping in the new namespace, and the id maps are
 * written before any mount is tried.
 */
#include "tests/support/unlistable_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tests/support/test_support.h"

namespace test {

namespace {

// A user no namespace of the test maps.
constexpr uid_t UNMAPPED = 12345;

// Adds the failed step and errno's text as a test failure and gives back false, so each step can
// end the function in one return.
bool fail(const std::string& what) {
  ADD_FAILURE() << what << ": " << strerror(errno);
  return false;
}

// True only when the whole text went out in one write and the descriptor closed; a short write
// counts as failure, as does a failed open.
bool write_to(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return (fd < 0 || close(fd) == 0) && written;
}

}  // namespace

bool make_folder_unlistable(const std::string& tree, const std::string& relative, const std::string& scratch) {
  std::string folder = tree + "/" + relative, upper = scratch + "/upper", work = scratch + "/work";
  // In both layers, so that the overlay merges them and reads the lower one only when listed.
  std::filesystem::create_directories(upper + "/" + relative);
  std::filesystem::create_directories(work);
  if (chown(folder.c_str(), UNMAPPED, UNMAPPED) != 0 || chmod(folder.c_str(), 0700) != 0) {
    return fail("cannot give " + folder + " away");
  }
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return fail("cannot make a user and mount namespace");
  // Each map line maps id 0 inside to id 0 outside, a range of one. setgroups is denied first,
  // which the kernel requires before an unprivileged process may write gid_map.
  if (!write_to("/proc/self/setgroups", "deny") || !write_to("/proc/self/uid_map", "0 0 1\n") ||
      !write_to("/proc/self/gid_map", "0 0 1\n")) {
    return fail("cannot map root into the user namespace");
  }
  // With the mounts private, the overlay laid next does not propagate back into the namespace the
  // process came from.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("cannot make the mounts private");
  // userxattr makes the overlay keep its own metadata in user.* extended attributes, which a mount
  // made inside a user namespace needs.
  std::string options = "userxattr,lowerdir=" + tree + ",upperdir=" + upper + ",workdir=" + work;
  if (mount("overlay", tree.c_str(), "overlay", 0, options.c_str()) != 0) return fail("cannot lay the overlay");
  return true;
}

}  // namespace test
