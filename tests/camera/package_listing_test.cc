// The listing of a package that the signature covers goes on past a folder it cannot read: what lies
// after it (setup/'s later names, the flash image) is listed, and the folder is named. The failure is
// real: a listing that fails with EACCES after the folder was opened (see make_folder_unlistable), in
// namespaces of the test's own.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "camera/signed_package.h"
#include "tests/support/test_support.h"
#include "tests/support/unlistable_folder.h"

namespace {

TEST(PackageListing, GoesOnPastAFolderItCannotRead) {
  if (geteuid() != 0) GTEST_SKIP() << "the overlay is laid as root";
  test::TempDir dir;
  const std::string package = dir / "package";
  for (const char* relative : {"setup/a_before", "setup/m_locked/inside", "setup/z_after", "flash.bin"}) {
    std::filesystem::create_directories(std::filesystem::path(package + "/" + relative).parent_path());
    test::write_file(package + "/" + relative, relative);
  }
  EXPECT_TRUE(test::passes_in_child([&] {
    ASSERT_TRUE(test::make_folder_unlistable(package, "setup/m_locked", dir / "scratch"));
    std::vector<ListedEntry> entries;
    std::string unreadable;
    EXPECT_FALSE(list_package(package, entries, unreadable)) << "a listing with a folder it could not read";
    EXPECT_EQ(unreadable, "setup/m_locked");
    std::vector<std::string> paths;
    for (const ListedEntry& entry : entries) paths.push_back(entry.path);
    EXPECT_EQ(paths,
              (std::vector<std::string>{"flash.bin", "setup", "setup/a_before", "setup/m_locked", "setup/z_after"}));
  }));
}

}  // namespace
