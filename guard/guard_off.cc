// The guard for debugging builds (INSTALLER_GUARD=OFF): lets every run through, watches nothing.
#include "guard/guard.h"

int guard_gate() { return 0; }

void guard_start_background() {}
