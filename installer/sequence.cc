#include "installer/sequence.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "camera/lines.h"
#include "camera/package.h"
#include "decrypt/key_material.h"
#include "guard/guard.h"
#include "installer/camera_commands.h"
#include "installer/crypto_library.h"
#include "installer/services.h"
#include "installer/shell.h"

unsigned char* aes_key = nullptr;
unsigned char* aes_iv = nullptr;

namespace {

// Whether the programs the hand-over runs are files that the walk of the setup tree decrypted (the
// run's records of the files it decrypted, up to `walked`). Anything else (a file left encrypted, bytes that were never
// encrypted at all, or a file decrypted as something else, such as the flash image by a link that the walk refused)
// would be run as root as a program no one sealed as one; each such program is named.
bool handover_programs_decrypted(const DecryptRun& run, std::size_t walked) {
  bool decrypted = true;
  for (const char* program : HANDOVER_PROGRAMS) {
    struct stat status;
    auto by_the_walk = run.decrypted_files.begin() + static_cast<std::ptrdiff_t>(walked);
    if (stat(program, &status) != 0 ||
        std::none_of(run.decrypted_files.begin(), by_the_walk, [&](const Decrypted& file) {
          return file.device == status.st_dev && file.inode == status.st_ino;
        })) {
      printf(MSG_NOT_DECRYPTED, program);
      decrypted = false;
    }
  }
  return decrypted;
}

// The package decrypted, then handed over to check and patch (only when both of the hand-over's
// programs were decrypted by this run); with `no_exec`, no hand-over. Returns only when there is none.
int decrypt_and_hand_over(bool no_exec) {
  DecryptRun run = start_run({aes_key, aes_iv});
  run.report = print_camera_line;
  // Each goes on past what fails, as the camera's does: the run's records say what was decrypted, and
  // the hand-over is decided on them, not on these results.
  (void)decrypt_dir(run, SETUP_TREE);
  std::size_t walked = run.decrypted_files.size();
  (void)decrypt_file(run, FLASH_IMAGE);
  crypto_library_cleanup();

  bool handover_sound = no_exec || handover_programs_decrypted(run, walked);
  fflush(stdout);
  if (no_exec) return 0;
  if (!handover_sound) return -1;
  execl(SHELL_PATH, SHELL_NAME, SHELL_OPTION, HANDOVER_COMMAND, static_cast<char*>(nullptr));
  int error = errno;
  fprintf(stderr, MSG_EXEC_FAIL, SHELL_PATH, error, strerror(error));
  return -1;
}

void remount_ramdisk() { run_shell(REMOUNT_COMMAND); }

}  // namespace

CameraSteps camera_steps() {
  return {stop_services, remount_ramdisk, guard_gate, guard_start_background, decrypt_and_hand_over};
}

int run_installation(int argc, char** argv, SignatureCheck signature_check, KeySource key_source,
                     const CameraSteps& steps) {
  // A package this camera does not take is refused before anything happens: the services run on,
  // the programs live, the package file and the RAM disk stay as they are. The check reads the
  // package and the public keys, nothing secret, so it needs neither the guard nor the key.
  if (signature_check != nullptr && !signature_check()) {
    fflush(stdout);
    return -1;
  }
  steps.quiet();
  steps.remount();
  if (steps.gate() != 0) return -1;
  bool no_exec = argc > 1 && strcmp(argv[1], NO_EXEC_ARGUMENT) == 0;
  steps.watch();
  if (key_source(&aes_key, &aes_iv) != 0) return -1;

  crypto_library_init();
  // Again, now that the camera is quiet: whatever could still write the RAM disk while the package
  // was checked (the upgrade front-end) has been killed since, and what is decrypted is what was
  // checked. The hashes are taken again: a file's identity and times do not show a write in place.
  if (signature_check != nullptr && !signature_check()) {
    fflush(stdout);
    return -1;
  }
  return steps.decrypt_and_hand_over(no_exec);
}
