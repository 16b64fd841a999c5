/*
 * Shared steps of the subcommands: loading a key file into the decryption's key material,
 * recognising the setup tree's plain files, the opening every command runs, and a pass of the
 * installer's logic over a package folder. begin_command comes first in a command, since it loads
 * the key that install_like_the_camera later decrypts with.
 */
#include "tools/pkgtool/package.h"

#include <cstdio>
#include <cstring>

#include "decrypt/camera.h"
#include "decrypt/decrypt_dir.h"
#include "decrypt/key_material.h"
#include "tools/pkgtool/pkgtool.h"

bool load_package_key(const std::string& key_file, PackageKey& key) {
  std::string error;
  if (!read_key_file(key_file, key, error)) {
    fprintf(stderr, "pkgtool: %s\n", error.c_str());
    return false;
  }
  // aes_key and aes_iv keep pointers into `key`, so `key` must outlive every decryption that
  // follows.
  aes_key = key.key.data();
  aes_iv = key.iv.data();
  return true;
}

bool is_plain_file_name(const std::string& name) {
  for (const char* plain : PLAIN_FILE_NAMES) {
    if (name == plain) return true;
  }
  return false;
}

int begin_command(const CommandLine& line, const std::vector<std::string>& args, Arguments& arguments,
                  PackageKey& key) {
  arguments = parse_arguments(args, line.with_value, line.flags, line.positional);
  // Help is answered before any parse error is reported, so --help works even on an otherwise bad
  // line.
  if (arguments.help) return fputs(line.usage, stdout), EXIT_CLEAN;
  if (!arguments.error.empty()) return complain(line.name, arguments.error + " (see --help)"), EXIT_USAGE;
  // -1 tells the caller to go on.
  if (!line.needs_key) return -1;
  if (arguments.value("--key-file").empty()) return complain(line.name, "--key-file is required"), EXIT_USAGE;
  return load_package_key(arguments.value("--key-file"), key) ? -1 : EXIT_USAGE;
}

void complain(const char* command, const std::string& message) {
  fprintf(stderr, "pkgtool %s: %s\n", command, message.c_str());
}

int install_like_the_camera(const std::string& dir, bool sealcheck, Action action,
                            const std::function<void(int)>& progress) {
  std::string setup = dir + "/" + SETUP_NAME;
  DecryptRun run = start_run(setup, action);
  run.progress = progress;
  Boundary package = boundary_of(dir.c_str());
  // The setup tree is handled before the flash image, in the installer's order.
  walk_tree(run, package, setup.c_str(), strlen(SETUP_TREE));
  std::string flash = dir + "/" + FLASH_NAME;
  // With --sealcheck the whole flash image is treated as ciphertext; otherwise its trailer is left
  // out of the decryption.
  decrypt_file_within(run, package, flash.c_str(), sealcheck ? Trailer::none : Trailer::present);
  // Flushes what the run printed on standard output before the count is returned.
  fflush(stdout);
  return run.problems;
}
