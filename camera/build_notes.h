#pragma once

#include <string>
#include <vector>

// What a build notes beside each installer it makes (PROGRAM-policy), for the tools that play the
// camera it was built for: "unsigned", or "key FINGERPRINT" for each signing key, then "product NAME"
// and "release-file PATH" when the build has them (cmake's add_installer writes it).
struct BuildPolicy {
  bool noted = false;  // there is such a note
  bool is_unsigned = false;
  std::vector<std::string> keys;  // fingerprints
  std::string product, release_file;
};

// The note beside the installer at `program`; `noted` false when there is none.
BuildPolicy build_policy_of(const std::string& program);
