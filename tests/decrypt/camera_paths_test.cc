// The rules that hang on the camera's own paths (/mnt/ramdisk, /usr/bin/sealcheck), tried in a
// private mount namespace with a tmpfs on /mnt and an overlay on /usr/bin, never on this machine's.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>

#include "decrypt/decrypt_dir.h"
#include "decrypt/decrypt_file.h"
#include "tests/decrypt/decrypt_fixture.h"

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
};

struct TrailerCase {
  const char* name;
  bool sealcheck;
  const char* path;
  bool trailer_written;
  int result;
  const char* out;        // "" or the exact standard output
  const char* err_piece;  // "" for no standard error
};
void PrintTo(const TrailerCase& c, std::ostream* os) { *os << c.name; }

const TrailerCase TRAILER_CASES[] = {
    {"tool_absent_trailer_ignored", false, "/mnt/ramdisk/flash.bin", true, 0, "", ""},
    {"tool_present_all_ciphertext", true, "/mnt/ramdisk/flash.bin", false, 0, "", ""},
    {"tool_present_trailer_refused", true, "/mnt/ramdisk/flash.bin", true, -1, "", "wrong final block length"},
    {"tool_absent_trailer_missing", false, "/mnt/ramdisk/flash.bin", false, -1, "", "wrong final block length"},
    {"other_flash_bin_has_no_trailer", false, "/mnt/ramdisk/setup/flash.bin", true, -1, "",
     "wrong final block length"},
    {"other_spelling_has_no_trailer", false, "/mnt/ramdisk//flash.bin", true, -1, "", "wrong final block length"},
};

class FlashTrailer : public CameraPathsTest, public testing::WithParamInterface<TrailerCase> {};

TEST_P(FlashTrailer, AppliesOnlyToTheFlashImageWithoutTheTool) {
  const TrailerCase& c = GetParam();
  std::string plaintext = test::pseudo_random_bytes(DECRYPT_CHUNK_SIZE + 5, 11);
  std::string content = seal(plaintext, test::Encryptor::openssl_command) + (c.trailer_written ? "TRAILER!" : "");
  in_camera(c.sealcheck, [&] {
    std::filesystem::create_directories("/mnt/ramdisk/setup");
    write_file(c.path, content);
    int result = 0;
    auto output = capture_output([&] { result = decrypt_file(c.path); });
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

INSTANTIATE_TEST_SUITE_P(Cases, FlashTrailer, testing::ValuesIn(TRAILER_CASES),
                         test::CaseName());

TEST_F(CameraPathsTest, AFlashImageOfEightBytesOrFewerIsLeftAlone) {
  in_camera(false, [&] {
    for (const std::string content : {"12345678", "12345", ""}) {
      write_file(FLASH_IMAGE, content);
      int result = 0;
      auto output = capture_output([&] { result = decrypt_file(FLASH_IMAGE); });
      EXPECT_EQ(result, -1);
      if (content.empty()) {
        EXPECT_EQ(output.out, "Mmap file fail /mnt/ramdisk/flash.bin (22:Invalid argument)\n");
      } else {
        EXPECT_EQ(output.out, "Bad length /mnt/ramdisk/flash.bin (" + std::to_string(int(content.size()) - 8) + ")\n");
      }
      EXPECT_EQ(output.err, "");
      EXPECT_EQ(read_file(FLASH_IMAGE), content);
    }
  });
}

TEST_F(CameraPathsTest, AFlashImageOutsideTheRamDiskIsNotTouched) {
  std::string content = seal("elsewhere") + "TRAILER!";
  in_camera(false, [&] {
    write_file("/mnt/elsewhere.bin", content);
    ASSERT_EQ(symlink("/mnt/elsewhere.bin", FLASH_IMAGE), 0);
    int result = 0;
    auto output = capture_output([&] { result = decrypt_file_inside(FLASH_IMAGE, RAMDISK); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(output.out, "Outside the package /mnt/ramdisk/flash.bin\n");
    EXPECT_EQ(read_file("/mnt/elsewhere.bin"), content);

    // Inside the RAM disk, a link is followed.
    write_file("/mnt/ramdisk/image", content);
    ASSERT_EQ(unlink(FLASH_IMAGE), 0);
    ASSERT_EQ(symlink("image", FLASH_IMAGE), 0);
    output = capture_output([&] { result = decrypt_file_inside(FLASH_IMAGE, RAMDISK); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(read_file("/mnt/ramdisk/image"), "elsewhere");
  });
}

TEST_F(CameraPathsTest, TheSetupTreeKeepsItsFourPlainFiles) {
  std::string sealed = seal("encrypted");
  in_camera(false, [&] {
    std::filesystem::create_directories("/mnt/ramdisk/setup/sub");
    for (const char* path : EXCLUDED_PATHS) write_file(path, "plain");
    for (const char* name : EXCLUDED_NAMES) write_file(std::string("/mnt/ramdisk/setup/sub/") + name, sealed);
    auto output = capture_output([&] { EXPECT_EQ(decrypt_dir(SETUP_TREE), 0); });
    EXPECT_EQ(output.out, "");
    EXPECT_EQ(output.err, "");
    for (const char* path : EXCLUDED_PATHS) EXPECT_EQ(read_file(path), "plain") << path;
    for (const char* name : EXCLUDED_NAMES) {
      EXPECT_EQ(read_file(std::string("/mnt/ramdisk/setup/sub/") + name), "encrypted") << name;
    }
  });
}

}  // namespace
