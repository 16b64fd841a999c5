/*
 * Builds the shared list of hostile package layouts. Each layout is a recipe that rearranges a
 * package folder with renames, symlinks, hard links and folders, so that entries lead outside the
 * package, into look-alike siblings, or at plain files under other names. It is paired with the
 * refusals and decryptions the tests then expect. hostile_layouts builds the list once,
 * hostile_layouts_for filters it by reach, and refusal_line renders one expected refusal against a
 * package path.
 */
#include "tests/support/hostile_layouts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tests/support/test_support.h"

namespace test {

namespace {

namespace fs = std::filesystem;

void put(const std::string& path, const std::string& content) {
  // Parents first, since write_file opens the path directly and throws when its folder is missing.
  fs::create_directories(fs::path(path).parent_path());
  write_file(path, content);
}

// A link at `path`, in place of whatever the package held there.
void link_at(const std::string& target, const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::error_code ignored;
  // Removal errors are ignored because the path may hold nothing yet; if something still stands
  // there, symlink fails and reports it.
  fs::remove(path, ignored);
  if (symlink(target.c_str(), path.c_str()) != 0) ADD_FAILURE() << "symlink " << path << ": " << strerror(errno);
}

// A chain of links that the kernel follows, each short enough, but whose path resolved step by step
// is longer than any path may be: folders of 250 characters, 17 deep, made one step at a time. The
// link `path` leads to the eighth folder's link, that one to the seventeenth's, that one to `target`.
void lay_out_long_chain(const std::string& top, const std::string& target, const std::string& path) {
  // Worked length: 17 folders of 250 characters plus slashes make 17 × 251 = 4267 characters,
  // above Linux's 4096-byte PATH_MAX, while the halves of 8 and 9 folders (2008 and 2259
  // characters) each stay under it.
  const std::string name(250, 'c');
  std::string first_half, second_half;
  int eighth = -1;
  // Each step works relative to an O_PATH descriptor of the previous folder, since no full path to
  // the deeper folders could be handed to the kernel.
  int dir = open(top.c_str(), O_PATH | O_DIRECTORY);
  for (int depth = 1; depth <= 17; ++depth) {
    if (mkdirat(dir, name.c_str(), 0755) != 0) ADD_FAILURE() << "mkdirat: " << strerror(errno);
    int next = openat(dir, name.c_str(), O_PATH | O_DIRECTORY);
    // The eighth folder's descriptor is duplicated because `next` is closed one round later, once
    // it has become `dir`.
    if (depth == 8) eighth = dup(next);
    close(dir);
    dir = next;
    (depth <= 8 ? first_half : second_half) += name + "/";
  }
  // The innermost link sits in the seventeenth folder and names the target; the middle link in the
  // eighth folder reaches it through the nine folders below.
  if (symlinkat(target.c_str(), dir, "x") != 0) ADD_FAILURE() << "symlinkat: " << strerror(errno);
  if (symlinkat((second_half + "x").c_str(), eighth, "half") != 0) ADD_FAILURE() << "symlinkat: " << strerror(errno);
  close(dir);
  close(eighth);
  // The outer link is relative to the folder holding `path`, so following it walks the first eight
  // folders to the middle link.
  link_at(first_half + "half", path);
}

// Start of the installer's refusal line for an entry leading outside the package, as refusal_line
// joins it.
const std::string OUTSIDE = "Outside the package";
const std::string PLAIN = "Plain file";

}  // namespace

const std::vector<HostileLayout>& hostile_layouts() {
  // Built once on first call and kept for the run; each entry lists name, reach, how to lay it
  // out, refused entries, whether the flash image ends up missing, the paths decrypted and, where
  // given, whether setup is still walked.
  static const std::vector<HostileLayout> layouts = {
      {"setup_linked_out_absolute",
       Reach::camera_paths,
       [](const std::string& p, const std::string&) {
         // The real tree is moved aside rather than removed, so the link can take the name setup
         // while the tree's files stay in the package.
         fs::rename(p + "/setup", p + "/unused");
         link_at("/mnt/outside/setup", p + "/setup");
       },
       {{OUTSIDE, "setup"}},
       true,
       {},
       false},
      {"setup_linked_out_relative",
       Reach::everywhere,
       [](const std::string& p, const std::string&) {
         fs::rename(p + "/setup", p + "/unused");
         link_at("../outside/setup", p + "/setup");
       },
       {{OUTSIDE, "setup"}},
       true,
       {},
       false},
      {"setup_linked_to_a_folder_of_the_package",
       Reach::everywhere,
       [](const std::string& p, const std::string& sealed) {
         // This link stays inside the package, so nothing is refused and the sealed file in the
         // real folder is expected to decrypt there.
         fs::rename(p + "/setup", p + "/real-setup");
         put(p + "/real-setup/file", sealed);
         link_at("real-setup", p + "/setup");
       },
       {},
       true,
       {"real-setup/file"}},
      {"flash_linked_out_absolute",
       Reach::camera_paths,
       [](const std::string& p, const std::string&) { link_at("/mnt/outside/flash.bin", p + "/flash.bin"); },
       {{OUTSIDE, "flash.bin"}},
       false,
       {}},
      {"flash_linked_out_relative",
       Reach::everywhere,
       [](const std::string& p, const std::string&) { link_at("../outside/flash.bin", p + "/flash.bin"); },
       {{OUTSIDE, "flash.bin"}},
       false,
       {}},
      // A sibling of the package whose name begins with the package's own is no part of it.
      {"flash_linked_into_a_sibling_sharing_the_prefix",
       Reach::not_copied,
       [](const std::string& p, const std::string& sealed) {
         put(p + "-x/flash.bin", sealed + "TRAILER!");
         // The link climbs out of the package into a folder named like it plus "-x", so only a
         // comparison by whole path components tells the sibling apart.
         link_at("../" + fs::path(p).filename().string() + "-x/flash.bin", p + "/flash.bin");
       },
       {{OUTSIDE, "flash.bin"}},
       false,
       {}},
      {"flash_linked_out_through_an_over_long_chain",
       Reach::in_place,
       [](const std::string& p, const std::string&) {
         lay_out_long_chain(p, "/mnt/outside/flash.bin", p + "/flash.bin");
       },
       {{OUTSIDE, "flash.bin"}},
       false,
       {}},
      {"flash_linked_to_an_open_descriptor",
       Reach::in_place,
       [](const std::string& p, const std::string&) {
         // A descriptor whose name is gone, so that its path cannot be resolved; the file lives on
         // under a second name.
         if (link("/mnt/outside/flash.bin", "/mnt/outside/second-name.bin") != 0) ADD_FAILURE() << "link";
         int fd = open("/mnt/outside/flash.bin", O_RDWR);  // left open for the run
         unlink("/mnt/outside/flash.bin");
         // The link names this process's descriptor number, so it resolves to the open file only
         // inside the process that laid the layout.
         link_at("/proc/self/fd/" + std::to_string(fd), p + "/flash.bin");
       },
       {{OUTSIDE, "flash.bin"}},
       false,
       {}},
      {"tree_link_climbing_out",
       Reach::everywhere,
       [](const std::string& p, const std::string& sealed) {
         // One sealed file deep in the tree gives something that should still decrypt beside the
         // two escaping links.
         put(p + "/setup/sub/inner", sealed);
         // Three steps up from setup/sub leave the package for outside/setup/file; the next link
         // names the folder that holds the package itself.
         link_at("../../../outside/setup/file", p + "/setup/sub/up");
         link_at("../../..", p + "/setup/sub/top");
       },
       {{OUTSIDE, "setup/sub/up"}, {OUTSIDE, "setup/sub/top"}},
       true,
       {"setup/sub/inner"}},
      // A folder of the package whose name begins with the tree's own is no part of the tree.
      {"tree_link_into_a_sibling_sharing_the_prefix",
       Reach::everywhere,
       [](const std::string& p, const std::string& sealed) {
         // setup-extra shares setup's name as a prefix but is a separate folder, so both links
         // leave the setup tree while staying in the package.
         put(p + "/setup-extra/x", sealed);
         link_at("../setup-extra/x", p + "/setup/esc");
         link_at("../setup-extra", p + "/setup/esc_folder");
       },
       {{OUTSIDE, "setup/esc"}, {OUTSIDE, "setup/esc_folder"}},
       true,
       {}},
      {"plain_files_under_other_names",
       Reach::everywhere,
       [](const std::string& p, const std::string&) {
         // Each symlink or hard link gives a plain package file a second name inside setup or at
         // flash.bin; the hard link shares setup/sign.sf's inode.
         link_at("../install", p + "/setup/bin/install");
         fs::create_directories(p + "/setup/sub");
         if (link((p + "/setup/sign.sf").c_str(), (p + "/setup/sub/signature").c_str()) != 0) ADD_FAILURE() << "link";
         link_at("../release-list", p + "/setup/sub/list");
         link_at("setup/manifest.mf", p + "/flash.bin");
       },
       {{PLAIN, "setup/bin/install"}, {PLAIN, "setup/sub/signature"}, {PLAIN, "setup/sub/list"}, {PLAIN, "flash.bin"}},
       false,
       {}},
      {"folder_at_a_plain_path",
       Reach::everywhere,
       [](const std::string& p, const std::string& sealed) {
         // The plain file is replaced by a folder holding a sealed file, refused as not a regular
         // file.
         fs::remove(p + "/setup/release-list");
         put(p + "/setup/release-list/inside", sealed);
       },
       {{"Not a regular file", "setup/release-list"}},
       true,
       {}},
  };
  return layouts;
}

// Copies every layout whose reach is among `reaches`, keeping the list's order; an empty list
// gives none.
std::vector<HostileLayout> hostile_layouts_for(std::initializer_list<Reach> reaches) {
  std::vector<HostileLayout> chosen;
  for (const HostileLayout& layout : hostile_layouts()) {
    if (std::find(reaches.begin(), reaches.end(), layout.reach) != reaches.end()) chosen.push_back(layout);
  }
  return chosen;
}

std::string refusal_line(const std::pair<std::string, std::string>& refused, const std::string& top) {
  // For example {OUTSIDE, "flash.bin"} with top "/mnt/ramdisk" gives "Outside the package
  // /mnt/ramdisk/flash.bin".
  return refused.first + " " + top + "/" + refused.second;
}

}  // namespace test
