#pragma once

// The supervisor: simcam's part inside the sandbox, root of the sandbox's own user namespace (and
// nothing outside it). It builds the camera's root, lays the package onto its RAM disk, starts the
// camera (a nested sandbox of bubblewrap's) and, as their parent, the camera's programs and the
// installer; it serves the installer's remount, keeps its output, ends the camera whole once the
// installer has ended (or the time is up), and only then reads what became of each file and sends
// the fate table out. Its descriptors: the stream in (the job, the programs, standard input and the
// trees) and the results out.

inline constexpr int SUPERVISOR_STREAM_IN = 3;
inline constexpr int SUPERVISOR_RESULTS_OUT = 4;
inline constexpr const char* SUPERVISE_ARGUMENT = "--supervise";

// Runs the supervisor, and ends the process: 0, or 2 when the camera cannot be made or watched.
[[noreturn]] void supervise();
