/*
 * Answers, from fixed names and the camera's kind, what the camera does with each package file and
 * which sizes such a file may have. role_of drives the size rules, and is_plain compares a path
 * with the plain files joined under the setup name.
 */
#include "camera/camera_model.h"

#include <unistd.h>

#include <algorithm>

#include "decrypt/format.h"

Camera this_camera() { return access(SEALCHECK, F_OK) == 0 ? Camera::with_sealcheck : Camera::without_sealcheck; }

Camera other_camera(Camera camera) {
  return camera == Camera::with_sealcheck ? Camera::without_sealcheck : Camera::with_sealcheck;
}

std::vector<std::string> plain_files_in(const std::string& setup_tree) {
  std::vector<std::string> paths;
  for (const char* name : PLAIN_FILE_NAMES) paths.push_back(setup_tree + "/" + name);
  return paths;
}

bool is_plain(const std::string& package_path) {
  // Built under "setup" on each call, so only package paths match, never a copy's setup tree
  // elsewhere.
  std::vector<std::string> plain = plain_files_in(SETUP_NAME);
  return std::find(plain.begin(), plain.end(), package_path) != plain.end();
}

FileRole role_of(const std::string& package_path) {
  if (package_path == FLASH_NAME) return FileRole::flash_image;
  return is_plain(package_path) ? FileRole::plain : FileRole::encrypted;
}

std::size_t trailer_size(Camera camera, const std::string& package_path) {
  bool trailer = camera == Camera::without_sealcheck && role_of(package_path) == FileRole::flash_image;
  return trailer ? FLASH_TRAILER_SIZE : 0;
}

bool decryptable_size(Camera camera, const std::string& package_path, std::uint64_t size) {
  if (role_of(package_path) == FileRole::plain) return true;
  std::uint64_t trailer = trailer_size(camera, package_path);
  // Checking size >= trailer + one block first keeps the subtraction from wrapping below zero.
  return size >= trailer + CIPHER_BLOCK_SIZE && (size - trailer) % CIPHER_BLOCK_SIZE == 0;
}

std::uint64_t sealed_size(Camera camera, const std::string& package_path, std::uint64_t plain_size) {
  if (role_of(package_path) == FileRole::plain) return plain_size;
  // A plain size already in whole blocks still gains one full block of padding: with blocks of B
  // bytes, 2B plain bytes seal to 3B, and 2B - 1 seal to 2B.
  return CIPHER_BLOCK_SIZE * (plain_size / CIPHER_BLOCK_SIZE + 1) + trailer_size(camera, package_path);
}
