#pragma once

// simcam's part on the workstation: it checks what it was given, makes the sandbox (an outer
// bubblewrap: user, PID, mount, network, IPC and UTS namespaces of its own, its root a tmpfs holding the
// workstation's /usr read-only and nothing else of it) and starts the supervisor in it, streams the job,
// the programs and the package in, reads the fate table out, and prints the report. It ends the
// sandbox whole on SIGINT, SIGTERM and SIGHUP and when the time is up, and goes down with whoever
// started it. Run as root, it runs the sandbox as nobody: root there, never on the workstation.

int run_outside(int argc, char** argv);
