// The camera's model: which files of a package it leaves plain, which has a trailer, and what a file
// of the plain package becomes once sealed for it. Paths are the package's ("setup/install").
#include "camera/camera_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct FileCase {
  std::string path;
  FileRole role;
  std::size_t trailer_without_tool;  // on a camera without /usr/bin/sealcheck (with it: never one)
};

TEST(CameraModel, EachFileAsTheCameraTreatsIt) {
  const std::vector<FileCase> cases = {
      {"setup/install", FileRole::plain, 0},
      {"setup/release-list", FileRole::plain, 0},
      {"setup/sign.sf", FileRole::plain, 0},
      {"setup/manifest.mf", FileRole::plain, 0},
      {"setup/check", FileRole::encrypted, 0},
      {"setup/lib/install", FileRole::encrypted, 0},  // plain only at the top of the setup tree
      {"setup/installer", FileRole::encrypted, 0},
      {"install", FileRole::encrypted, 0},
      {"flash.bin", FileRole::flash_image, 8},
      {"setup/flash.bin", FileRole::encrypted, 0},  // the flash image only at the top of the package
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(role_of(c.path), c.role);
    EXPECT_EQ(is_plain(c.path), c.role == FileRole::plain);
    EXPECT_EQ(trailer_size(Camera::without_sealcheck, c.path), c.trailer_without_tool);
    EXPECT_EQ(trailer_size(Camera::with_sealcheck, c.path), 0u);
  }
}

TEST(CameraModel, SealedSizes) {
  // Padding makes whole blocks of 16 with at least one byte of it; plain files stay as they are.
  EXPECT_EQ(sealed_size(Camera::without_sealcheck, "setup/check", 0), 16u);
  EXPECT_EQ(sealed_size(Camera::without_sealcheck, "setup/check", 15), 16u);
  EXPECT_EQ(sealed_size(Camera::without_sealcheck, "setup/check", 16), 32u);
  EXPECT_EQ(sealed_size(Camera::without_sealcheck, "setup/install", 15), 15u);
  EXPECT_EQ(sealed_size(Camera::without_sealcheck, "flash.bin", 16), 40u);
  EXPECT_EQ(sealed_size(Camera::with_sealcheck, "flash.bin", 16), 32u);
}

TEST(CameraModel, PlainFilesOfATreeWhereverItLies) {
  EXPECT_EQ(plain_files_in("/tmp/p/setup"),
            (std::vector<std::string>{"/tmp/p/setup/install", "/tmp/p/setup/release-list", "/tmp/p/setup/sign.sf",
                                      "/tmp/p/setup/manifest.mf"}));
}

}  // namespace
