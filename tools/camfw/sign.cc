// camfw sign: signs a sealed package where it lies, as seal would have signed it.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "camera/signed_package.h"
#include "tools/camfw/camfw.h"
#include "tools/camfw/input.h"
#include "tools/camfw/signing.h"
#include "tools/camfw/survey.h"

namespace {

// The camera refuses anything at the top of a signed package beside setup/ and flash.bin: each such
// entry is named. -1 when there is one.
int refuse_what_is_no_package(const std::string& dir) {
  std::vector<ListedEntry> entries;
  std::string unreadable;
  if (!list_package(dir, entries, unreadable, ListingScope::whole_folder)) {
    return fail("sign", "refused " + dir + "/" + unreadable + ": cannot be read", -1);
  }
  int refused = 0;
  for (const ListedEntry& entry : entries) {
    if (!is_package_path(entry.path)) {
      complain("sign", "refused " + dir + "/" + entry.path +
                           ": not part of a package (the camera refuses anything beside setup/ and flash.bin)");
      ++refused;
    }
  }
  return refused == 0 ? 0 : -1;
}

}  // namespace

int sign_command(const SignOptions& options) {
  std::string dir = without_trailing_slash(options.dir);
  if (!is_folder(dir)) return fail("sign", dir + ": not a folder", EXIT_USAGE);
  bool signing = false;
  Signer signer;
  PackageClaims claims;
  if (signing_from_options("sign", options.sign_key, options.sign_command, options.signing_keys, options.products,
                           options.release, signing, signer, claims) != 0) {
    return EXIT_USAGE;
  }
  if (!signing)
    return fail("sign", "say how to sign: --sign-key FILE, or --sign-command CMD --signing-key FILE.pub", EXIT_USAGE);
  for (const char* name : {SIGNED_MANIFEST_NAME, SIGNATURE_NAME}) {
    struct stat status;
    if (lstat((dir + "/" + name).c_str(), &status) == 0) {
      return fail("sign", dir + " is signed already (" + name + " is there); nothing is overwritten", EXIT_USAGE);
    }
  }
  bool setuid_refused = !options.allow_setuid && refuse_setuid("sign", dir) != 0;
  if (refuse_what_is_no_package(dir) != 0 || setuid_refused || sign_package("sign", dir, signer, claims) != 0) {
    return fail("sign", "nothing written", EXIT_PROBLEMS);
  }
  std::string by = options.sign_command.empty() ? "with " + shown_name(options.sign_key) : "by the signing command";
  printf("signed %s %s (%s): %s and %s written\n", dir.c_str(), by.c_str(), claims_text(claims).c_str(),
         SIGNED_MANIFEST_NAME, SIGNATURE_NAME);
  return EXIT_CLEAN;
}
