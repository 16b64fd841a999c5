// camfw sign: signs a sealed package where it lies, as seal would have signed it.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "camera/signed_package.h"
#include "tools/camfw/camfw.h"
#include "tools/camfw/input.h"
#include "tools/camfw/json.h"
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
    if (entry.kind == ListedEntry::Kind::other) {
      // As seal refuses it: the camera cannot take a FIFO, a device or a socket from a package.
      complain("sign", "refused " + dir + "/" + entry.path +
                           ": a special file (a FIFO, a device or a socket), not a regular one; the camera refuses it");
      ++refused;
    } else if (!is_package_path(entry.path)) {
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
  signer.timeout_seconds = options.sign_timeout;
  if (!signing)
    return fail("sign", "say how to sign: --sign-key FILE, or --sign-command CMD --signing-key FILE.pub", EXIT_USAGE);
  // A package signed already is refused (status 1, like any other refusal), its signature left as it is.
  std::string signed_already;
  for (const char* name : {SIGNED_MANIFEST_NAME, SIGNATURE_NAME}) {
    struct stat status;
    if (signed_already.empty() && lstat((dir + "/" + name).c_str(), &status) == 0) {
      signed_already = dir + " is signed already (" + name + " is there); nothing is overwritten";
    }
  }
  bool signed_now = false;
  if (signed_already.empty()) {
    bool setuid_refused = !options.allow_setuid && refuse_setuid("sign", dir) != 0;
    signed_now =
        refuse_what_is_no_package(dir) == 0 && !setuid_refused && sign_package("sign", dir, signer, claims) == 0;
  }
  std::string by = options.sign_command.empty() ? "with " + shown_name(options.sign_key) : "by the signing command";
  std::string verdict = signed_now ? "signed " + dir + " " + by + " (" + claims_text(claims) +
                                         "): " + SIGNED_MANIFEST_NAME + " and " + SIGNATURE_NAME + " written"
                        : signed_already.empty() ? dir + ": nothing written"
                                                 : signed_already;
  if (!signed_already.empty()) {
    complain("sign", signed_already);
  } else if (!signed_now) {
    complain("sign", "nothing written");
  }
  if (options.output == Output::json) {
    nlohmann::json document = {{"schema_version", JSON_SCHEMA_VERSION},
                               {"command", "sign"},
                               {"package", options.dir},
                               {"written", signed_now},
                               {"signed_by", options.sign_command.empty() ? "key_file" : "command"},
                               {"verdict", verdict}};
    if (signed_now) {
      document["signed_for"] = claims_json(claims);
      document["files"] = {SIGNED_MANIFEST_NAME, SIGNATURE_NAME};
    }
    printf("%s\n", json_text(document).c_str());
  } else if (signed_now) {
    print_line(verdict);
  }
  return signed_now ? EXIT_CLEAN : EXIT_PROBLEMS;
}
