// A folder that cannot be listed to its end is a record of its own, named on a line of the camera's,
// and the walk goes on with the rest of the tree. The failure is real: a listing that fails with
// EACCES after the folder was opened (see make_folder_unlistable), in namespaces of the test's own.
#include "tests/support/unlistable_folder.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "decrypt/walk_tree.h"
#include "tests/decrypt/decrypt_fixture.h"

using test::read_file;
using test::write_file;

namespace {

class UnlistableFolder : public DecryptTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the overlay is laid as root";
    for (const char* relative : {"setup/before/a", "setup/locked/b", "setup/z_after"}) {
      std::filesystem::create_directories(std::filesystem::path(at(relative)).parent_path());
      write_file(at(relative), seal(relative));
    }
  }

  std::string at(const std::string& relative) const { return package_ + "/" + relative; }

  // In a child: the walk of setup/ as the installer makes it, with `relative` unlistable; `decrypted`
  // the files it must still decrypt.
  void walk_with_unlistable(const std::string& relative, int expected_result, const std::string& expected_err,
                            const std::vector<std::string>& decrypted) {
    EXPECT_TRUE(test::passes_in_child([&] {
      ASSERT_TRUE(test::make_folder_unlistable(package_, relative, dir_ / "scratch"));
      run_ = printing_run(at("setup"));
      auto output = test::capture_output(
          [&] { EXPECT_EQ(walk_tree(run_, boundary_of(package_.c_str()), at("setup").c_str()), expected_result); });
      EXPECT_EQ(output.err, expected_err);
      EXPECT_EQ(output.out, "");
      ASSERT_EQ(run_.records.size(), 1u);
      EXPECT_EQ(run_.records[0].finding, Finding::listing_failed);
      EXPECT_EQ(run_.records[0].path, at(relative));
      EXPECT_EQ(run_.records[0].error, EACCES);
      EXPECT_EQ(run_.decrypted_files.size(), decrypted.size());
      // What the child decrypted lies in its overlay: it looks there.
      for (const std::string& done : decrypted) EXPECT_EQ(read_file(at(done)), done);
    }));
  }

  std::string package_ = dir_ / "package";
};

TEST_F(UnlistableFolder, IsNamedAndTheRestOfTheTreeIsWalked) {
  walk_with_unlistable("setup/locked", 0, "Can't read " + at("setup/locked") + " (13:Permission denied)\n",
                       {"setup/before/a", "setup/z_after"});
  EXPECT_EQ(read_file(at("setup/locked/b")), seal("setup/locked/b")) << "the folder was changed";
}

TEST_F(UnlistableFolder, TheTreeItselfIsAWalkThatFailed) {
  walk_with_unlistable("setup", -1, "Can't read " + at("setup") + " (13:Permission denied)\n", {});
}

}  // namespace
