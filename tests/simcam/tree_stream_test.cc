// A folder's tree as simcam streams it: an entry that cannot be laid out is passed over whole, its
// content included, so that every entry after it still comes out as it was sent; each file sent can be
// hashed as it goes, from the very bytes sent; a file is laid out at its length, however far its data
// reaches, and with its mode, whatever the creation mask.
#include "tools/simcam/tree_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "decrypt/fd.h"
#include "tests/support/test_support.h"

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
    ASSERT_TRUE(write_tree(
        writer, top.get(), entries, [](std::uint64_t) {}, error))
        << error;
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

// Digests of the bytes as sent (by sha256sum): a small file sent whole, a large one with a hole (hashed
// as its zeros, and laid out with them), a second name of the small file, and a link, which has none.
TEST(TreeStream, EachFileIsHashedFromTheBytesItIsSentWith) {
  test::TempDir sent, laid, stream_dir;
  test::write_file(sent / "small", "a small file\n");
  {
    Fd big(open((sent / "big").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    std::string start(5000, 'b');
    ASSERT_EQ(pwrite(big.get(), start.data(), start.size(), 0), 5000);
    ASSERT_EQ(pwrite(big.get(), "end\n", 4, 300000 - 4), 4);
  }
  ASSERT_EQ(link((sent / "small").c_str(), (sent / "small-again").c_str()), 0);
  ASSERT_EQ(symlink("small", (sent / "to-small").c_str()), 0);

  Fd top(open(sent.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<TreeEntry> entries;
  std::string error;
  ASSERT_TRUE(list_tree(top.get(), entries, error)) << error;
  std::string stream = stream_dir / "tree";
  SentDigests digests;
  {
    Fd out(open(stream.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    StreamWriter writer(out.get());
    ASSERT_TRUE(write_tree(writer, top.get(), entries, nullptr, error, false, &digests)) << error;
    ASSERT_TRUE(writer.flush());
  }

  const SentDigests expected = {
      {"big", "fa620971493dea50cae009e3474cb506f198ad6a55ce60f96cb73c90a026fcb8"},
      {"small", "283de18a92b91eca91b96146822214f63c5a6a08238ab8acf97896a6036b5ab5"},
      {"small-again", "283de18a92b91eca91b96146822214f63c5a6a08238ab8acf97896a6036b5ab5"},
  };
  EXPECT_EQ(digests, expected);
  Fd in(open(stream.c_str(), O_RDONLY | O_CLOEXEC));
  StreamReader reader(in.get());
  Fd into(open(laid.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<TreeEntry> laid_out;
  ASSERT_TRUE(read_tree(reader, into.get(), 07777, laid_out, error)) << error;
  EXPECT_EQ(test::read_file(laid / "big"), std::string(5000, 'b') + std::string(300000 - 5000 - 4, '\0') + "end\n");
  EXPECT_EQ(test::read_file(laid / "small-again"), "a small file\n");
}

// Small files (up to 64 KiB, laid out without their length set first) and one larger, each with data
// and holes in other places: each is laid out at its length, holding its bytes and zeros.
TEST(TreeStream, EachFileIsLaidOutAtItsLengthWhereverItsDataEnds) {
  struct Case {
    const char* name;
    std::size_t length;
    std::size_t data_at, data_length;  // one run of 'd' bytes in a file that is otherwise a hole
  };
  const Case cases[] = {
      {"empty", 0, 0, 0},
      {"whole", 5, 0, 5},
      {"only-a-hole", 30000, 0, 0},
      {"data-then-a-hole", 40000, 0, 4096},
      {"a-hole-then-data", 40000, 32768, 7232},
      {"large-data-then-a-hole", 200000, 0, 4096},
  };
  test::TempDir sent, laid, stream_dir;
  for (const Case& c : cases) {
    Fd file(open((sent / c.name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    std::string data(c.data_length, 'd');
    ASSERT_EQ(pwrite(file.get(), data.data(), data.size(), static_cast<off_t>(c.data_at)),
              static_cast<ssize_t>(data.size()));
    ASSERT_EQ(ftruncate(file.get(), static_cast<off_t>(c.length)), 0);
  }
  Fd top(open(sent.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<TreeEntry> entries;
  std::string error;
  ASSERT_TRUE(list_tree(top.get(), entries, error)) << error;
  std::string stream = stream_dir / "tree";
  {
    Fd out(open(stream.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    StreamWriter writer(out.get());
    ASSERT_TRUE(write_tree(writer, top.get(), entries, nullptr, error)) << error;
    ASSERT_TRUE(writer.flush());
  }
  Fd in(open(stream.c_str(), O_RDONLY | O_CLOEXEC));
  StreamReader reader(in.get());
  Fd into(open(laid.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<TreeEntry> laid_out;
  ASSERT_TRUE(read_tree(reader, into.get(), 07777, laid_out, error)) << error;
  for (const Case& c : cases) {
    std::string expected = std::string(c.data_at, '\0') + std::string(c.data_length, 'd');
    expected += std::string(c.length - expected.size(), '\0');
    std::string laid_out_bytes = test::read_file(laid / c.name);
    EXPECT_EQ(laid_out_bytes.size(), c.length) << c.name;
    EXPECT_TRUE(laid_out_bytes == expected) << c.name << ": other bytes";
  }
}

// Each file's mode as sent, under a creation mask that would cut some of them, and under a mask of
// the layout's own that leaves out setuid and setgid (as --keep lays the camera's RAM disk out).
TEST(TreeStream, EachFileIsLaidOutWithItsMode) {
  struct Case {
    const char* name;
    mode_t sent;
    mode_t laid_out, laid_out_without_setid;
  };
  const Case cases[] = {
      {"plain", 0644, 0644, 0644},    {"program", 0755, 0755, 0755},        {"read-only", 0400, 0400, 0400},
      {"none", 0000, 0000, 0000},     {"group-writable", 0664, 0664, 0664}, {"everyone-writable", 0666, 0666, 0666},
      {"setuid", 04755, 04755, 0755}, {"setgid", 02711, 02711, 0711},       {"sticky", 01644, 01644, 01644},
  };
  test::TempDir sent, stream_dir;
  for (const Case& c : cases) {
    test::write_file(sent / c.name, "x\n");
    ASSERT_EQ(chmod((sent / c.name).c_str(), c.sent), 0) << c.name;
  }
  Fd top(open(sent.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<TreeEntry> entries;
  std::string error;
  ASSERT_TRUE(list_tree(top.get(), entries, error)) << error;
  std::string stream = stream_dir / "tree";
  {
    Fd out(open(stream.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    StreamWriter writer(out.get());
    ASSERT_TRUE(write_tree(writer, top.get(), entries, nullptr, error)) << error;
    ASSERT_TRUE(writer.flush());
  }
  mode_t mask = umask(022);  // cuts the write bits of group and others when a file is made
  for (mode_t mode_mask : {07777, 01777}) {
    test::TempDir laid;
    Fd in(open(stream.c_str(), O_RDONLY | O_CLOEXEC));
    StreamReader reader(in.get());
    Fd into(open(laid.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<TreeEntry> laid_out;
    EXPECT_TRUE(read_tree(reader, into.get(), mode_mask, laid_out, error)) << error;
    for (const Case& c : cases) {
      struct stat status {};
      EXPECT_EQ(stat((laid / c.name).c_str(), &status), 0) << c.name;
      EXPECT_EQ(status.st_mode & 07777, mode_mask == 07777 ? c.laid_out : c.laid_out_without_setid) << c.name;
    }
  }
  umask(mask);
}

}  // namespace
