#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "camera/camera_model.h"

// camfw's commands. main parses the command line into one of these and calls the command, which
// returns the process exit status.

// Exit statuses, the same for every command.
inline constexpr int EXIT_CLEAN = 0;     // done; for verify and try: the package would install cleanly
inline constexpr int EXIT_PROBLEMS = 1;  // the package has problems (each named on its own line)
inline constexpr int EXIT_USAGE = 2;     // bad arguments, an unreadable key file, OUT already there, ...

enum class Output { text, json };

// The camera a command is told the package is for: --trailer HEX (without the tool), --sealcheck
// (with it), or neither, when what seal recorded decides.
struct CameraGiven {
  bool sealcheck = false;
  std::string trailer_hex;
};

// What seal recorded with a package (seal_record.h), as a command found it.
struct SealRecord {
  std::string from;  // the manifest it was read from; empty when none was found
  Camera camera = Camera::without_sealcheck;
  std::string trailer_hex;  // for a camera without the tool
  std::string key_check;    // of the key it was sealed under; empty when not recorded
};

struct SealOptions {
  std::string key_file;
  std::string trailer_hex;  // for a camera without the verification tool
  bool sealcheck = false;   // for a camera with it: no trailer
  std::string manifest;     // empty: OUT.sha256
  std::string sign_key;     // a private signing key: the package is signed
  Output output = Output::text;

  std::string sign_command;               // or a command that signs (an HSM's, say), checked against:
  std::vector<std::string> signing_keys;  // the public key of the signing command
  std::vector<std::string> products;      // the products a signed package is for
  std::string release;                    // a signed package's release number (empty: 0)
  std::uint64_t sign_timeout = 120;       // seconds the signing command may take
  bool allow_setuid = false;              // take setuid and setgid files
  std::string src;
  std::string out;
};

struct VerifyOptions {
  std::string key_file;
  Camera camera = Camera::without_sealcheck;
  std::string manifest;  // empty: decryptability only
  // Public signing keys: the signature is checked too; and a camera's policy to judge it by.
  std::vector<std::string> signing_keys;
  std::string product;
  std::string release_floor;
  Output output = Output::text;
  std::string dir;
  // Which camera: as given, and as recorded; `camera` is settled from them before the command runs.
  CameraGiven camera_given;
  SealRecord record;
};

struct OpenOptions {
  std::string key_file;
  Camera camera = Camera::without_sealcheck;
  std::string manifest;
  Output output = Output::text;
  std::string dir;
  std::string out;
  // Which camera: as given, and as recorded; `camera` is settled from them before the command runs.
  CameraGiven camera_given;
  SealRecord record;
};

struct TryOptions {
  std::string key_file;  // empty: no verification first
  bool device = false;
  bool vm = false;           // the camera build in the emulated ARM machine, a kernel of its own
  std::string camera_build;  // the camera build folder, for --device
  std::string installer;     // an installer program given outright
  Camera camera = Camera::without_sealcheck;
  bool onvif = false;
  bool no_handover = false;  // the installer's -d
  std::string manifest;
  std::vector<std::string> signing_keys;
  std::string product;
  std::string release_floor;
  std::string camera_release_floor;     // laid in the camera's release file before the run
  std::string camera_state;             // a folder of state files laid at the camera's paths
  std::uint64_t timeout_seconds = 300;  // the camera is ended after it (the simulated camera's default)
  std::uint64_t memory_limit_mib = 0;   // the sandbox's memory bound; 0: the simulated camera's default
  Output output = Output::text;
  std::string dir;
  // Which camera: as given, and as recorded; `camera` is settled from them before the command runs.
  CameraGiven camera_given;
  SealRecord record;
};

struct InfoOptions {
  std::string key_file;  // empty: encrypted or plain only, no decryption check
  std::vector<std::string> signing_keys;
  Camera camera = Camera::without_sealcheck;
  Output output = Output::text;
  std::string dir;
  // Which camera: as given, and as recorded; `camera` is settled from them before the command runs.
  CameraGiven camera_given;
  SealRecord record;
};

// Signs a sealed package where it lies (sealed on a build machine, signed on the signing machine).
struct SignOptions {
  std::string sign_key;
  std::string sign_command;
  std::vector<std::string> signing_keys;
  std::vector<std::string> products;
  std::string release;
  std::uint64_t sign_timeout = 120;  // seconds the signing command may take
  bool allow_setuid = false;
  Output output = Output::text;
  std::string dir;
};

struct KeygenOptions {
  bool signing = false;  // an Ed25519 key pair for signing packages, not a package key
  Output output = Output::text;
  std::string out;
};

int seal_command(const SealOptions& options);
int verify_command(const VerifyOptions& options);
int open_command(const OpenOptions& options);
int try_command(const TryOptions& options);
int info_command(const InfoOptions& options);
int keygen_command(const KeygenOptions& options);
int sign_command(const SignOptions& options);

// How much a command says, from -q and -v, the same for every command. Quiet: on standard output
// only the last line (the verdict, or what was written), on standard error only what stops the
// command; no notes, warnings or progress. Verbose: also a line for each file that passed (checked,
// decrypted, sealed), and notes on what the command reads and runs.
enum class Verbosity { quiet, normal, verbose };
// Set once by main, before the command runs; read where the tool prints.
void set_verbosity(Verbosity level);
Verbosity verbosity();

// Prints "camfw <command>: <message>" on standard error.
void complain(const char* command, const std::string& message);
// The same for a note or a warning, which -q leaves out.
void note(const char* command, const std::string& message);
// The same for a warning: something the user must know (a key file others can read, an option that
// contradicts what seal recorded). -q keeps it.
void warn(const char* command, const std::string& message);
// The same for what -v adds.
void detail(const char* command, const std::string& message);
// The same, and gives back `result`, for a command that ends (or a step that fails) with it.
template <class Result>
Result fail(const char* command, const std::string& message, Result result) {
  complain(command, message);
  return result;
}
