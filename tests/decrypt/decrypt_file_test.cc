/*
 * Tests the decryption of one file in place through the fixture's decrypt, which runs
 * decrypt_file_within with the test's run and the temporary folder as boundary. Round trips over
 * sizes and both encryptors check that exactly the plaintext is left and the mode bits survive. A
 * table of broken inputs checks that each is named on standard output, fails with -1 and leaves
 * the file unchanged. Single tests cover one shared log, files that are not regular, a 2 GiB file,
 * hard and soft links, a failed close and a trailer.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>

#include "decrypt/decrypt_file.h"
#include "tests/decrypt/decrypt_fixture.h"
#include "tests/support/failing_close.h"

using test::capture_output;
using test::Encryptor;
using test::read_file;
using test::write_file;

namespace {

// One plaintext size for the round trip; the name is also the printed case name.
struct RoundTrip {
  const char* name;
  size_t plaintext_length;
};
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

// Around the block and chunk sizes: an empty plaintext (one block of padding), part blocks, a whole
// block, exactly one chunk of ciphertext, and several chunks with a part block at the end.
const RoundTrip ROUND_TRIPS[] = {
    {"empty", 0},
    {"one_byte", 1},
    {"block_less_one", 15},
    {"one_block", 16},
    {"block_and_one", 17},
    {"ciphertext_of_one_chunk", DECRYPT_CHUNK_SIZE - 1},
    {"three_chunks_and_48", 3 * DECRYPT_CHUNK_SIZE + 32},
};

// Each case pairs a size with an encryptor, so every size is sealed both by the openssl command
// and by the test's own code.
class DecryptFileRoundTrip : public DecryptTest,
                             public testing::WithParamInterface<std::tuple<RoundTrip, Encryptor>> {};

TEST_P(DecryptFileRoundTrip, LeavesExactlyThePlaintext) {
  auto [round_trip, encryptor] = GetParam();
  std::string plaintext = test::pseudo_random_bytes(round_trip.plaintext_length, 7);
  std::string ciphertext = seal(plaintext, encryptor);
  // Padding always adds bytes up to the next block boundary, a whole block when the plaintext
  // already ends on one: 0 bytes seal to 16, 15 to 16, 16 to 32, 17 to 32.
  ASSERT_EQ(ciphertext.size(), 16 * (plaintext.size() / 16 + 1));
  std::string path = dir_ / "file";
  // An unusual mode, so the check below shows decryption keeps the file's permission bits.
  write_file(path, ciphertext, 0751);

  int result = -1;
  auto output = capture_output([&] { result = decrypt(path); });

  EXPECT_EQ(result, 0);
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "");
  // Compared with EXPECT_TRUE so that a mismatch does not print the file's bytes.
  EXPECT_TRUE(read_file(path) == plaintext) << "plaintext differs";
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0751u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DecryptFileRoundTrip,
                         testing::Combine(testing::ValuesIn(ROUND_TRIPS),
                                          testing::Values(Encryptor::openssl_command, Encryptor::our_code)),
                         [](const auto& info) {
                           // Case names join the size's name and the encryptor's name with an
                           // underscore.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  test::name_of(std::get<1>(info.param));
                         });

// A file that cannot be decrypted is reported and left byte for byte as it was.
struct Failure {
  const char* name;
  // A captureless lambda converts to this pointer; null makes the test write no file.
  std::string (*content)();  // what the file holds; null: no file at all
  const char* out;           // standard output, with PATH for the file's path
  const char* err;           // a piece of standard error, or "" for nothing at all
};
void PrintTo(const Failure& c, std::ostream* os) { *os << c.name; }

std::string sealed_text() { return test::encrypt("some plaintext", test::build_key(), Encryptor::our_code); }

// A missing file fails at open (errno 2); an empty one is opened but fails at mmap (errno 22),
// before any cipher work.
const Failure FAILURES[] = {
    {"missing", nullptr, "Open file fail PATH (2:No such file or directory)\n", ""},
    {"empty", [] { return std::string(); }, "Mmap file fail PATH (22:Invalid argument)\n", ""},
    {"shorter_than_a_block", [] { return std::string("12345"); }, "Unable to decrypt PATH\n", "wrong final block length"},
    {"not_whole_blocks", [] { return sealed_text() + "xyz"; }, "Unable to decrypt PATH\n", "wrong final block length"},
    {"last_block_cut", [] { return sealed_text().substr(0, 8); }, "Unable to decrypt PATH\n", "wrong final block length"},
    {"wrong_key", [] { return test::encrypt_under_another_key(std::string(5000, 'k'), Encryptor::openssl_command); },
     "Unable to decrypt PATH\n", "bad decrypt"},
    {"wrong_key_one_block", [] { return test::encrypt_under_another_key("tiny", Encryptor::our_code); },
     "Unable to decrypt PATH\n", "bad decrypt"},
    // Whole blocks whose last plaintext byte is 0: never valid padding, whatever the key.
    {"bad_padding", [] { return test::encrypt_without_padding(std::string(4095, 'p') + '\0', test::build_key()); },
     "Unable to decrypt PATH\n", "bad decrypt"},
};

class DecryptFileFailure : public DecryptTest, public testing::WithParamInterface<Failure> {};

TEST_P(DecryptFileFailure, IsReportedAndLeavesTheFileAsItWas) {
  const Failure& failure = GetParam();
  std::string path = dir_ / "file";
  std::string before;
  // Only cases with content write a file, so the "missing" case runs against a path that does not
  // exist.
  if (failure.content != nullptr) {
    before = failure.content();
    write_file(path, before);
  }

  int result = 0;
  auto output = capture_output([&] { result = decrypt(path); });

  EXPECT_EQ(result, -1);
  std::string expected_out = failure.out;
  // Only the first PATH is replaced; every out text holds at most one.
  if (auto at = expected_out.find("PATH"); at != std::string::npos) expected_out.replace(at, 4, path);
  EXPECT_EQ(output.out, expected_out);
  // An empty err demands a silent standard error; any other err need only appear somewhere in it.
  if (*failure.err == '\0') {
    EXPECT_EQ(output.err, "");
  } else {
    EXPECT_NE(output.err.find(failure.err), std::string::npos) << output.err;
  }
  if (failure.content != nullptr) {
    EXPECT_TRUE(read_file(path) == before) << "the file changed";
  } else {
    // A failed open must not have created the file.
    EXPECT_FALSE(test::exists(path));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DecryptFileFailure, testing::ValuesIn(FAILURES),
                         test::CaseName());

// Where standard output and standard error go to one log, as on a camera that logs both to one file,
// the line naming the file comes before the library's lines, even with standard output buffered.
TEST_F(DecryptTest, NamesAFailedFileBeforeTheLibrarysLinesInOneLog) {
  std::string path = dir_ / "file";
  write_file(path, test::encrypt_under_another_key("for another camera", Encryptor::openssl_command));
  std::string log = dir_ / "log";

  // Run in a child because it rebinds its standard output and standard error, which the test
  // process must keep.
  EXPECT_TRUE(test::passes_in_child([&] {
    Fd file(open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_TRUE(file);
    // Full buffering keeps the naming line in stdout's buffer unless decrypt flushes it before the
    // library writes to standard error.
    ASSERT_EQ(setvbuf(stdout, nullptr, _IOFBF, BUFSIZ), 0);
    ASSERT_GE(dup2(file.get(), STDOUT_FILENO), 0);
    ASSERT_GE(dup2(file.get(), STDERR_FILENO), 0);
    EXPECT_EQ(decrypt(path), -1);
  }));

  std::string text = read_file(log);
  // rfind at position 0 tests that the log starts with the line.
  EXPECT_EQ(text.rfind("Unable to decrypt " + path + "\n", 0), 0u) << text;
  EXPECT_NE(text.find("bad decrypt"), std::string::npos) << text;
}

TEST_F(DecryptTest, RefusesWhatIsNotARegularFile) {
  std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string folder = dir_ / "folder";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);

  // A fifo, a folder and a character device each stop at the check for a regular file, before
  // anything is read.
  for (const std::string& path : {fifo, folder, std::string("/dev/null")}) {
    int result = 0;
    auto output = capture_output([&] { result = decrypt(path); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(output.out, "Not a regular file " + path + "\n");
    EXPECT_EQ(output.err, "");
  }
}

TEST_F(DecryptTest, RefusesAFileOf2GiBWithoutMappingIt) {
  std::string path = dir_ / "huge";
  std::string head = seal("head");
  write_file(path, head);
  // Extending by truncate gives a sparse file of 2 GiB whose first bytes are still the sealed
  // head.
  ASSERT_EQ(truncate(path.c_str(), 0x80000000LL), 0) << strerror(errno);

  int result = 0;
  auto output = capture_output([&] { result = decrypt(path); });

  EXPECT_EQ(result, -1);
  EXPECT_EQ(output.out, "File too large " + path + "\n");
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  // Size and head unchanged show that the file was refused without being rewritten.
  EXPECT_EQ(status.st_size, 0x80000000LL);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string start(head.size(), '\0');
  EXPECT_EQ(read(fd, start.data(), start.size()), static_cast<ssize_t>(start.size()));
  close(fd);
  EXPECT_TRUE(start == head);
}

TEST_F(DecryptTest, DecryptsAFileOnceWhateverItsNames) {
  std::string plaintext = "decrypted once, never twice";
  std::string path = dir_ / "file";
  write_file(path, seal(plaintext));
  ASSERT_EQ(link(path.c_str(), (dir_ / "hard").c_str()), 0);
  ASSERT_EQ(symlink("file", (dir_ / "soft").c_str()), 0);

  auto output = capture_output([&] {
    EXPECT_EQ(decrypt(path), 0);
    EXPECT_EQ(decrypt(dir_ / "hard"), 0);
    EXPECT_EQ(decrypt(dir_ / "soft"), 0);
  });

  // The first call decrypts; the hard link and the symbolic link reach the same file and are only
  // reported, so it is not decrypted a second time.
  EXPECT_EQ(output.out, "Already decrypted " + (dir_ / "hard") + "\nAlready decrypted " + (dir_ / "soft") + "\n");
  EXPECT_EQ(read_file(path), plaintext);
}

// A file that failed once must still be decrypted when its content is later replaced by sound
// ciphertext.
TEST_F(DecryptTest, AFileThatFailedIsNotCountedAsDone) {
  std::string path = dir_ / "file";
  write_file(path, "not yet whole blocks");
  capture_output([&] { EXPECT_EQ(decrypt(path), -1); });

  write_file(path, seal("now sound"));
  auto output = capture_output([&] { EXPECT_EQ(decrypt(path), 0); });
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(read_file(path), "now sound");
}

// A close of the descriptor the plaintext was written through that fails (as NFS reports a write that
// never reached the file) is a failure: named, and the file not counted as decrypted, so that the
// hand-over would refuse it.
TEST_F(DecryptTest, AFailedCloseOfTheWrittenFileIsAFailure) {
  std::string path = dir_ / "file";
  write_file(path, seal("written, maybe lost"));
  // Arms the next close of a descriptor written to this path to fail with EIO, errno 5 in the
  // expected line.
  test::fail_next_close_of_written(path, EIO);

  auto output = capture_output([&] { EXPECT_EQ(decrypt(path), -1); });

  ASSERT_TRUE(test::failed_close_happened());
  EXPECT_EQ(output.out, "Close file fail " + path + " (5:Input/output error)\n");
  EXPECT_EQ(output.err, "");
  // The failure is recorded once, as close_failed with its errno, and decrypted_files stays empty.
  ASSERT_EQ(run_.records.size(), 1u);
  EXPECT_EQ(run_.records[0].finding, Finding::close_failed);
  EXPECT_EQ(run_.records[0].error, EIO);
  EXPECT_TRUE(run_.decrypted_files.empty());
}

TEST_F(DecryptTest, TrailerRuleAsked) {
  std::string plaintext = test::pseudo_random_bytes(100, 3);
  std::string path = dir_ / "image";
  // The eight bytes of "TRAILER!" follow the ciphertext; with a trailer size of 8 they are not
  // decrypted, and the file ends as the plaintext alone.
  write_file(path, seal(plaintext) + "TRAILER!");
  auto output = capture_output([&] { EXPECT_EQ(decrypt(path, 8), 0); });
  EXPECT_EQ(output.out, "");
  EXPECT_TRUE(read_file(path) == plaintext);
}

}  // namespace
