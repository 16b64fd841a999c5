// The rules that hang on the camera's own paths (/mnt/ramdisk, /usr/bin/sealcheck), tried in a
// private mount namespace with a tmpfs on /mnt and an overlay on /usr/bin, never on this machine's.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "tests/decrypt/decrypt_fixture.h"
#include "tests/support/hostile_layouts.h"

using test::capture_output;
using test::read_file;
using test::write_file;

namespace {

// Makes the camera's paths in this (child) process: false, and nothing mounted, if any step fails.
bool make_camera_mounts(bool sealcheck) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (mount("camera-mnt", "/mnt", "tmpfs", 0, "size=64m,mode=755") != 0) return false;
  for (const char* folder : {"/mnt/ramdisk", "/mnt/.usrbin", "/mnt/.usrbin/upper", "/mnt/.usrbin/work"}) {
    if (mkdir(folder, 0755) != 0) return false;
  }
  if (mount("camera-usrbin", "/usr/bin", "overlay", 0,
            "lowerdir=/usr/bin,upperdir=/mnt/.usrbin/upper,workdir=/mnt/.usrbin/work") != 0) {
    return false;
  }
  if (sealcheck) {
    write_file(SEALCHECK, "#!/bin/sh\nexit 0\n", 0755);
  } else if (unlink(SEALCHECK) != 0 && errno != ENOENT) {
    return false;
  }
  return access(SEALCHECK, F_OK) == (sealcheck ? 0 : -1);
}

class CameraPathsTest : public DecryptTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    DecryptTest::SetUp();
  }

  // Runs `body` in a child process that sees the camera's paths.
  void in_camera(bool sealcheck, const std::function<void()>& body) {
    EXPECT_TRUE(test::passes_in_child([&] {
      if (!make_camera_mounts(sealcheck)) {
        ADD_FAILURE() << "cannot make the camera's mounts: " << strerror(errno);
        return;
      }
      body();
    }));
  }

  // The installer's decryption of the package on the RAM disk: the setup tree, then the flash image.
  static test::Output decrypt_package() {
    return capture_output([] {
      DecryptRun run = printing_run();
      (void)decrypt_dir(run, SETUP_TREE);
      (void)decrypt_file(run, FLASH_IMAGE);
    });
  }
};

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.insert(line);
  return lines;
}

struct TrailerCase {
  const char* name;
  bool sealcheck;
  const char* path;
  const char* content;  // the file's exact bytes; null: a sealed plaintext, and a trailer if asked
  bool trailer_written;
  int result;
  const char* out;        // the exact standard output
  const char* err_piece;  // "" for no standard error
};
void PrintTo(const TrailerCase& c, std::ostream* os) { *os << c.name; }

const TrailerCase TRAILER_CASES[] = {
    {"tool_absent_trailer_ignored", false, "/mnt/ramdisk/flash.bin", nullptr, true, 0, "", ""},
    {"tool_present_all_ciphertext", true, "/mnt/ramdisk/flash.bin", nullptr, false, 0, "", ""},
    {"tool_present_trailer_refused", true, "/mnt/ramdisk/flash.bin", nullptr, true, -1,
     "Unable to decrypt /mnt/ramdisk/flash.bin\n", "wrong final block length"},
    {"tool_absent_trailer_missing", false, "/mnt/ramdisk/flash.bin", nullptr, false, -1,
     "Unable to decrypt /mnt/ramdisk/flash.bin\n", "wrong final block length"},
    {"other_flash_bin_has_no_trailer", false, "/mnt/ramdisk/setup/flash.bin", nullptr, true, -1,
     "Unable to decrypt /mnt/ramdisk/setup/flash.bin\n", "wrong final block length"},
    {"other_spelling_has_no_trailer", false, "/mnt/ramdisk//flash.bin", nullptr, true, -1,
     "Unable to decrypt /mnt/ramdisk//flash.bin\n", "wrong final block length"},
    // Nothing is left to decrypt once the trailer is off: nothing is written.
    {"eight_bytes", false, "/mnt/ramdisk/flash.bin", "12345678", false, -1, "Bad length /mnt/ramdisk/flash.bin (0)\n",
     ""},
    {"five_bytes", false, "/mnt/ramdisk/flash.bin", "12345", false, -1, "Bad length /mnt/ramdisk/flash.bin (-3)\n", ""},
    {"empty", false, "/mnt/ramdisk/flash.bin", "", false, -1,
     "Mmap file fail /mnt/ramdisk/flash.bin (22:Invalid argument)\n", ""},
};

class FlashTrailer : public CameraPathsTest, public testing::WithParamInterface<TrailerCase> {};

TEST_P(FlashTrailer, AppliesOnlyToTheFlashImageWithoutTheTool) {
  const TrailerCase& c = GetParam();
  std::string plaintext = test::pseudo_random_bytes(DECRYPT_CHUNK_SIZE + 5, 11);
  std::string content = c.content != nullptr ? std::string(c.content)
                                             : seal(plaintext, test::Encryptor::openssl_command) +
                                                   (c.trailer_written ? "TRAILER!" : "");
  in_camera(c.sealcheck, [&] {
    std::filesystem::create_directories("/mnt/ramdisk/setup");
    write_file(c.path, content);
    int result = 0;
    DecryptRun run = printing_run();
    auto output = capture_output([&] { result = decrypt_file(run, c.path); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(output.out, c.out);
    if (*c.err_piece == '\0') {
      EXPECT_EQ(output.err, "");
    } else {
      EXPECT_NE(output.err.find(c.err_piece), std::string::npos) << output.err;
    }
    EXPECT_TRUE(read_file(c.path) == (c.result == 0 ? plaintext : content)) << "wrong content afterwards";
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashTrailer, testing::ValuesIn(TRAILER_CASES), test::CaseName());

// On a full RAM disk (tmpfs), reading a hole through a mapping takes a page, which the kernel answers
// with SIGBUS: a file that is all hole is checked and decrypted without touching its pages before
// they are reserved, whether the run decrypts or only checks. The file is named and left; whether its
// last block of zeros is valid padding depends on the key, so either line may name it.
struct FullDisk {
  const char* name;
  Action action;
  std::set<std::string> outs;  // any one of these
};
void PrintTo(const FullDisk& c, std::ostream* os) { *os << c.name; }

class OnAFullRamDisk : public CameraPathsTest, public testing::WithParamInterface<FullDisk> {};

const FullDisk FULL_DISK[] = {
    {"decrypt",
     Action::decrypt,
     {"No space for /mnt/ramdisk/setup/hole (28:No space left on device)\n",
      "Unable to decrypt /mnt/ramdisk/setup/hole\n"}},
    {"check", Action::check, {"", "Unable to decrypt /mnt/ramdisk/setup/hole\n"}},
};

TEST_P(OnAFullRamDisk, AFileThatIsAllHoleEndsNoRun) {
  const FullDisk& c = GetParam();
  in_camera(false, [&] {
    ASSERT_EQ(mount("camera-ramdisk", RAMDISK, "tmpfs", 0, "size=64k,mode=755"), 0) << strerror(errno);
    ASSERT_EQ(mkdir(SETUP_TREE, 0755), 0);
    // Fill the RAM disk to its last page.
    {
      Fd filler(open("/mnt/ramdisk/filler", O_WRONLY | O_CREAT, 0644));
      ASSERT_TRUE(filler);
      std::string page(4096, 'f');
      while (write(filler.get(), page.data(), page.size()) > 0) {
      }
    }
    std::string hole = "/mnt/ramdisk/setup/hole";
    write_file(hole, "");
    ASSERT_EQ(truncate(hole.c_str(), 1024 * 1024), 0);

    DecryptRun run = printing_run(SETUP_TREE, c.action);
    int result = 0;
    auto output = capture_output([&] { result = decrypt_file(run, hole.c_str()); });

    EXPECT_EQ(c.outs.count(output.out), 1u) << output.out;
    EXPECT_EQ(result, output.out.empty() ? 0 : -1);
    struct stat status;
    ASSERT_EQ(stat(hole.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 1024 * 1024);
    EXPECT_EQ(status.st_blocks, 0) << "the file took pages";
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, OnAFullRamDisk, testing::ValuesIn(FULL_DISK), test::CaseName());

TEST_F(CameraPathsTest, TheSetupTreeKeepsItsFourPlainFiles) {
  const std::vector<std::string> plain = {
      "/mnt/ramdisk/setup/install",
      "/mnt/ramdisk/setup/release-list",
      "/mnt/ramdisk/setup/sign.sf",
      "/mnt/ramdisk/setup/manifest.mf",
  };
  const std::vector<std::string> sealed_below = {
      "/mnt/ramdisk/setup/sub/install",
      "/mnt/ramdisk/setup/sub/release-list",
      "/mnt/ramdisk/setup/sub/sign.sf",
      "/mnt/ramdisk/setup/sub/manifest.mf",
      "/mnt/ramdisk/setup/release_list",
  };
  // The plain files hold bytes that would decrypt: decrypting them would change them.
  std::string sealed = seal("encrypted");
  in_camera(false, [&] {
    std::filesystem::create_directories("/mnt/ramdisk/setup/sub");
    for (const std::string& path : plain) write_file(path, sealed);
    for (const std::string& path : sealed_below) write_file(path, sealed);
    auto output = decrypt_package();
    EXPECT_EQ(output.out, "Open file fail /mnt/ramdisk/flash.bin (2:No such file or directory)\n");
    EXPECT_EQ(output.err, "");
    for (const std::string& path : plain) EXPECT_EQ(read_file(path), sealed) << path;
    for (const std::string& path : sealed_below) EXPECT_EQ(read_file(path), "encrypted") << path;
  });
}

// A package that tries to make the installer write where it must not (the list every test of the
// rules shares), laid out on the RAM disk itself. Whatever the package holds, nothing outside the RAM
// disk changes, no plain file changes, and each refusal is one line.
void put(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  write_file(path, content);
}

void link_at(const std::string& target, const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  if (symlink(target.c_str(), path.c_str()) != 0) ADD_FAILURE() << "symlink " << path << ": " << strerror(errno);
}

class HostilePackage : public CameraPathsTest, public testing::WithParamInterface<test::HostileLayout> {};

// Every regular file on the camera's /mnt but on the RAM disk (and the overlay's own folders), with
// its bytes.
std::map<std::string, std::string> beside_the_ramdisk() {
  std::map<std::string, std::string> files;
  for (auto entry = std::filesystem::recursive_directory_iterator("/mnt");
       entry != std::filesystem::recursive_directory_iterator(); ++entry) {
    if (entry->path() == "/mnt/ramdisk" || entry->path() == "/mnt/.usrbin") {
      entry.disable_recursion_pending();
    } else if (entry->is_regular_file() && !entry->is_symlink()) {
      files[entry->path()] = read_file(entry->path());
    }
  }
  return files;
}

TEST_P(HostilePackage, WritesNothingOutsideThePackageNorAnyPlainFile) {
  const test::HostileLayout& c = GetParam();
  // Victims and plain files hold ciphertext under the package key (the flash image's with a trailer),
  // so that decrypting any of them would change it.
  std::string sealed = seal("would decrypt");
  std::string sealed_image = seal("would decrypt as an image") + "TRAILER!";
  in_camera(false, [&] {
    put("/mnt/outside/setup/file", sealed);
    put("/mnt/outside/setup/check", sealed);
    put("/mnt/outside/flash.bin", sealed_image);
    std::filesystem::create_directories("/mnt/ramdisk/setup");
    for (const char* name : {"install", "release-list", "sign.sf"}) {
      put(std::string("/mnt/ramdisk/setup/") + name, sealed);
    }
    put("/mnt/ramdisk/setup/manifest.mf", sealed_image);
    c.lay_out("/mnt/ramdisk", sealed);
    auto outside = beside_the_ramdisk();
    std::map<std::string, std::string> plain;
    for (const char* path : {"/mnt/ramdisk/setup/install", "/mnt/ramdisk/setup/release-list",
                             "/mnt/ramdisk/setup/sign.sf", "/mnt/ramdisk/setup/manifest.mf"}) {
      struct stat status;
      if (lstat(path, &status) == 0 && S_ISREG(status.st_mode)) plain[path] = read_file(path);
    }

    auto output = decrypt_package();

    std::set<std::string> expected;
    for (const auto& refused : c.refused) expected.insert(test::refusal_line(refused, "/mnt/ramdisk"));
    if (c.leaves_no_flash_image) expected.insert("Open file fail /mnt/ramdisk/flash.bin (2:No such file or directory)");
    EXPECT_EQ(lines_of(output.out), expected) << output.out;
    EXPECT_EQ(output.err, "");
    EXPECT_TRUE(beside_the_ramdisk() == outside) << "a file outside the RAM disk changed";
    for (const auto& [path, content] : plain) EXPECT_TRUE(read_file(path) == content) << path << " changed";
    for (const std::string& path : c.decrypted) EXPECT_EQ(read_file("/mnt/ramdisk/" + path), "would decrypt") << path;
  });
}

INSTANTIATE_TEST_SUITE_P(Cases, HostilePackage, testing::ValuesIn(test::hostile_layouts()), test::CaseName());

// A file whose pages do not exist yet (sparse) and cannot get them on a full RAM disk is left as it
// was, with a line that says so, and the run goes on; it never ends in a fault half-way through.
TEST_F(CameraPathsTest, ASparseFileWithoutSpaceIsLeftAlone) {
  std::string tail = seal(std::string(100, 't'));  // its last two blocks carry valid padding
  std::string after = seal("decrypted after it");
  in_camera(false, [&] {
    std::filesystem::create_directories("/mnt/ramdisk/setup");
    // The camera mounts leave /mnt 64 MiB: the file wants 96.
    const long long length = 96LL * 1024 * 1024;
    std::string path = "/mnt/ramdisk/setup/sparse";
    write_file(path, "");
    ASSERT_EQ(truncate(path.c_str(), length), 0);
    {
      int fd = open(path.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(pwrite(fd, tail.data() + tail.size() - 32, 32, length - 32), 32);
      close(fd);
    }
    write_file(FLASH_IMAGE, after + "TRAILER!");

    auto output = decrypt_package();

    EXPECT_EQ(output.out, "No space for /mnt/ramdisk/setup/sparse (28:No space left on device)\n");
    EXPECT_EQ(output.err, "");
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, length);
    EXPECT_LT(status.st_blocks * 512, 1024 * 1024) << "the file's holes were filled";
    EXPECT_EQ(read_file(FLASH_IMAGE), "decrypted after it");
  });
}

// Whichever name of a folder the walk meets first, the files in it are judged by where they really
// lie: a long link met before the folder's own name hides nothing that fits. The RAM disk gives
// names back in the order they were made (or its reverse, on older kernels), so the two cases between
// them meet the link first.
class FolderReachedByALongLink : public CameraPathsTest, public testing::WithParamInterface<bool> {};

TEST_P(FolderReachedByALongLink, HasItsFilesDecryptedWhateverTheOrder) {
  bool link_made_first = GetParam();
  std::string sealed = seal("fits by its own path");
  in_camera(false, [&] {
    std::string deep = "/mnt/ramdisk/setup";
    // A file path that fits by a few characters; through the link, 155 characters longer.
    while (deep.size() + 101 + 5 <= 1023) deep += "/" + std::string(100, 'd');
    std::filesystem::create_directories("/mnt/ramdisk/setup");
    std::string link = "/mnt/ramdisk/setup/" + std::string(255, 'l');
    std::string target = std::string(100, 'd');
    if (link_made_first) link_at(target, link);
    std::filesystem::create_directories(deep);
    put(deep + "/file", sealed);
    if (!link_made_first) link_at(target, link);

    auto output = decrypt_package();

    EXPECT_EQ(read_file(deep + "/file"), "fits by its own path");
    EXPECT_EQ(output.out, "Open file fail /mnt/ramdisk/flash.bin (2:No such file or directory)\n");
  });
}

INSTANTIATE_TEST_SUITE_P(Orders, FolderReachedByALongLink, testing::Bool(),
                         [](const auto& info) { return info.param ? "link_made_first" : "folder_made_first"; });

}  // namespace
