// The workstation installer that camfw try runs: the same installation, with the package key (and
// the signing policy to check, if any) handed over by the tool when it starts it. Never built for a
// camera, and carries no key.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "installer/key_from_tool.h"
#include "installer/sequence.h"
#include "installer/signature_check.h"

namespace {

std::string variable(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

// The tool's policy: its keys, product and floor. A floor that is no number takes no package.
SigningPolicy policy_from_the_tool() {
  std::vector<std::string> keys;
  std::istringstream texts(variable(SIGNING_KEY_VARIABLE));
  for (std::string text; std::getline(texts, text, ',');) keys.push_back(text);
  SigningPolicy policy = signing_policy(keys, variable(PRODUCT_VARIABLE), "");
  std::string floor = variable(RELEASE_FLOOR_VARIABLE);
  if (!floor.empty()) {
    // Read as the camera reads its release file; a floor that is no release number takes nothing.
    policy.floor = SigningPolicy::Floor::value;
    if (!parse_decimal(floor, policy.release_floor)) policy.release_floor = UINT64_MAX;
  }
  return policy;
}

bool as_signed_under_the_tools_policy() {
  static const SigningPolicy policy = policy_from_the_tool();
  return package_as_signed(policy);
}

}  // namespace

int main(int argc, char** argv) {
  SignatureCheck check = variable(SIGNING_KEY_VARIABLE).empty() ? nullptr : as_signed_under_the_tools_policy;
  return run_installation(argc, argv, check, key_material_from_tool);
}
