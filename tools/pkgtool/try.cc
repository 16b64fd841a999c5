// pkgtool try: runs the built installer on a copy of a package in the simulated camera.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "decrypt/key_material.h"
#include "tools/pkgtool/arguments.h"
#include "tools/pkgtool/package.h"
#include "tools/pkgtool/pkgtool.h"

namespace {

constexpr const char* USAGE = R"(usage: pkgtool try [--key-file K] [--device] [--sealcheck] [--onvif] [-d] DIR

Runs the installer of this build (with --device: the camera build, under qemu-arm-static) on a copy
of the encrypted package DIR in the simulated camera, and prints the camera's report. DIR is not
changed. Needs root.

  --key-file K  first verify DIR under K, and make sure the installer carries the same key
  --sealcheck   the camera has the verification tool (no trailer after the flash image)
  --onvif       run as through ONVIF (IS_ONVIF=1): the web front-end and standard input are spared
  -d            the installer's -d: decrypt, but do not hand over to check and patch

Exit status: the installer's; 1 when DIR does not verify or was sealed with another key;
2 bad arguments, or the simulated camera could not be made.
)";

// The key file the camera build's installer was made from, as that build noted it; empty when it
// cannot be told.
std::string device_key_file() {
  // The camera build leaves the key file's path as the first line of installer-key-file; when that
  // file is missing or empty, getline leaves path empty.
  std::ifstream stamp(std::string(DEVICE_BUILD_DIR) + "/installer-key-file");
  std::string path;
  std::getline(stamp, path);
  return path;
}

// Whether the installer that is to run carries the key of `key`: 1 yes, 0 no, -1 cannot tell.
int installer_carries(const PackageKey& key, bool device) {
  if (device) {
    std::string file = device_key_file();
    PackageKey carried;
    std::string error;
    // No stamp, or a key file that cannot be read, gives -1 rather than 0, so try_main only warns
    // and goes on.
    if (file.empty() || !read_key_file(file, carried, error)) return -1;
    // Both key and IV must match; the bool converts to 1 or 0.
    return carried.key == key.key && carried.iv == key.iv;
  }
  // This build's installer is made from the same key tables as this tool.
  unsigned char* built_key = nullptr;
  unsigned char* built_iv = nullptr;
  // A failure here counts as cannot tell, like an unreadable stamp.
  if (build_key_material(&built_key, &built_iv) != 0) return -1;
  // Both buffers are released with free on every return from here, including after the comparison.
  std::unique_ptr<unsigned char, decltype(&free)> key_owner(built_key, free), iv_owner(built_iv, free);
  return memcmp(built_key, key.key.data(), KEY_SIZE) == 0 && memcmp(built_iv, key.iv.data(), IV_SIZE) == 0;
}

}  // namespace

int try_main(const std::vector<std::string>& args) {
  Arguments arguments;
  PackageKey key;
  // A non-negative result means the command has already ended with that exit status; a negative
  // one means go on with arguments and key filled in.
  int ended = begin_command({"try", USAGE, {"--key-file"}, {"--device", "--sealcheck", "--onvif", "-d"}, 1, false},
                            args, arguments, key);
  if (ended >= 0) return ended;
  const std::string& dir = arguments.positional[0];
  bool device = arguments.has("--device");

  // The checks before running happen only with --key-file; without it the package is tried as it
  // is.
  if (!arguments.value("--key-file").empty()) {
    std::vector<std::string> verify = {"verify", "--key-file", arguments.value("--key-file"), dir};
    // Placed right after the command name, giving verify --sealcheck --key-file K DIR, so verify
    // reads the flash trailer the way this camera will.
    if (arguments.has("--sealcheck")) verify.insert(verify.begin() + 1, "--sealcheck");
    int verified = verify_main(verify);
    if (verified != EXIT_CLEAN) {
      complain("try", dir + " does not verify under " + arguments.value("--key-file") + "; not tried");
      // verify's own status goes back: 1 for problems, 2 for a bad key file.
      return verified;
    }
    // The key is read again here, as verify_main kept its own copy.
    if (!load_package_key(arguments.value("--key-file"), key)) return EXIT_USAGE;
    int carries = installer_carries(key, device);
    // Only a known mismatch stops the run; -1 only warns below.
    if (carries == 0) {
      complain("try", std::string("the ") + (device ? "camera build's" : "built") +
                          " installer carries another key than " + arguments.value("--key-file") +
                          "; build it with -DINSTALLER_KEY_FILE=" + arguments.value("--key-file"));
      return EXIT_PROBLEMS;
    }
    if (carries < 0) complain("try", "cannot tell which key the camera build carries; trying all the same");
  }

  std::string installer = device ? std::string(DEVICE_BUILD_DIR) + "/installer" : INSTALLER_PATH;
  if (access(installer.c_str(), X_OK) != 0) {
    // The comma operator drops complain's result and returns EXIT_USAGE.
    return complain("try", "no installer at " + installer + (device ? " (build it: cmake --preset device ...)" : "")),
           EXIT_USAGE;
  }
  // simcam's own options come before the installer and DIR; anything after -- goes to the
  // installer.
  std::vector<std::string> command = {SIMCAM_PATH};
  if (device) command.insert(command.end(), {"--emulator", "qemu-arm-static"});
  if (arguments.has("--sealcheck")) command.push_back("--sealcheck");
  if (arguments.has("--onvif")) command.insert(command.end(), {"--onvif", "1"});
  command.insert(command.end(), {installer, dir});
  if (arguments.has("-d")) command.insert(command.end(), {"--", "-d"});

  // execv replaces this process, so output still in stdio's buffer would be lost without the
  // flush.
  fflush(stdout);
  std::vector<char*> argv;
  // The pointers stay valid because command lives until exec; argv ends with the null pointer
  // execv needs.
  for (std::string& arg : command) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // execv returns only on failure, with errno set for the message below.
  execv(argv[0], argv.data());
  return complain("try", std::string("cannot run the simulated camera ") + SIMCAM_PATH + ": " + strerror(errno)),
         EXIT_USAGE;
}
