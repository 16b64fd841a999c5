// Writing through a descriptor whatever the file system does with each write: short writes, writes a
// signal interrupts, and a device that takes nothing more.
#include "base/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>

#include "decrypt/fd.h"
#include "tests/support/io_faults.h"
#include "tests/support/test_support.h"

namespace {

struct WriteCase {
  const char* name;
  std::size_t most;  // bytes each write takes
  int interruptions;
  bool written;
  int error;
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

const WriteCase CASES[] = {
    {"one_byte_a_write", 1, 0, true, 0},
    {"a_page_a_write", 4096, 0, true, 0},
    {"interrupted_then_short", 1000, 3, true, 0},
    // Nothing taken, and no errno of its own: a full device, never a stale errno.
    {"nothing_taken", 0, 0, false, ENOSPC},
};

class WriteAll : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteAll, WritesEveryByteOrSaysWhyNot) {
  test::TempDir dir;
  std::string path = dir / "file";
  test::write_file(path, "");
  std::string data = test::pseudo_random_bytes(10000, 7);
  Fd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  test::short_writes_to(path, GetParam().most, GetParam().interruptions);
  errno = EBADF;  // stale, from some earlier call

  bool written = write_all(fd.get(), data.data(), data.size());
  int error = errno;
  test::writes_as_usual();

  EXPECT_EQ(written, GetParam().written);
  if (GetParam().written) {
    EXPECT_TRUE(test::read_file(path) == data) << "holds " << test::read_file(path).size() << " of 10000 bytes";
  } else {
    EXPECT_EQ(error, GetParam().error);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteAll, testing::ValuesIn(CASES), test::CaseName());

}  // namespace
