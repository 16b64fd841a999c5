#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "decrypt/decrypt_dir.h"
#include "decrypt/package.h"
#include "tests/decrypt/decrypt_fixture.h"

using test::capture_output;
using test::read_file;
using test::write_file;

namespace {

// A setup tree in a temporary folder, walked with the plain files at its own top left alone.
class DecryptDirTest : public DecryptTest {
 protected:
  void SetUp() override {
    DecryptTest::SetUp();
    std::filesystem::create_directory(root_);
    for (const char* name : EXCLUDED_NAMES) excluded_.push_back(root_ + "/" + name);
  }

  std::string at(const std::string& relative) const { return root_ + "/" + relative; }

  // Writes the ciphertext of `plaintext` at a path below the root, making its folders.
  void put_sealed(const std::string& relative, const std::string& plaintext) {
    std::filesystem::create_directories(std::filesystem::path(at(relative)).parent_path());
    write_file(at(relative), seal(plaintext));
  }

  test::Output walk(int expected_result = 0) {
    TreeWalk walk;
    walk.excluded_paths = excluded_;
    return capture_output([&] { EXPECT_EQ(walk_tree(root_.c_str(), walk), expected_result); });
  }

  std::string root_ = dir_ / "setup";
  std::vector<std::string> excluded_;
};

TEST_F(DecryptDirTest, DecryptsEveryLevelButThePlainFilesAtTheTop) {
  const std::map<std::string, std::string> sealed = {
      {"check", "#!/bin/sh\necho check\n"},   {"patch", "#!/bin/sh\necho patch\n"},
      {"lib/functions.sh", "f() { :; }\n"},   {"lib/deep/deeper/data", std::string(70000, 'd')},
      {"sub/manifest.mf", "nested manifest"}, {"sub/install", "nested install"},
      {"sign.sf/inside", "in an excluded folder"},
  };
  for (const auto& [relative, plaintext] : sealed) put_sealed(relative, plaintext);
  const std::vector<std::string> plain = {"release-list", "manifest.mf"};
  for (const std::string& relative : plain) write_file(at(relative), "plain " + relative);
  ASSERT_EQ(symlink("gone", at("install").c_str()), 0);  // excluded, yet its failing stat is reported

  auto output = walk();

  EXPECT_EQ(output.out, "Unable to stat file: " + at("install") + "\n");
  EXPECT_EQ(output.err, "");
  for (const auto& [relative, plaintext] : sealed) {
    if (relative == "sign.sf/inside") {
      EXPECT_EQ(read_file(at(relative)), seal(plaintext)) << "an excluded folder was entered";
    } else {
      EXPECT_EQ(read_file(at(relative)), plaintext) << relative;
    }
  }
  for (const std::string& relative : plain) EXPECT_EQ(read_file(at(relative)), "plain " + relative);
}

// Every file is empty and so reports itself: the order of the lines is the order of the walk.
TEST_F(DecryptDirTest, FinishesEachFolderBeforeItsParentsNextEntry) {
  for (const char* relative : {"a/1", "a/2", "a/x/3", "a/x/4", "b/5", "b/y/6", "7", "8", "c/9"}) {
    std::filesystem::create_directories(std::filesystem::path(at(relative)).parent_path());
    write_file(at(relative), "");
  }

  auto output = walk();

  std::vector<std::string> visited;
  std::istringstream lines(output.out);
  for (std::string line; std::getline(lines, line);) {
    std::string path = line.substr(line.find(root_) + root_.size() + 1);
    visited.push_back(path.substr(0, path.find(" (")));
  }
  ASSERT_EQ(visited.size(), 9u) << output.out;
  // Once the walk leaves a folder it never comes back to it.
  for (const std::string folder : {"a/", "a/x/", "b/", "b/y/", "c/"}) {
    std::vector<int> places;
    for (size_t i = 0; i < visited.size(); ++i) {
      if (visited[i].compare(0, folder.size(), folder) == 0) places.push_back(static_cast<int>(i));
    }
    ASSERT_FALSE(places.empty());
    EXPECT_EQ(places.back() - places.front() + 1, static_cast<int>(places.size())) << folder << "\n" << output.out;
  }
}

TEST_F(DecryptDirTest, FollowsLinksInsideTheTreeAndDecryptsEachFileOnce) {
  put_sealed("real/file", "linked file");
  put_sealed("other", "hard linked file");
  ASSERT_EQ(symlink("real/file", at("link_to_file").c_str()), 0);
  ASSERT_EQ(symlink("real", at("link_to_folder").c_str()), 0);
  ASSERT_EQ(symlink("..", at("real/loop").c_str()), 0);
  ASSERT_EQ(link(at("other").c_str(), at("hard").c_str()), 0);

  auto output = walk();

  EXPECT_EQ(read_file(at("real/file")), "linked file");
  EXPECT_EQ(read_file(at("other")), "hard linked file");
  EXPECT_EQ(output.err, "");
  // Two names lead to each file: exactly one of them is reported as done already.
  std::istringstream lines(output.out);
  std::vector<std::string> reported;
  for (std::string line; std::getline(lines, line);) reported.push_back(line);
  ASSERT_EQ(reported.size(), 2u) << output.out;
  for (const std::string& line : reported) EXPECT_EQ(line.rfind("Already decrypted " + root_ + "/", 0), 0u) << line;
}

TEST_F(DecryptDirTest, LeavesAloneWhatLiesOutsideTheTree) {
  std::string outside = dir_ / "outside";
  std::string outside_content = seal("not part of the package");
  write_file(outside, outside_content);
  ASSERT_EQ(symlink(outside.c_str(), at("escape").c_str()), 0);
  ASSERT_EQ(symlink(dir_.path().c_str(), at("escape_folder").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", at("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);

  auto output = walk();

  std::istringstream lines(output.out);
  std::multiset<std::string> reported;
  for (std::string line; std::getline(lines, line);) reported.insert(line);
  EXPECT_EQ(reported, (std::multiset<std::string>{
                          "Outside the package " + at("escape"),
                          "Outside the package " + at("escape_folder"),
                          "Unable to stat file: " + at("dangling"),
                          "Not a regular file " + at("fifo"),
                      }));
  EXPECT_EQ(read_file(outside), outside_content);
}

TEST_F(DecryptDirTest, EmptyTreeSaysNothing) {
  auto output = walk();
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "");
}

TEST_F(DecryptDirTest, MissingTreeIsReportedOnStandardError) {
  std::filesystem::remove(root_);
  auto output = walk(-1);
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "Can't open " + root_ + "\n");
}

TEST_F(DecryptDirTest, ReturnsZeroWhenEveryFileFails) {
  write_file(at("a"), "not ciphertext");
  std::filesystem::create_directory(at("sub"));
  write_file(at("sub/b"), "");
  auto output = walk();
  EXPECT_NE(output.out, "");
}

TEST_F(DecryptDirTest, SkipsAnEntryWhosePathIsTooLong) {
  // Folder names of 200 characters: the fifth level passes 1023 characters.
  std::string folder = root_;
  const std::string name(200, 'n');
  while (folder.size() + 1 + name.size() <= PATH_BUFFER_SIZE - 1) folder += "/" + name;
  std::filesystem::create_directories(folder);
  put_sealed("short", "fits");
  write_file(folder + "/" + name, seal("too deep"));

  auto output = walk();

  EXPECT_EQ(output.out, "Path too long " + folder + "/" + name + "\n");
  EXPECT_EQ(read_file(at("short")), "fits");
}

TEST_F(DecryptDirTest, GoesOnPastAFolderThatCannotBeOpened) {
  put_sealed("before/a", "a");
  put_sealed("locked/b", "b");
  put_sealed("z_after", "c");
  std::string locked_b = seal("b");
  // Root reads any folder, so the walk runs as an ordinary user for whom "locked" is closed.
  const uid_t NOBODY = 65534;
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
  if (getuid() == 0) {
    ASSERT_EQ(lchown(dir_.path().c_str(), NOBODY, NOBODY), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
      ASSERT_EQ(lchown(entry.path().c_str(), NOBODY, NOBODY), 0);
    }
  }
  ASSERT_EQ(chmod(at("locked").c_str(), 0), 0);

  EXPECT_TRUE(test::passes_in_child([&] {
    if (getuid() == 0 && (setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) {
      ADD_FAILURE() << "cannot become an ordinary user";
      return;
    }
    auto output = walk();
    EXPECT_EQ(output.err, "Can't open " + at("locked") + "\n");
    EXPECT_EQ(output.out, "");
  }));
  EXPECT_EQ(read_file(at("before/a")), "a");
  EXPECT_EQ(read_file(at("z_after")), "c");
  chmod(at("locked").c_str(), 0700);
  EXPECT_EQ(read_file(at("locked/b")), locked_b);
}

// A check walks like the installer but writes nothing, and names each file that would fail.
TEST_F(DecryptDirTest, ACheckWritesNothingAndCountsWhatWouldFail) {
  put_sealed("sound", "fine");
  put_sealed("hard_linked", "fine too");
  ASSERT_EQ(link(at("hard_linked").c_str(), at("second_name").c_str()), 0);
  std::string wrong_key = test::encrypt("other camera", test::other_key(), test::Encryptor::our_code);
  write_file(at("wrong_key"), wrong_key);
  write_file(at("empty"), "");
  write_file(at("ragged"), "12345");
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/etc/hostname", at("escape").c_str()), 0);
  write_file(at("install"), "plain");

  TreeWalk walk;
  walk.excluded_paths = excluded_;
  walk.action = Action::check;
  auto output = capture_output([&] { EXPECT_EQ(walk_tree(root_.c_str(), walk), 0); });

  std::istringstream lines(output.out);
  std::set<std::string> reported;
  for (std::string line; std::getline(lines, line);) reported.insert(line);
  EXPECT_EQ(reported, (std::set<std::string>{
                          "Will not decrypt " + at("wrong_key") + " (bad decrypt)",
                          "Will not decrypt " + at("ragged") + " (wrong final block length)",
                          "Empty file " + at("empty"),
                          "Not a regular file " + at("fifo"),
                          "Outside the package " + at("escape"),
                      }));
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(walk.problems, 5);
  EXPECT_EQ(read_file(at("sound")), seal("fine"));
  EXPECT_EQ(read_file(at("wrong_key")), wrong_key);
}

// Paths are held to the camera's limit: a short local root can stand for a longer camera root.
TEST_F(DecryptDirTest, PathsAreMeasuredAsTheCameraJoinsThem) {
  std::string name(200, 'n');
  put_sealed(name, "fits here");
  TreeWalk walk;
  walk.excluded_paths = excluded_;
  walk.camera_root_length = PATH_BUFFER_SIZE - 100;  // the camera's root leaves room for 99 more
  auto output = capture_output([&] { walk_tree(root_.c_str(), walk); });
  EXPECT_EQ(output.out, "Path too long " + root_ + "/" + name + "\n");
  EXPECT_EQ(walk.problems, 1);
}

}  // namespace
