/*
 * Turns simcam's command line into an Options record. parse_options walks argv from its first
 * argument, looks each leading option up by its exact spelling in a table, takes the next argument
 * as its value when the entry says so, and hands it to the entry's taker, which stores it and says
 * whether it is acceptable. The first argument not starting with '-' ends the options: it and the
 * next one are the installer and the package, and anything after them must follow "--". A refusal
 * prints one line on standard error and makes parse_options return false; so does help, but with
 * `help` set.
 */
#include "tools/simcam/options.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "camera/signed_package.h"
#include "tools/simcam/stream.h"

namespace {

// Printed to standard output for -h or --help, and to standard error when the installer or the
// package is missing.
constexpr const char* USAGE = R"(usage: simcam [options] INSTALLER PACKAGE [-- INSTALLER-ARGUMENT...]

Runs INSTALLER in a simulated camera on a copy of PACKAGE, a folder holding setup/ and flash.bin
(and, optionally, flash.pkg), and prints a report. The camera is a sandbox (bubblewrap) that a
hostile package cannot leave: a root of its own with busybox for its userland, root there only in a
user namespace and without the right to mount, no network but its own loopback, no terminal, no
process or file of the workstation. Any user may run it (where the machine allows user namespaces).

  --sealcheck           the camera has the verification tool /usr/bin/sealcheck (default: not)
  --onvif VALUE         run with IS_ONVIF=VALUE (default: IS_ONVIF unset)
  --stdin FILE          the installer's standard input (default: simcam's own, unless a terminal)
  --emulator PROGRAM    start the installer through PROGRAM, e.g. qemu-arm-static; with qemu-arm-static
                        the camera's busybox is an ARM build too, where this machine has one
  --vm                  run the camera in an emulated ARM machine instead (qemu-system-arm, Debian's
                        ARMv7 kernel, a busybox initramfs): a kernel of its own, the stronger boundary,
                        for an ARM camera build's installer; --sealcheck, --onvif, --stdin, --outside,
                        --camera-state, --camera-release-floor, --timeout, --memory-limit, --keep,
                        --results and the table's options work as without it
  --vm-init PROGRAM     simcam's init for that machine (default: simcam-vm-init beside INSTALLER, or
                        in the folder above it, where a camera build lays it)
  --wrap "COMMAND"      start the installer (and its emulator) through COMMAND, split at blanks,
                        e.g. a measuring or profiling tool; may be given more than once. What it
                        writes into /mnt/wrap comes back in the results folder's wrap/
  --trace-with PROGRAM  start the installer under a tracer, e.g. the build's trace_run
  --break-shell         remove /bin/sh once the RAM disk is remounted, so the hand-over fails
  --ramdisk-room KIB    once the installer has remounted the RAM disk, hold it to what it holds then
                        plus KIB (a multiple of 4) instead of the remount's 2G, so that a package can
                        fill it in little time and memory; the report shows the smaller size
  --outside DIR         lay the contents of DIR beside the RAM disk, at /mnt/outside, and report
                        whether each of its files is left as it was (for trying hostile packages)
  --camera-state DIR    lay DIR's files at the camera's paths before the run (DIR/etc/F at /etc/F):
                        regular files below etc/ and var/ only, at most 64 of 16 KiB each
  --camera-release-floor N
                        lay the release file of the installer's build (noted beside it) holding N
                        before the run; the report says the floor before and after the run
  --timeout SECONDS     end the camera whole after SECONDS (default 300, five minutes)
  --memory-limit MIB    bound the memory of the whole sandbox (every page it holds, a memfd's and the
                        RAM disk's included, and no swap) to MIB MiB (default 3072: the RAM disk's
                        2 GiB and 1 GiB more); a package that passes it ends the run, out_of_memory.
                        Needs root (a cgroup of its own); for anyone else, simcam says at once that
                        memory is bounded per process only
  --keep DIR            copy the RAM disk's final contents into DIR (a new folder), after the
                        findings; what cannot be kept there is named
  --results DIR         write the findings as files into DIR (a new folder), for scripts
  --table-fd N          write the fate table (the findings as data) to descriptor N, for tools
  --digests             with the table: the SHA-256 of every file of the package afterwards
  --sealed-digests      with the table: the SHA-256 of every file of the package as simcam read it
                        from the package folder and sent it in (outside the sandbox)
  --progress            with the table: progress records of long steps before it
  --quiet               print no report
  -h, --help            this text

The installer's environment: PATH, HOME, IS_ONVIF as --onvif sets it, and from simcam's own
OPENSSL_CONF, the sanitizers' ASAN_OPTIONS, UBSAN_OPTIONS and LSAN_OPTIONS, and INSTALLER_KEY_FD,
INSTALLER_SIGNING_KEY, INSTALLER_PRODUCT and INSTALLER_RELEASE_FLOOR (through which camfw hands its
workstation installer the key and the camera's policy); nothing else.
The descriptor INSTALLER_KEY_FD names reaches the installer alone. With --vm: PATH, HOME and IS_ONVIF
only (a camera build carries its key and policy).

Exit status: the installer's; 1 when the sandbox ran out of its memory (--memory-limit) or, with --vm,
the camera's kernel panicked; 2 when the camera cannot be made, fails, runs out of its time or is
interrupted (then it says why).
)";

// Returns false so that a parser step can report and fail in a single `return refuse(...)`.
bool refuse(const std::string& message) {
  fprintf(stderr, "simcam: %s\n", message.c_str());
  return false;
}

// Splits at any run of whitespace through stream extraction, so leading and trailing blanks vanish
// and no quoting is honoured: "strace  -f" gives {"strace", "-f"}, and blank text gives no words.
std::vector<std::string> split_at_blanks(const std::string& text) {
  std::istringstream words(text);
  std::vector<std::string> split;
  for (std::string word; words >> word;) split.push_back(word);
  return split;
}

using Taker = std::function<bool(Options&, const std::string& value)>;
// takes_value decides whether the next argument is consumed; a taker returning false makes
// parse_options print "needs" followed by `needs`. The flags' takers return the true they assign,
// so their empty `needs` is never shown.
struct Option {
  bool takes_value;
  const char* needs;  // what its value is, for the message when it is missing
  Taker take;
};

// Built once, on the first call. The lookup is by exact key, so an abbreviation or a "--onvif=x"
// form is an unknown option.
const std::map<std::string, Option>& options_table() {
  static const std::map<std::string, Option> table = {
      {"--sealcheck", {false, "", [](Options& o, const std::string&) { return o.sealcheck = true; }}},
      {"--onvif",
       {true, "a value", [](Options& o, const std::string& v) { return (o.onvif = v, o.onvif_set = true); }}},
      {"--stdin",
       {true, "a file", [](Options& o, const std::string& v) { return (o.stdin_file = v, o.stdin_given = true); }}},
      {"--emulator", {true, "a program", [](Options& o, const std::string& v) { return (o.emulator = v, true); }}},
      {"--vm", {false, "", [](Options& o, const std::string&) { return o.vm = true; }}},
      {"--vm-init", {true, "a program", [](Options& o, const std::string& v) { return (o.vm_init = v, true); }}},
      {"--wrap",
       {true, "a command",
        [](Options& o, const std::string& v) {
          // Every --wrap appends to the same list, so "--wrap a --wrap 'b c'" yields {"a", "b",
          // "c"}: one command line, not two.
          for (const std::string& word : split_at_blanks(v)) o.wraps.push_back(word);
          return true;
        }}},
      {"--trace-with", {true, "a program", [](Options& o, const std::string& v) { return (o.tracer = v, true); }}},
      {"--break-shell", {false, "", [](Options& o, const std::string&) { return o.break_shell = true; }}},
      {"--ramdisk-room",
       {true, "a number of KiB, a multiple of 4",
        [](Options& o, const std::string& v) {
          // Leading zeros are taken, as a shell's arithmetic takes them.
          std::size_t first = std::min(v.find_first_not_of('0'), v.empty() ? 0 : v.size() - 1);
          // `first` is the first non-zero digit, clamped to the last character so that all zeros
          // keep one: "0040" gives "40", "000" gives "0". Empty text is refused before its value
          // is read. Only a multiple of 4 passes, e.g. 8 but not 6, and the flag is set last, only
          // once every check has held.
          return !v.empty() && number_field(v.substr(first), o.ramdisk_room_kib, 1ULL << 40) &&
                 o.ramdisk_room_kib % 4 == 0 && (o.ramdisk_room_set = true);
        }}},
      {"--outside", {true, "a folder", [](Options& o, const std::string& v) { return (o.outside = v, true); }}},
      {"--camera-state",
       {true, "a folder", [](Options& o, const std::string& v) { return (o.camera_state = v, true); }}},
      {"--camera-release-floor",
       {true, "a release number",
        [](Options& o, const std::string& v) {
          // The flag is set only when the text parses as a release number, so release_floor counts
          // only with release_floor_set.
          return release_floor_of_text(v, o.release_floor) && (o.release_floor_set = true);
        }}},
      {"--timeout",
       {true, "a number of seconds",
        [](Options& o, const std::string& v) {
          // Zero is refused along with anything number_field rejects, so a run always gets at
          // least one second.
          return number_field(v, o.timeout_seconds, 1ULL << 31) && o.timeout_seconds > 0;
        }}},
      {"--memory-limit",
       {true, "a number of MiB, 64 or more",
        [](Options& o, const std::string& v) {
          // Values below 64 are refused, so 0, which Options reads as the default limit, can only
          // come from leaving the option out.
          return number_field(v, o.memory_limit_mib, 1ULL << 30) && o.memory_limit_mib >= 64;
        }}},
      {"--keep", {true, "a folder", [](Options& o, const std::string& v) { return (o.keep = v, true); }}},
      {"--results", {true, "a folder", [](Options& o, const std::string& v) { return (o.results = v, true); }}},
      {"--table-fd",
       {true, "a descriptor",
        [](Options& o, const std::string& v) {
          // Parsed into a 64-bit temporary first; number_field's bound of 2^20 keeps the cast to
          // int in range. Whether the descriptor is open is not checked here.
          std::uint64_t fd = 0;
          return number_field(v, fd, 1 << 20) && (o.table_fd = static_cast<int>(fd), true);
        }}},
      {"--digests", {false, "", [](Options& o, const std::string&) { return o.digests = true; }}},
      {"--sealed-digests", {false, "", [](Options& o, const std::string&) { return o.sealed_digests = true; }}},
      {"--progress", {false, "", [](Options& o, const std::string&) { return o.progress = true; }}},
      {"--quiet", {false, "", [](Options& o, const std::string&) { return o.quiet = true; }}},
  };
  return table;
}

}  // namespace

void print_usage(FILE* to) { fputs(USAGE, to); }

// The caller tells help from failure by `help`: false with help set means print the usage and
// succeed, false without it means a message was already printed.
bool parse_options(int argc, char** argv, Options& options, bool& help) {
  help = false;
  int at = 1;
  for (; at < argc; ++at) {
    std::string arg = argv[at];
    // Only options before -h have been applied; an error in an earlier option wins over help.
    // After the installer, -h is no longer an option but an unexpected argument.
    if (arg == "-h" || arg == "--help") {
      help = true;
      return false;
    }
    // "--" only separates the installer's own arguments, so it may not come before the installer
    // and the package.
    if (arg == "--") return refuse("the installer and the package come before --");
    // An empty argument also ends the options, and is then taken as the installer's path.
    if (arg.empty() || arg[0] != '-') break;
    auto option = options_table().find(arg);
    if (option == options_table().end()) return refuse("unknown option " + arg + " (see --help)");
    std::string value;
    if (option->second.takes_value) {
      if (at + 1 >= argc) return refuse(arg + " needs " + option->second.needs);
      // The value is taken as it stands, even when it begins with '-', so "--onvif -1" sets
      // IS_ONVIF to "-1".
      value = argv[++at];
    }
    // A value the taker rejects gets the same message as a missing one, naming what the option
    // needs.
    if (!option->second.take(options, value)) return refuse(arg + " needs " + option->second.needs);
  }
  // With fewer than two arguments left, the usage goes to standard error and `help` stays false,
  // so the caller fails.
  if (argc - at < 2) {
    print_usage(stderr);
    return false;
  }
  options.installer = argv[at];
  options.package = argv[at + 1];
  at += 2;
  if (at < argc) {
    // Whatever follows the package must begin with "--"; after it every argument, a further "--"
    // included, goes to the installer unchanged.
    if (std::string(argv[at]) != "--")
      return refuse(std::string("unexpected argument ") + argv[at] + "; installer arguments follow --");
    for (++at; at < argc; ++at) options.args.emplace_back(argv[at]);
  }
  return true;
}
