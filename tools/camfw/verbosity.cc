#include "tools/camfw/camfw.h"

namespace {
Verbosity level = Verbosity::normal;  // the one setting of the run, from -q or -v
}  // namespace

void set_verbosity(Verbosity chosen) { level = chosen; }
Verbosity verbosity() { return level; }
