#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "decrypt/walk_tree.h"
#include "tests/decrypt/decrypt_fixture.h"
#include "tests/support/failing_close.h"

using test::capture_output;
using test::read_file;
using test::write_file;

namespace {

// A setup tree in a temporary folder, the package around it, walked with the plain files at its own
// top left alone.
class DecryptDirTest : public DecryptTest {
 protected:
  void SetUp() override { std::filesystem::create_directory(root_); }

  std::string at(const std::string& relative) const { return root_ + "/" + relative; }

  // Writes the ciphertext of `plaintext` at a path below the root, making its folders.
  void put_sealed(const std::string& relative, const std::string& plaintext) {
    std::filesystem::create_directories(std::filesystem::path(at(relative)).parent_path());
    write_file(at(relative), seal(plaintext));
  }

  test::Output walk(int expected_result = 0, Action action = Action::decrypt, std::size_t camera_root_length = 0) {
    run_ = printing_run(root_, action);
    return capture_output([&] {
      EXPECT_EQ(walk_tree(run_, boundary_of(dir_.path().c_str()), root_.c_str(), camera_root_length), expected_result);
    });
  }

  std::string root_ = dir_ / "setup";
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

  // A folder where a plain file belongs is not entered, and is named.
  std::istringstream lines(output.out);
  std::set<std::string> reported;
  for (std::string line; std::getline(lines, line);) reported.insert(line);
  EXPECT_EQ(reported, (std::set<std::string>{"Unable to stat file: " + at("install"),
                                             "Not a regular file " + at("sign.sf")}));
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
  // A sibling whose name begins with the tree's own lies outside it all the same.
  std::string sibling = dir_ / "setup-extra";
  std::filesystem::create_directory(sibling);
  write_file(sibling + "/x", outside_content);
  ASSERT_EQ(symlink("../setup-extra/x", at("sibling").c_str()), 0);
  ASSERT_EQ(symlink("../setup-extra", at("sibling_folder").c_str()), 0);

  auto output = walk();

  std::istringstream lines(output.out);
  std::multiset<std::string> reported;
  for (std::string line; std::getline(lines, line);) reported.insert(line);
  EXPECT_EQ(reported, (std::multiset<std::string>{
                          "Outside the package " + at("escape"),
                          "Outside the package " + at("escape_folder"),
                          "Outside the package " + at("sibling"),
                          "Outside the package " + at("sibling_folder"),
                          "Unable to stat file: " + at("dangling"),
                          "Not a regular file " + at("fifo"),
                      }));
  EXPECT_EQ(read_file(outside), outside_content);
  EXPECT_EQ(read_file(sibling + "/x"), outside_content);
}

// Folders linked one to the next, each reached by the link in the one before: every folder is new to
// the walk, so only the joined path's length bounds how deep it goes. A joined path of 4096 bytes or
// more is not opened (as the kernel refused it when entries were opened by their joined paths), so a
// package cannot drive the walk endlessly deep; the entry there is named. The folders lie below a
// folder at a plain path, which the walk never enters, so that the chain is the only way in.
TEST_F(DecryptDirTest, LinksCannotMakeTheWalkEndlesslyDeep) {
  const std::string link(100, 'n');
  const int folders = 60;  // 101 bytes ("/nnn...") each: well beyond 4096
  for (int i = 0; i < folders; ++i) {
    std::string name = "install/f";  // named apart: GCC 12 warns wrongly of a literal + a temporary here
    name += std::to_string(i);
    std::string folder = at(name);
    std::filesystem::create_directories(folder);
    if (i + 1 < folders) {
      ASSERT_EQ(symlink(("../f" + std::to_string(i + 1)).c_str(), (folder + "/" + link).c_str()), 0);
    }
  }
  ASSERT_EQ(symlink("install/f0", at("start").c_str()), 0);

  auto output = walk();

  std::string deepest = root_ + "/start";
  while (deepest.size() < 4096) deepest += "/" + link;
  std::istringstream lines(output.out);
  std::set<std::string> reported;
  for (std::string line; std::getline(lines, line);) reported.insert(line);
  EXPECT_EQ(reported,
            (std::set<std::string>{"Not a regular file " + at("install"), "Unable to stat file: " + deepest}));
  EXPECT_EQ(output.err, "");
}

// The kernel marks a file that lost its name with " (deleted)"; a name that merely ends so is a name.
TEST_F(DecryptDirTest, NamesThatEndLikeALostFileAreDecrypted) {
  put_sealed("a (deleted)", "a file");
  put_sealed("d (deleted)/f", "in a folder");
  auto output = walk();
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(read_file(at("a (deleted)")), "a file");
  EXPECT_EQ(read_file(at("d (deleted)/f")), "in a folder");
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

// A file whose close failed after its plaintext was written (a write that may never have reached the
// file) is named, and the walk goes on; it is not among the files decrypted, the list the hand-over
// trusts, while the others are.
TEST_F(DecryptDirTest, AFileWhoseCloseFailedIsNamedAndNotCountedDecrypted) {
  put_sealed("check", "#!/bin/sh\n");
  put_sealed("lib/helper", "helper");
  put_sealed("patch", "#!/bin/sh\necho patch\n");
  test::fail_next_close_of_written(at("lib/helper"), EIO);

  auto output = walk();

  ASSERT_TRUE(test::failed_close_happened());
  EXPECT_EQ(output.out, "Close file fail " + at("lib/helper") + " (5:Input/output error)\n");
  std::set<std::string> decrypted;
  for (const Decrypted& file : run_.decrypted_files) decrypted.insert(file.path);
  EXPECT_EQ(decrypted, (std::set<std::string>{at("check"), at("patch")}));
  EXPECT_EQ(read_file(at("patch")), "#!/bin/sh\necho patch\n");
}


// A check walks like the installer but writes nothing, and names each file that would fail.
TEST_F(DecryptDirTest, ACheckWritesNothingAndCountsWhatWouldFail) {
  put_sealed("sound", "fine");
  put_sealed("hard_linked", "fine too");
  ASSERT_EQ(link(at("hard_linked").c_str(), at("second_name").c_str()), 0);
  std::string wrong_key = test::encrypt_under_another_key("other camera", test::Encryptor::our_code);
  write_file(at("wrong_key"), wrong_key);
  write_file(at("empty"), "");
  write_file(at("ragged"), "12345");
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/etc/hostname", at("escape").c_str()), 0);
  write_file(at("install"), "plain");

  auto output = walk(0, Action::check);

  // Each as a record of the run, nothing printed by the decryption itself.
  std::set<std::tuple<Finding, std::string, std::string>> found;
  std::set<std::string> noted;  // the second name of the hard-linked file, whichever the folder gives second
  for (const Record& record : run_.records) {
    if (record.finding == Finding::already_decrypted) {
      noted.insert(record.path);
    } else {
      found.insert({record.finding, record.path, record.reason});
    }
  }
  EXPECT_EQ(noted.size(), 1u);
  EXPECT_TRUE(noted.count(at("hard_linked")) + noted.count(at("second_name")) == 1);
  EXPECT_EQ(found, (std::set<std::tuple<Finding, std::string, std::string>>{
                       {Finding::cipher_failed, at("wrong_key"), "bad decrypt"},
                       {Finding::cipher_failed, at("ragged"), "wrong final block length"},
                       {Finding::empty_file, at("empty"), ""},
                       {Finding::not_regular, at("fifo"), ""},
                       {Finding::outside_package, at("escape"), ""},
                   }));
  std::set<std::string> decrypted;
  for (const Decrypted& file : run_.decrypted_files) decrypted.insert(file.path);
  EXPECT_EQ(decrypted.size(), 2u) << "the sound file, and one name of the hard-linked one";
  EXPECT_EQ(decrypted.count(at("sound")), 1u);
  EXPECT_EQ(read_file(at("sound")), seal("fine"));
  EXPECT_EQ(read_file(at("wrong_key")), wrong_key);
}

// The camera joins paths into a buffer of 1024 bytes: a joined path of 1023 characters fits, one of
// 1024 does not. Lengths are measured as the camera joins them, from its own root, whatever the local
// root's length.
struct PathLength {
  const char* name;
  std::size_t camera_length;       // of the file's joined path, as the camera joins it
  std::size_t camera_root_length;  // 0: the local root's own length
  std::size_t local_root_padding;  // makes the local root this much longer
  bool fits;
};
void PrintTo(const PathLength& c, std::ostream* os) { *os << c.name; }

const PathLength PATH_LENGTHS[] = {
    {"joined_1023_fits", 1023, 0, 0, true},
    {"joined_1024_is_too_long", 1024, 0, 0, false},
    {"camera_root_longer_than_local_too_long", 1024, 723, 0, false},
    {"camera_root_longer_than_local_fits", 1023, 723, 0, true},
    {"local_root_longer_than_camera_fits", 1023, 18, 400, true},
};

class WalkPathLength : public DecryptDirTest, public testing::WithParamInterface<PathLength> {};

TEST_P(WalkPathLength, HoldsJoinedPathsToTheCamerasLimit) {
  const PathLength& c = GetParam();
  if (c.local_root_padding != 0) {
    std::filesystem::remove(root_);
    root_ = dir_ / (std::string(c.local_root_padding / 2, 'r') + "/" + std::string(c.local_root_padding / 2, 'r') +
                    "/setup");
    std::filesystem::create_directories(root_);
  }
  std::size_t below_root = c.camera_length - (c.camera_root_length != 0 ? c.camera_root_length : root_.size());
  // Folders of 200 characters, then a file name that makes up the rest.
  std::string relative;
  while (below_root - relative.size() > 1 + 200 + 1 + 50) relative += "/" + std::string(200, 'd');
  std::string name(below_root - relative.size() - 1, 'f');
  std::string folder = root_ + relative;
  std::filesystem::create_directories(folder);
  write_file(folder + "/" + name, seal("at the limit"));
  put_sealed("short", "fits");

  auto output = walk(0, Action::decrypt, c.camera_root_length);

  EXPECT_EQ(output.out, c.fits ? "" : "Path too long " + folder + "/" + name + "\n");
  EXPECT_EQ(read_file(folder + "/" + name), c.fits ? "at the limit" : seal("at the limit"));
  EXPECT_EQ(read_file(at("short")), "fits");
}

INSTANTIATE_TEST_SUITE_P(Cases, WalkPathLength, testing::ValuesIn(PATH_LENGTHS), test::CaseName());

}  // namespace
