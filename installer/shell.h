#pragma once

#include <cstdlib>

// Runs a command through /bin/sh and waits for it. Its status is never looked at.
inline void run_shell(const char* command) { (void)!system(command); }
