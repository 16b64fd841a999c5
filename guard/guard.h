#pragma once

// The anti-tamper guard: keeps debuggers away from the key material and the decrypted package.

// Refuses the run (-1) when the process is being traced; otherwise makes it non-dumpable (no core
// file, no attach by other processes of the same user) and returns 0. Prints nothing.
int guard_gate();

// Starts a detached watcher that ends the process at once if a tracer attaches. Nothing waits for it
// or stops it; the hand-over's exec ends it.
void guard_start_background();

// The tracer's process id from /proc/self/status: 0 when untraced, -1 when it cannot be read.
int tracer_pid();
