#include "tools/pkgtool/package.h"

#include <cstdio>
#include <cstring>

#include "decrypt/decrypt_dir.h"
#include "decrypt/key_material.h"
#include "decrypt/package.h"
#include "decrypt/run_record.h"
#include "tools/pkgtool/pkgtool.h"

bool load_package_key(const std::string& key_file, PackageKey& key) {
  std::string error;
  if (!read_key_file(key_file, key, error)) {
    fprintf(stderr, "pkgtool: %s\n", error.c_str());
    return false;
  }
  aes_key = key.key.data();
  aes_iv = key.iv.data();
  return true;
}

bool is_plain_file_name(const std::string& name) {
  for (const char* plain : EXCLUDED_NAMES) {
    if (name == plain) return true;
  }
  return false;
}

int begin_command(const CommandLine& line, const std::vector<std::string>& args, Arguments& arguments,
                  PackageKey& key) {
  arguments = parse_arguments(args, line.with_value, line.flags, line.positional);
  if (arguments.help) return fputs(line.usage, stdout), EXIT_CLEAN;
  if (!arguments.error.empty()) return complain(line.name, arguments.error + " (see --help)"), EXIT_USAGE;
  if (!line.needs_key) return -1;
  if (arguments.value("--key-file").empty()) return complain(line.name, "--key-file is required"), EXIT_USAGE;
  return load_package_key(arguments.value("--key-file"), key) ? -1 : EXIT_USAGE;
}

void complain(const char* command, const std::string& message) {
  fprintf(stderr, "pkgtool %s: %s\n", command, message.c_str());
}

int install_like_the_camera(const std::string& dir, bool sealcheck, Action action) {
  forget_run_record();
  std::string setup = dir + "/" + SETUP_NAME;
  TreeWalk walk;
  for (const char* name : EXCLUDED_NAMES) walk.excluded_paths.push_back(setup + "/" + name);
  walk.action = action;
  walk.camera_root_length = strlen(CAMERA_SETUP_TREE);
  walk_tree(setup.c_str(), walk);
  std::string flash = dir + "/" + FLASH_NAME;
  Trailer trailer = sealcheck ? Trailer::absent : Trailer::present;
  int flash_problems = decrypt_file_inside(flash.c_str(), dir.c_str(), trailer, action) != 0 ? 1 : 0;
  fflush(stdout);
  return walk.problems + flash_problems;
}
