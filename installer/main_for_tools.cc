// The workstation installer that camfw try runs: the same installation, with the package key (and
// the signing key to check, if any) handed over by the tool when it starts it. Never built for a
// camera, and carries no key.
#include <cstdlib>

#include "installer/key_from_tool.h"
#include "installer/sequence.h"
#include "installer/signature_check.h"

namespace {

bool as_signed_with_the_tools_key() { return package_as_signed(getenv(SIGNING_KEY_VARIABLE)); }

}  // namespace

int main(int argc, char** argv) {
  const char* signing_key = getenv(SIGNING_KEY_VARIABLE);
  SignatureCheck check = signing_key != nullptr && *signing_key != '\0' ? as_signed_with_the_tools_key : nullptr;
  return run_installation(argc, argv, check, key_material_from_tool);
}
