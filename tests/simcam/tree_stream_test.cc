// A folder's tree as simcam streams it: an entry that cannot be laid out is passed over whole, its
// content included, so that every entry after it still comes out as it was sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "decrypt/fd.h"
#include "tests/support/test_support.h"
#include "tools/simcam/tree_stream.h"

namespace {

TEST(TreeStream, AFileThatCannotBeLaidOutIsPassedOverWithItsContent) {
  test::TempDir sent, laid, stream_dir;
  ASSERT_EQ(mkdir((sent / "a").c_str(), 0755), 0);
  // Content of whole blocks and more, so that what is passed over is many reads of the stream.
  test::write_file(sent / "a/big", std::string(200000, 'x') + "end of big\n");
  test::write_file(sent / "b", "laid after big\n");
  // "a/big" is a folder where the tree is laid, so the file cannot be made there.
  ASSERT_EQ(mkdir((laid / "a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((laid / "a/big").c_str(), 0755), 0);

  Fd top(open(sent.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<TreeEntry> entries;
  std::string error;
  ASSERT_TRUE(list_tree(top.get(), entries, error)) << error;
  std::string stream = stream_dir / "tree";
  {
    Fd out(open(stream.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    StreamWriter writer(out.get());
    ASSERT_TRUE(write_tree(writer, top.get(), entries, [](std::uint64_t) {}, error)) << error;
    ASSERT_TRUE(writer.flush());
  }

  Fd in(open(stream.c_str(), O_RDONLY | O_CLOEXEC));
  StreamReader reader(in.get());
  Fd into(open(laid.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<TreeEntry> laid_out;
  std::vector<std::string> not_kept;
  EXPECT_TRUE(read_tree(reader, into.get(), 07777, laid_out, error, &not_kept)) << error;
  EXPECT_EQ(test::read_file(laid / "b"), "laid after big\n");
  ASSERT_EQ(not_kept.size(), 2u);
  EXPECT_NE(not_kept[0].find("a"), std::string::npos) << not_kept[0];
  EXPECT_NE(not_kept[1].find("a/big"), std::string::npos) << not_kept[1];
}

}  // namespace
