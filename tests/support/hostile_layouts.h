#pragma once

#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace test {

// Packages made by someone who controls the package but not the camera, as one list for every test
// that holds the installer's rules against them: the decryption's own (laid out on the camera's RAM
// disk itself), the end-to-end ones (a package folder the simulated camera copies onto its RAM disk,
// with the rest of the camera beside it at /mnt/outside) and camfw's (a package folder on the
// workstation, with a folder "outside" beside it).

// Where a layout can be laid.
enum class Reach {
  everywhere,
  camera_paths,  // names the camera's own paths (/mnt/outside): on the RAM disk or in the camera
  not_copied,    // cannot pass through a copy onto the RAM disk: where it is laid, not in the camera
  in_place,      // only on the camera's RAM disk itself
};

struct HostileLayout {
  const char* name;
  Reach reach;
  // Lays the layout out in the package folder `package` (the camera's /mnt/ramdisk or a folder that
  // becomes it), with `sealed` as ciphertext that would decrypt. Victims beside it lie in
  // `package`/../outside: setup/file, setup/check and flash.bin.
  void (*lay_out)(const std::string& package, const std::string& sealed);
  // Each entry refused: the start of the installer's line, and the entry's path in the package.
  std::vector<std::pair<std::string, std::string>> refused;
  bool leaves_no_flash_image;          // and so the line about the missing flash image too
  std::vector<std::string> decrypted;  // package paths that hold the plaintext of `sealed` afterwards
  bool setup_walked = true;            // the package's own setup tree is still there to walk
};

inline void PrintTo(const HostileLayout& c, std::ostream* os) { *os << c.name; }

const std::vector<HostileLayout>& hostile_layouts();

// The layouts that can be laid at `reaches`.
std::vector<HostileLayout> hostile_layouts_for(std::initializer_list<Reach> reaches);

// The installer's line for one refusal, with the package at `top` ("/mnt/ramdisk" on the camera).
std::string refusal_line(const std::pair<std::string, std::string>& refused, const std::string& top);

}  // namespace test
