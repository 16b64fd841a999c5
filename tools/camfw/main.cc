// camfw: seal, verify, open, try and inspect camera firmware packages on a workstation.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "tools/camfw/camfw.h"
#include "tools/camfw/command_line.h"
#include "tools/camfw/json.h"
#include "tools/camfw/seal_record.h"

namespace {

// add_command attaches each footer to its command, and CLI11 prints it after the options, both in
// --help and in 'camfw help COMMAND'. This one goes below the top-level help.
constexpr const char* TOOL_FOOTER = R"(
'camfw help COMMAND' or 'camfw COMMAND --help' tells more. Options take their value as
'--key-file K' or '--key-file=K'.

Key files hold the key and IV as the installer's build takes them: '<64 hex digits> <32 hex digits>',
or the key=/iv = lines of 'openssl enc -P'. 'camfw keygen' makes a fresh one.

Exit status: 0 done (clean); 1 the package has problems; 2 bad arguments or set-up.)";

// The options this text explains are bound in define_seal and add_signing, so when either changes,
// the text has to be changed by hand to match.
constexpr const char* SEAL_FOOTER = R"(
Every file of setup/ is encrypted with AES-256-CBC under the key file's key and IV, but the four plain
files at its top (install, release-list, sign.sf, manifest.mf); flash.bin is encrypted.

The trailer: a camera without the verification tool /usr/bin/sealcheck takes the last 8 bytes of
flash.bin as a trailer and does not decrypt them. Say which camera the package is for: --trailer HEX
(16 hex digits, any value your team chooses) for cameras without the tool, --sealcheck for cameras with
it. seal records which in both manifests (comment lines, which sha256sum -c passes over), with a check
value of the key that tells nothing of it: verify, open, try and info take the camera from there.

seal refuses, each named: a link out of the tree (or an absolute one), a link to nothing, a special
file, a file that would reach 2 GiB, and setup/check or setup/patch missing or not a program the
camera can run (a #! script or an ELF executable: a package that is already sealed is refused so).

Beside the package it writes a manifest, OUT.sha256 (or --manifest FILE): the SHA-256 of every file's
plain content, in the form of sha256sum. Give it to verify, open and try to check the content; without
it they can only check that files decrypt.

With --sign-key FILE (a private key from 'camfw keygen --signing'), the package carries a signed
manifest of every entry as sealed, modes included (package.manifest and package.manifest.sig beside
setup/): an installer built with -DINSTALLER_SIGNING_KEY=FILE.pub takes only packages signed so, and
checks them before it quiets the camera. --sign-command CMD --signing-key FILE.pub signs where the
private key lives (an HSM, a key service): CMD runs through /bin/sh with one line on its standard
input, 'signed package manifest sha256 HEX' (HEX the SHA-256 of package.manifest), and writes the raw
64-byte Ed25519 signature of that line on its standard output; the signature is checked against
FILE.pub before anything is written. Of its output no more than a signature needs is taken, of its
standard error the first 4 KiB are shown when it fails; it is ended, with what it started, after
--sign-timeout SECONDS (120 by default). --product NAME (repeatable) names the products the package
is for, --release N its release: a camera built with a product or a release floor refuses packages for
others or of older releases. 'camfw sign' signs a package sealed without a key.
Files with the setuid or setgid bit are refused unless --allow-setuid: the hand-over runs the package's
programs as root already, and a camera package that leaves a setuid program behind hands root to whoever
runs it later; a package rarely needs one.

OUT must not exist; SRC is never changed; a failed seal leaves nothing behind.
Exit status: 0 sealed; 1 refused or failed (nothing written); 2 bad arguments, key file or OUT.)";

constexpr const char* VERIFY_FOOTER = R"(
Checks the encrypted package DIR as the camera's installer would see it, and changes nothing: that
every file the installer would decrypt decrypts under the key (its length and padding), for the camera
seal recorded beside the package (--trailer HEX or --sealcheck to say otherwise); what the installer
would refuse or skip; and that setup/check and setup/patch decrypt to programs the camera can run.
Without --manifest that is all: a file changed after sealing may still decrypt. With the manifest seal
wrote, every file is decrypted and hashed, and each whose content differs is named (the sealed
manifest beside it checks the sealed bytes, never the content). With --signing-key FILE.pub (one or
more), a missing or bad signature and every entry that differs from what was signed are named as well,
and the product and release the package names are shown; with --product and --release-floor, a package
for another product or of an older release is named as a camera built so would refuse it.

One line per problem, naming the file, then a summary line (--json: one JSON document).
Exit status: 0 the package would install cleanly; 1 problems found; 2 bad arguments or key file.)";

constexpr const char* OPEN_FOOTER = R"(
Copies DIR into the new folder OUT and decrypts the copy in place exactly as the camera's installer
would. What the installer would refuse or fail on is named and left as it is; with --manifest, files
whose content differs from it are named. DIR is not changed.
Exit status: 0 everything decrypted (and matches the manifest); 1 problems (OUT holds the rest
decrypted); 2 bad arguments or key file, OUT exists, or DIR cannot be copied.)";

// The defaults named here (five minutes) belong to --timeout and --memory-limit in define_try,
// whose own help lines give the ranges.
constexpr const char* TRY_FOOTER = R"(
Runs an installer on a copy of DIR in the simulated camera, a sandbox that the package cannot leave
(no file, process, network or terminal of this machine; root only in the sandbox; nothing left after
it ends, which it does after --timeout, five minutes by default), and prints the camera's report,
then one verdict line. Any user may run it. The installer is the workstation one installed with camfw,
or with --device the camera build (ARM, under qemu-arm-static) in the folder given by --camera-build or
the environment variable CAMFW_CAMERA_BUILD (in a build folder: its sibling 'device'), or --installer
PROGRAM. With --vm the camera build runs in an emulated ARM machine instead (qemu-system-arm, Debian's
ARMv7 kernel), a kernel of its own: the stronger boundary, for a package you have reason to fear, and a
check of the build on an ARM kernel; it takes some seconds more to boot.

The verdict is clean only when every file the installer should decrypt was decrypted (setup tree and
flash image), nothing was reported, and (without -d) check && patch succeeded. The installer's own
exit status is shown in the report, never passed on. With --signing-key FILE.pub (one or more), the
package's signature is verified first, and the installer must be one built to check that key; the
workstation installer checks them, with --product and --release-floor as the camera's policy. With
--manifest, what the camera decrypted is checked against it.
Exit status: 0 clean; 1 problems (the verdict names the cause); 2 bad arguments, or the camera could
not run the package to its end (it failed, or ran out of its time).)";

constexpr const char* INFO_FOOTER = R"(
Lists what DIR holds as the installer would treat it: each file encrypted or plain, its size, and the
flash image with whether it carries an 8-byte trailer; what setup/release-list says; whether the package
is plainly not sealed. With --key-file: whether each file decrypts.
With --signing-key FILE.pub (one or more): whether the package is as signed, naming each difference.
A signed package's products, release and signing key's fingerprint are shown.
Changes nothing. Exit status: 0 listed (with a key: everything decrypts); 1 some file does not
decrypt, or cannot (not sealed, no whole number of AES blocks); 2 bad arguments or key file.)";

// sign's DIR is the package itself, changed in place, and the NO_STREAM row that holds for every
// command refuses '-' for it.
constexpr const char* SIGN_FOOTER = R"(
Signs the sealed package DIR where it lies, as seal --sign-key or --sign-command would have: writes
package.manifest (every entry as sealed, modes included, and the products, release and key named) and
package.manifest.sig into DIR. So a package is sealed on a build machine and signed on the machine or
in the HSM that holds the private key. DIR must not be signed already. The sealed manifest seal wrote
does not list the two new files: verify reads them as the signature's, not as content.
Exit status: 0 signed; 1 refused or failed (nothing written); 2 bad arguments or key.)";

// Bound by define_keygen, which has only --signing, --json and OUT besides -q and -v.
constexpr const char* KEYGEN_FOOTER = R"(
Writes a fresh key file OUT: a 32-byte key and a 16-byte IV from OpenSSL's random generator, as one
line of hex. The file is created with mode 0600 and never overwrites anything; nothing secret is
printed. Prefer it to keys derived from a password ('openssl enc -P -k ...').
With --signing: an Ed25519 key pair for signing packages instead, OUT (the private key, PEM, mode 0600:
keep it where packages are sealed, off build machines) and OUT.pub (the public key the camera's
installer is built with, -DINSTALLER_SIGNING_KEY=OUT.pub).
Exit status: 0 written; 2 OUT exists or cannot be written.)";

// seal, verify and open pass required as true, and try and info pass false. A missing required
// --key-file becomes a CLI11 ParseError, which refuse turns into status 2.
void add_key_file(CLI::App* command, std::string& key_file, bool required) {
  CLI::Option* option =
      command->add_option("--key-file", key_file, "key file with the package key and IV")->type_name("K");
  if (required) option->required();
}

// Which camera the package is for, when it is to be other than what seal recorded beside it.
void add_camera(CLI::App* command, CameraGiven& given) {
  // The validator accepts by returning an empty string and refuses with its message. is_hex with
  // 16 and HexCase::either takes 0011aaBBccDDeeFF but refuses 15 or 17 digits or a non-hex letter,
  // and the refusal is a parse error.
  CLI::Option* trailer =
      command
          ->add_option("--trailer", given.trailer_hex,
                       "for cameras without the verification tool: the flash image carries this 8-byte trailer "
                       "(default: as seal recorded)")
          ->type_name("HEX")
          ->check(CLI::Validator(
              [](const std::string& hex) {
                return is_hex(hex, 16, HexCase::either) ? std::string() : std::string("give 8 bytes as 16 hex digits");
              },
              ""));  // no description: CLI11 would show it after the type name, as HEX:HEX
  // --trailer and --sealcheck together are a parse error: one names a trailer, the other says
  // there is none.
  command->add_flag("--sealcheck", given.sealcheck, "for cameras with the verification tool: no trailer")
      ->excludes(trailer);
}

void add_json(CLI::App* command, Output& output) {
  // A callback rather than a plain flag, so set_json_output runs while the line is parsed and
  // complaints made after that are kept for error_document. output is a reference into main's
  // Options, which outlives the parse.
  command->add_flag_callback(
      "--json",
      [&output] {
        output = Output::json;
        set_json_output();
      },
      "one JSON document on standard output (with status 2 as well: the error)");
}

// Each --signing-key given appends one path to signing_keys.
void add_signing_key(CLI::App* command, std::vector<std::string>& signing_keys) {
  command
      ->add_option("--signing-key", signing_keys,
                   "check the package's signature with these public keys (repeatable; any of them signs)")
      ->type_name("FILE.pub");
}

// A camera's policy, judged with the signing keys: its product and its lowest release.
void add_policy(CLI::App* command, std::string& product, std::string& release_floor) {
  // Both are kept as text: nothing here checks that --release-floor is a number.
  command->add_option("--product", product, "with --signing-key: the camera's product, which the package must name")
      ->type_name("NAME");
  command->add_option("--release-floor", release_floor, "with --signing-key: the camera's lowest release")
      ->type_name("N");
}

// How a package is signed, for seal and sign.
void add_signing(CLI::App* command, std::string& sign_key, std::string& sign_command,
                 std::vector<std::string>& signing_keys, std::vector<std::string>& products, std::string& release,
                 std::uint64_t& sign_timeout, bool& allow_setuid) {
  // Shared by seal and sign, so the two take the same signing options with the same limits.
  CLI::Option* key =
      command->add_option("--sign-key", sign_key, "sign the package with this private signing key")->type_name("FILE");
  command
      ->add_option("--sign-command", sign_command,
                   "sign through this command instead (one line to sign on its input, 64-byte signature on its "
                   "output)")
      ->type_name("CMD")
      ->excludes(key);
  command
      ->add_option("--signing-key", signing_keys, "with --sign-command: the public key its signature must verify under")
      ->type_name("FILE.pub");
  command->add_option("--product", products, "with signing: a product the package is for (repeatable)")
      ->type_name("NAME");
  command->add_option("--release", release, "with signing: the package's release number (default 0)")->type_name("N");
  // description("") keeps CLI11 from adding its own range text after SECONDS. The range is spelled
  // out in the help text instead, as it is for try's --timeout and --memory-limit.
  command
      ->add_option("--sign-timeout", sign_timeout,
                   "with --sign-command: end the command after SECONDS, 1 to 86400 (default 120)")
      ->type_name("SECONDS")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{86400}).description(""));
  // A plain flag: given once or more, allow_setuid is true.
  command->add_flag("--allow-setuid", allow_setuid, "take files with the setuid or setgid bit (see below)");
}

// Each command gets its summary for the top-level list of commands and its footer for its own
// help.
CLI::App* add_command(CLI::App& app, const char* name, const char* summary, const char* footer) {
  CLI::App* command = app.add_subcommand(name, summary);
  command->footer(footer);
  return command;
}

// -q and -v, the same for every command (camfw.h says what each leaves out or adds).
void add_verbosity(CLI::App* command) {
  // Both set one verbosity for the whole run, through callbacks run as the line is parsed. main
  // refuses -q with -v, so which callback runs last never decides.
  command->add_flag_callback(
      "-q,--quiet", [] { set_verbosity(Verbosity::quiet); },
      "only the last line, and errors: no problem lines or notes");
  command->add_flag_callback(
      "-v,--verbose", [] { set_verbosity(Verbosity::verbose); },
      "also each file that passed, and what is read and run");
}

// Where "-" cannot stand for a stream: a file or folder the command makes, or a package (a folder).
struct NoStream {
  // Matched against the subcommand's name; nullptr makes the row hold for every command.
  const char* command;  // nullptr: every command
  // Matched against CLI11's name for the option: '--manifest' for an option, 'OUT' for a
  // positional.
  const char* option;
  const char* why;
};
// misplaced_stream scans every row, so when two rows match the same option the later row's reason
// is shown. keygen OUT, for one, matches only the first row.
const NoStream NO_STREAM[] = {
    {"keygen", "OUT", "keygen writes a key file of its own, with mode 0600, never to standard output: name the file"},
    {"seal", "OUT", "the sealed package is a folder: name one to create"},
    {"seal", "--manifest", "seal writes the manifest as a file beside the package: name one, or leave the option out"},
    {"open", "OUT", "the decrypted copy is a folder: name one to create"},
    {nullptr, "SRC", "a package is a folder, not a stream: name it"},
    {nullptr, "DIR", "a package is a folder, not a stream: name it"},
};
// The options that read a file, and so take "-" for standard input.
const char* const READ_FROM_STREAM[] = {"--key-file", "--manifest", "--signing-key", "--sign-key"};

// "-" where it stands for standard input: taken by one option that reads a file, refused elsewhere.
// "" when the command line is sound, else the reason.
std::string misplaced_stream(const CLI::App* command) {
  // reading remembers the first option found holding '-', and a second one refuses the line,
  // whatever order CLI11 keeps the options in. Example: verify --key-file - --manifest - is
  // refused naming both options, while seal - OUT is refused for SRC.
  std::string name = command->get_name(), reading;
  for (const CLI::Option* option : command->get_options()) {
    // results() holds the raw strings given, so a '-' is seen even as one element of a repeated
    // option, as in --signing-key A --signing-key -.
    const auto& given = option->results();
    if (std::find(given.begin(), given.end(), "-") == given.end()) continue;
    std::string option_name = option->get_name();
    const char* why = nullptr;
    for (const NoStream& refused : NO_STREAM) {
      bool here = refused.command == nullptr || name == refused.command;
      if (here && option_name == refused.option) why = refused.why;
    }
    bool reads = std::find_if(std::begin(READ_FROM_STREAM), std::end(READ_FROM_STREAM),
                              [&](const char* taker) { return option_name == taker; }) != std::end(READ_FROM_STREAM);
    // An option that no row refuses and that does not read a file, such as try --camera-build -,
    // gets this generic reason.
    if (why == nullptr && !reads) why = "it names a file or folder, not a stream";
    // A refusal is checked before the one-reader rule, so it is reported even when another option
    // already took '-'.
    if (why != nullptr) return option_name + " cannot be '-': " + why;
    if (!reading.empty()) {
      return "only one option can read standard input, but " + reading + " and " + option_name + " both name '-'";
    }
    // Reached only by the first option that took '-' and that has no reason to refuse it.
    reading = option_name;
  }
  return "";
}

// Whether the command line asks for --json: then a run that ends with status 2 writes its error as a
// document too, even when the command line does not parse.
bool asks_for_json(int argc, char** argv) {
  // Scanned before parsing, stopping at '--' so that an argument '--json' after it does not count.
  // '--json=x' is not matched.
  for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
    if (std::string(argv[i]) == "--json") return true;
  }
  return false;
}

// Ends a run with status 2: with --json, the error's document on standard output, unless the command
// wrote its own.
int usage_error(bool json, const std::string& command, const std::string& error = "") {
  // json_document_written keeps a command that already printed its document from getting a second
  // one after it.
  if (json && !json_document_written()) printf("%s\n", json_text(error_document(command, error)).c_str());
  return EXIT_USAGE;
}

// One line for a command line that does not parse, and the exit status for it.
int refuse(const CLI::App& app, const CLI::ParseError& error, bool json) {
  // command gathers every parsed subcommand for the message, e.g. 'camfw seal'. name keeps only
  // the last one, for the document, and stays empty when the error comes before any command is
  // recognised.
  std::string command = "camfw", name;
  for (const CLI::App* sub : app.get_subcommands()) command += std::string(" ") + sub->get_name();
  for (const CLI::App* sub : app.get_subcommands()) name = sub->get_name();
  // The pointer to --help names the same chain of commands as the prefix of the line.
  std::string said = parse_error_text(error) + " (see '" + command + " --help')";
  fprintf(stderr, "%s: %s\n", command.c_str(), said.c_str());
  return usage_error(json, name, said);
}

}  // namespace

// Every command's options, filled by the command line.
struct Options {
  // Each define_ function binds its command's options to one member, and the matching run reads
  // that member after the parse, so the struct lives in main across both.
  SealOptions seal;
  VerifyOptions verify;
  OpenOptions open;
  TryOptions attempt;
  InfoOptions info;
  KeygenOptions keygen;
  SignOptions sign;
};

void define_seal(CLI::App* command, Options& all) {
  SealOptions& seal = all.seal;
  add_key_file(command, seal.key_file, true);
  CLI::Option* trailer =
      command
          ->add_option("--trailer", seal.trailer_hex,
                       "for cameras without the verification tool: 8 bytes (16 hex digits) after the flash image")
          ->type_name("HEX");
  // Exclusive with --trailer, as in add_camera.
  command->add_flag("--sealcheck", seal.sealcheck, "for cameras with the verification tool: no trailer")
      ->excludes(trailer);
  command->add_option("--manifest", seal.manifest, "where to write the manifest (default: OUT.sha256)")
      ->type_name("FILE");
  add_signing(command, seal.sign_key, seal.sign_command, seal.signing_keys, seal.products, seal.release,
              seal.sign_timeout, seal.allow_setuid);
  add_json(command, seal.output);
  // type_name("") keeps CLI11 from printing a type after the positional's name in help. The same
  // holds for every DIR and OUT below.
  command->add_option("SRC", seal.src, "the plain package: setup/ and flash.bin")->type_name("")->required();
  command->add_option("OUT", seal.out, "the encrypted package to make (a new folder)")->type_name("")->required();
}

void define_verify(CLI::App* command, Options& all) {
  VerifyOptions& verify = all.verify;
  add_key_file(command, verify.key_file, true);
  add_camera(command, verify.camera_given);
  command->add_option("--manifest", verify.manifest, "the manifest seal wrote: check the content too")
      ->type_name("FILE");
  add_signing_key(command, verify.signing_keys);
  add_policy(command, verify.product, verify.release_floor);
  add_json(command, verify.output);
  command->add_option("DIR", verify.dir, "the encrypted package")->type_name("")->required();
}

void define_open(CLI::App* command, Options& all) {
  OpenOptions& open = all.open;
  add_key_file(command, open.key_file, true);
  add_camera(command, open.camera_given);
  command->add_option("--manifest", open.manifest, "the manifest seal wrote: check the content too")->type_name("FILE");
  add_json(command, open.output);
  command->add_option("DIR", open.dir, "the encrypted package")->type_name("")->required();
  command->add_option("OUT", open.out, "where the decrypted copy goes (a new folder)")->type_name("")->required();
}

void define_try(CLI::App* command, Options& all) {
  TryOptions& attempt = all.attempt;
  // False: try runs without a key file, as info does.
  add_key_file(command, attempt.key_file, false);
  command->add_flag("--device", attempt.device, "run the camera build under qemu-arm-static");
  command->add_flag("--vm", attempt.vm,
                    "run the camera build in an emulated ARM machine with a kernel of its own (qemu-system-arm)");
  command->add_option("--camera-build", attempt.camera_build, "the camera build folder (or CAMFW_CAMERA_BUILD)")
      ->type_name("DIR");
  command->add_option("--installer", attempt.installer, "run this installer program")->type_name("PROGRAM");
  add_camera(command, attempt.camera_given);
  command->add_flag("--onvif", attempt.onvif, "run as through ONVIF (IS_ONVIF=1)");
  command->add_flag("-d", attempt.no_handover, "the installer's -d: decrypt, but do not hand over");
  command->add_option("--manifest", attempt.manifest, "the manifest seal wrote: check the content too")
      ->type_name("FILE");
  add_signing_key(command, attempt.signing_keys);
  add_policy(command, attempt.product, attempt.release_floor);
  command
      ->add_option("--camera-state", attempt.camera_state,
                   "lay DIR's files at the camera's paths before the run (DIR/etc/F at /etc/F; etc/ and var/ only)")
      ->type_name("DIR");
  command
      ->add_option("--camera-release-floor", attempt.camera_release_floor,
                   "lay the installer's release file (its build's) holding N in the camera before the run")
      ->type_name("N");
  // The bounds are 1 and 2^31 seconds. The shift is taken on a 64-bit value, so it does not
  // overflow.
  command
      ->add_option("--timeout", attempt.timeout_seconds,
                   "end try (the checks included) and the camera whole after SECONDS, 1 to 2147483648 "
                   "(default 300)")
      ->type_name("SECONDS")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 31).description(""));
  // 64 MiB to 2^30 MiB. As with --timeout, description("") hides CLI11's range text.
  command
      ->add_option("--memory-limit", attempt.memory_limit_mib,
                   "bound the whole camera's memory to MIB MiB, 64 to 1073741824 (default 3072; as root)")
      ->type_name("MIB")
      ->check(CLI::Range(std::uint64_t{64}, std::uint64_t{1} << 30).description(""));
  add_json(command, attempt.output);
  command->add_option("DIR", attempt.dir, "the encrypted package")->type_name("")->required();
}

void define_info(CLI::App* command, Options& all) {
  InfoOptions& info = all.info;
  add_key_file(command, info.key_file, false);
  add_camera(command, info.camera_given);
  add_signing_key(command, info.signing_keys);
  add_json(command, info.output);
  command->add_option("DIR", info.dir, "the package")->type_name("")->required();
}

void define_sign(CLI::App* command, Options& all) {
  SignOptions& sign = all.sign;
  add_signing(command, sign.sign_key, sign.sign_command, sign.signing_keys, sign.products, sign.release,
              sign.sign_timeout, sign.allow_setuid);
  add_json(command, sign.output);
  command->add_option("DIR", sign.dir, "the sealed package to sign")->type_name("")->required();
}

void define_keygen(CLI::App* command, Options& all) {
  KeygenOptions& keygen = all.keygen;
  command->add_flag("--signing", keygen.signing,
                    "write an Ed25519 signing key pair instead: OUT (private) and OUT.pub (public)");
  add_json(command, keygen.output);
  command->add_option("OUT", keygen.out, "the key file to create")->type_name("")->required();
}

// Runs a command that takes a package, once the camera it is for is settled (seal_record.h).
template <class CommandOptions>
int on_package(const char* name, CommandOptions& options, const std::string& manifest,
               int (*command)(const CommandOptions&)) {
  // settle_camera fills options.camera and options.record from what was given, the package folder
  // and the manifest. Any non-zero result ends the run with status 2 without running the command.
  // info passes an empty manifest.
  if (settle_camera(name, options.camera_given, options.dir, manifest, options.camera, options.record) != 0) {
    return EXIT_USAGE;
  }
  // Reached only once settle_camera has returned 0.
  return command(options);
}

// The commands, in the order --help lists them.
struct Command {
  // Shown in --help and used in every message main prints for the command.
  const char* name;
  const char* summary;
  const char* footer;
  void (*define)(CLI::App* command, Options& all);
  // run receives the whole Options and picks its own member, so one array of one type can hold
  // every command.
  int (*run)(Options& all);
};
// Capture-free lambdas convert to the plain function pointer that run needs. The order here is the
// order of the subcommands in --help.
const Command COMMANDS[] = {
    {"seal", "make an encrypted package from a plain one", SEAL_FOOTER, define_seal,
     [](Options& all) { return seal_command(all.seal); }},
    {"verify", "check, read-only, that a package would install cleanly", VERIFY_FOOTER, define_verify,
     [](Options& all) { return on_package("verify", all.verify, all.verify.manifest, verify_command); }},
    {"open", "decrypt a copy of a package as the installer would", OPEN_FOOTER, define_open,
     [](Options& all) { return on_package("open", all.open, all.open.manifest, open_command); }},
    {"try", "run an installer on a copy of a package in the simulated camera", TRY_FOOTER, define_try,
     [](Options& all) { return on_package("try", all.attempt, all.attempt.manifest, try_command); }},
    {"info", "list what a package holds, as the installer sees it", INFO_FOOTER, define_info,
     [](Options& all) { return on_package("info", all.info, std::string(), info_command); }},
    {"sign", "sign a sealed package where it lies", SIGN_FOOTER, define_sign,
     [](Options& all) { return sign_command(all.sign); }},
    {"keygen", "write a fresh random key file", KEYGEN_FOOTER, define_keygen,
     [](Options& all) { return keygen_command(all.keygen); }},
};

int main(int argc, char** argv) {
  CLI::App app("camfw: seal, verify, open, try and inspect camera firmware packages", "camfw");
  app.footer(TOOL_FOOTER);
  // CAMFW_VERSION is pasted onto the literal, so it must expand to a string literal.
  app.set_version_flag("--version", "camfw " CAMFW_VERSION);
  // A run without a command is a parse error, handled in refuse.
  app.require_subcommand(1);

  // One Options for all commands; only the member of the command given is read.
  Options options;
  // Pairs each table row with its CLI11 subcommand, so that after the parse the one given can be
  // found and run.
  std::vector<std::pair<const Command*, CLI::App*>> defined;
  for (const Command& command : COMMANDS) {
    CLI::App* sub = add_command(app, command.name, command.summary, command.footer);
    command.define(sub, options);
    // Added after define, so -q and -v come last in every command's help.
    add_verbosity(sub);
    defined.emplace_back(&command, sub);
  }

  std::string help_topic;
  // Added after the loop and outside COMMANDS, so it takes no -q or -v and never goes through
  // misplaced_stream.
  CLI::App* help_app = app.add_subcommand("help", "tell about camfw or one of its commands");
  help_app->add_option("COMMAND", help_topic, "the command to tell about")->type_name("");

  // Looked at before parsing, so even a line that fails to parse can answer with a JSON document.
  const bool json = asks_for_json(argc, argv);
  // Checked before parse. When the message starts with 'camfw ', the text after its first ': '
  // becomes the document's error: 'camfw seal: R' keeps R. Any other message is kept whole, and
  // argv[1] stands for the command.
  if (std::string unknown = unknown_name(app, argc, argv); !unknown.empty()) {
    fprintf(stderr, "%s\n", unknown.c_str());
    std::size_t said = unknown.rfind("camfw ", 0) == 0 ? unknown.find(": ") : std::string::npos;
    return usage_error(json, argc > 1 ? argv[1] : "", said == std::string::npos ? unknown : unknown.substr(said + 2));
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // get_subcommands() gives the parsed ones, so --help after a command shows that command's
    // help, with 'camfw' as its program name.
    const auto asked = app.get_subcommands();
    fputs(asked.empty() ? app.help().c_str() : asked.back()->help("camfw").c_str(), stdout);
    return EXIT_CLEAN;
  } catch (const CLI::CallForVersion& version) {
    // what() holds the text given to set_version_flag: 'camfw' and the version.
    printf("%s\n", version.what());
    return EXIT_CLEAN;
  } catch (const CLI::ParseError& error) {
    // Every other parse failure, including a missing required option or a value that a check
    // refused.
    return refuse(app, error, json);
  }

  // help ends the run here and never reaches the command loop.
  if (help_app->parsed()) {
    if (help_topic.empty()) {
      // app.help() would tell of the command given, help itself.
      return fputs(app.get_formatter()->make_help(&app, "camfw", CLI::AppFormatMode::Normal).c_str(), stdout),
             EXIT_CLEAN;
    }
    // The empty filter lists every subcommand, parsed or not. help_app is skipped, so 'camfw help
    // help' counts as unknown.
    for (const CLI::App* sub : app.get_subcommands({})) {
      if (sub->get_name() == help_topic && sub != help_app) {
        return fputs(sub->help("camfw").c_str(), stdout), EXIT_CLEAN;
      }
    }
    // Status 2 with no JSON document, since help takes no --json.
    fprintf(stderr, "camfw help: no command '%s' (see 'camfw --help')\n", help_topic.c_str());
    return EXIT_USAGE;
  }
  // Only a subcommand CLI11 parsed runs, and the first one found returns, so no second command
  // runs.
  for (const auto& [command, sub] : defined) {
    // Commands that were not given are skipped.
    if (!sub->parsed()) continue;
    std::string why = misplaced_stream(sub);
    // Replaces any misplaced '-' reason, so this one is shown when both are wrong.
    if (sub->count("--quiet") > 0 && sub->count("--verbose") > 0) why = "-q and -v together: choose one";
    if (!why.empty()) {
      std::string said = why + " (see 'camfw " + command->name + " --help')";
      fprintf(stderr, "camfw %s: %s\n", command->name, said.c_str());
      return usage_error(json, command->name, said);
    }
    // Stays 2 if run throws before it returns.
    int status = EXIT_USAGE;
    try {
      status = command->run(options);
    } catch (const std::exception& error) {
      // A fault of camfw's own, never the package's verdict: said, and status 2, never an abort.
      status = fail(command->name, std::string("internal error (") + error.what() + "); the command did not finish",
                    EXIT_USAGE);
    }
    // A command's status 2 gets the JSON error document unless the command wrote one. 0 and 1 pass
    // through unchanged.
    return status == EXIT_USAGE ? usage_error(json, command->name) : status;
  }
  return EXIT_USAGE;  // require_subcommand(1) leaves no other way
}
