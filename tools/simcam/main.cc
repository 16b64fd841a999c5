// simcam: runs a camera installer on a package inside a simulated camera, a sandbox that the package
// cannot leave, and reports what it did. One program with two parts: the one run on the workstation
// (outside.h) and, started by it inside the sandbox, the supervisor (supervisor.h).
#include <cstring>

#include "tools/simcam/outside.h"
#include "tools/simcam/supervisor.h"

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], SUPERVISE_ARGUMENT) == 0) supervise();
  return run_outside(argc, argv);
}
