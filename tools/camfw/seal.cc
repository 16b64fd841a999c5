// camfw seal: makes an encrypted package from a plain one, as the camera's installer expects it.
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/io.h"
#include "camera/package.h"
#include "camera/signed_package.h"
#include "decrypt/boundary.h"
#include "decrypt/fd.h"
#include "decrypt/format.h"
#include "decrypt/openssl_owners.h"
#include "decrypt/sha256.h"
#include "tools/camfw/camera_view.h"
#include "tools/camfw/camfw.h"
#include "tools/camfw/content.h"
#include "tools/camfw/input.h"
#include "tools/camfw/interruption.h"
#include "tools/camfw/json.h"
#include "tools/camfw/messages.h"
#include "tools/camfw/output_file.h"
#include "tools/camfw/progress.h"
#include "tools/camfw/seal_record.h"
#include "tools/camfw/signing.h"
#include "tools/camfw/survey.h"
#include "tools/camfw/temporary_folder.h"

namespace fs = std::filesystem;

namespace {

// A file whose size as sealed reaches this limit is refused, and so is the flash image; the
// comparison is >=, so a file landing exactly on it is refused too.
constexpr std::uint64_t LIMIT = MAX_FILE_SIZE;

// One item under setup/ as the listing gives it; its kind decides how write_package makes it. The
// size counts only for files and link_target only for links.
struct Entry {
  std::string relative;  // below setup/
  // A plain_file is copied without encryption, while a file is encrypted.
  enum Kind { folder, file, plain_file, link } kind;
  mode_t mode;
  unsigned long long size;
  std::string link_target;
};

// Looks through SRC/setup, as the package listing gives it, and says what it would write, refusing
// what the camera cannot take.
class SetupScan {
 public:
  // The boundary of setup/ is taken once here and used by take_link to check where each link
  // actually resolves.
  SetupScan(const std::string& src, const std::string& setup, Camera camera, bool allow_setuid)
      : src_(src), setup_(setup), tree_(boundary_of(setup.c_str())), camera_(camera), allow_setuid_(allow_setuid) {}

  // A listing that cannot be read still lets the entries it did list be taken, so their refusals
  // are reported along with the unreadable one.
  void scan() {
    std::vector<ListedEntry> listed;
    std::string unreadable;
    if (!list_package(src_, listed, unreadable)) refuse(unreadable, KIND_UNREADABLE, "cannot be read");
    for (const ListedEntry& entry : listed) {
      std::string prefix = std::string(SETUP_NAME) + "/";
      if (entry.path == SETUP_NAME && entry.kind == ListedEntry::Kind::folder) setup_mode = entry.mode;
      // Only paths below setup/ are taken, with the prefix stripped; for example, setup/bin/run
      // becomes bin/run.
      if (entry.path.rfind(prefix, 0) == 0) take(entry, entry.path.substr(prefix.size()));
    }
  }

  // These are kept in listing order, and write_package creates them in that order, so a folder
  // must come before what it holds.
  std::vector<Entry> entries;
  mode_t setup_mode = 0755;  // setup/'s own, as listed
  std::vector<Problem> refusals;
  // The plain size of every file taken; with the flash image's size it becomes the progress total.
  unsigned long long bytes = 0;

 private:
  // Folders are always accepted, files are checked for size and then for setuid bits, links go
  // through take_link, and anything else is refused.
  void take(const ListedEntry& listed, const std::string& relative) {
    std::string path = setup_ + "/" + relative;
    switch (listed.kind) {
      case ListedEntry::Kind::folder:
        entries.push_back({relative, Entry::folder, listed.mode, 0, ""});
        return;
      case ListedEntry::Kind::link:
        return take_link(path, relative, listed.target);
      case ListedEntry::Kind::file: {
        bool plain = is_plain(listed.path);
        // The size compared is what sealed_size reckons for this camera and name, not the plain
        // size, so a file just under the limit in plain form can still be refused.
        if (sealed_size(camera_, listed.path, listed.size) >= LIMIT) {
          return refuse(SETUP_NAME + ("/" + relative), KIND_TOO_LARGE, "too large: the camera takes files under 2 GiB");
        }
        // The mode goes into the package (and into its signature) as it is.
        if ((listed.mode & (S_ISUID | S_ISGID)) != 0 && !allow_setuid_) {
          return refuse(SETUP_NAME + ("/" + relative), KIND_SETUID,
                        "setuid or setgid; a camera package rarely needs it: --allow-setuid if this one does");
        }
        // Only accepted files add to bytes, so a refused file does not count toward the progress
        // total.
        entries.push_back({relative, plain ? Entry::plain_file : Entry::file, listed.mode, listed.size, ""});
        bytes += listed.size;
        return;
      }
      case ListedEntry::Kind::other:
        return refuse(SETUP_NAME + ("/" + relative), KIND_NOT_REGULAR, "a special file, not a regular one");
    }
  }

  // The checks run in this order: an absolute target, then a link whose end cannot be opened, then
  // one resolving outside setup/, then one reaching a plain file. The first check that matches
  // decides the refusal.
  void take_link(const std::string& path, const std::string& relative, const std::string& target) {
    std::string named = SETUP_NAME + ("/" + relative);
    // An absolute target is refused without looking at this machine, since on the camera it
    // resolves against a different root.
    if (!target.empty() && target[0] == '/') {
      return refuse(named, KIND_OUTSIDE, "an absolute link: on the camera it leads elsewhere");
    }
    // For a link with no end, the target text joined to the link's folder decides the kind.
    // Example: setup/lib/x pointing to ../../etc normalizes outside setup/, so it is refused as
    // leading out.
    if (!open_handle(path.c_str())) {
      // Nothing at the end: say whether it would have led into the tree, by its text.
      std::string lexical = (fs::path(path).parent_path() / target).lexically_normal().string();
      // The trailing slash keeps a sibling such as setup2/ from passing as a prefix of setup/.
      std::string tree = fs::path(setup_).lexically_normal().string() + "/";
      bool inside = lexical.rfind(tree, 0) == 0;
      return refuse(named, inside ? KIND_LINK_TO_NOTHING : KIND_OUTSIDE,
                    inside ? "a link to nothing" : "a link out of the tree");
    }
    // Here the resolved location is checked, which catches a relative target that climbs out of
    // the tree through other links.
    if (!path_lies_within(tree_, path.c_str())) return refuse(named, KIND_OUTSIDE, "a link out of the tree");
    // The camera never decrypts a plain file under another name, and refuses the name.
    struct stat target_status, plain_status;
    // Device and inode are compared, so any route to the same plain file is caught, whatever name
    // the link uses.
    for (const std::string& plain : plain_files_in(setup_)) {
      if (stat(path.c_str(), &target_status) == 0 && stat(plain.c_str(), &plain_status) == 0 &&
          target_status.st_dev == plain_status.st_dev && target_status.st_ino == plain_status.st_ino) {
        return refuse(named, KIND_PLAIN_ELSEWHERE,
                      "a link to the plain file " + plain.substr(setup_.size() + 1) + ", which the camera refuses");
      }
    }
    // A link keeps its relative target text as written; its mode and size stay zero because the
    // link is recreated, not copied.
    entries.push_back({relative, Entry::link, 0, 0, target});
  }

  // Each refusal is collected rather than ending the scan, so one run reports every problem in the
  // tree.
  void refuse(const std::string& in_src, const char* kind, const std::string& why) {
    refusals.push_back(problem_at(src_, in_src, kind, why));
  }

  std::string src_, setup_;
  Boundary tree_;
  Camera camera_;
  bool allow_setuid_;
};

// One file of the sealed package: copied from `from` to the new file `to`, encrypted unless `plain`,
// `trailer` after it, and given `mode`.
struct FileToSeal {
  std::string from, to;
  mode_t mode;
  bool plain;
  std::string trailer;
};

// The SHA-256 of a file's plain content, and of its bytes as sealed.
struct Digests {
  // plain hashes the bytes read, while sealed hashes every byte written, including padding and the
  // trailer.
  std::string plain, sealed;
  // sealed_size therefore includes padding and the trailer, and plain_size is the file as read.
  std::uint64_t sealed_size = 0, plain_size = 0;
};

// Writes the file chunk by chunk with the loaded key, and its digests. Memory stays the same
// whatever the file's size.
bool write_file(const FileToSeal& file, Progress& progress, Digests& digests) {
  const auto& [from, to, mode, plain, trailer] = file;
  const PackageKey& key = package_key();
  Sha256 digest, sealed;
  // The buffers are static to keep them off the stack and are reused by every call. The output
  // buffer has two cipher blocks beyond the chunk because EVP_EncryptUpdate may emit more than it
  // is given in one call.
  static unsigned char input[DECRYPT_CHUNK_SIZE];
  static unsigned char output[DECRYPT_CHUNK_SIZE + 2 * CIPHER_BLOCK_SIZE];
  // Listed as a regular file; opened so that something put in its place since cannot hang seal.
  Fd in(open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  struct stat status;
  // The regular-file test runs only when the open succeeded; a failed open reaches the next check
  // with its errno intact.
  if (in && (fstat(in.get(), &status) != 0 || !S_ISREG(status.st_mode))) {
    return fail("seal", "cannot copy " + from + ": no longer a regular file", false);
  }
  // O_EXCL never writes through anything already there, and mode 0600 keeps the file private until
  // fchmod gives it its mode at the end.
  Fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!in || !out) return fail("seal", "cannot copy " + from + ": " + strerror(errno), false);
  // The context is made even for plain files but is initialised only when encrypting.
  CipherContext context = new_cipher_context();
  if (!plain &&
      (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.key.data(), key.iv.data()) != 1)) {
    return fail("seal", "the cipher cannot be set up", false);
  }
  // Each piece as sealed: written, hashed and counted.
  std::uint64_t written = 0, plain_size = 0;
  // Every byte goes through put, so the sealed digest and the written count match exactly what
  // reaches the file, including the final block and the trailer.
  auto put = [&](const void* piece, size_t length) {
    sealed.add(static_cast<const unsigned char*>(piece), length);
    written += length;
    return write_all(out.get(), piece, length);
  };
  for (;;) {
    if (interrupting_signal() != 0) return false;  // the caller says so, and nothing is left
    // A result of 0 means the end of the file and leaves the loop, and a negative result is a read
    // error.
    ssize_t got = read_full(in.get(), input, sizeof input);
    if (got < 0) return fail("seal", "cannot read " + from + ": " + strerror(errno), false);
    if (got == 0) break;
    // The plain digest and size are taken before encryption, so they describe the file as it lies
    // in SRC.
    digest.add(input, static_cast<size_t>(got));
    plain_size += static_cast<std::uint64_t>(got);
    // produced starts as got so that a plain file writes its input unchanged. EVP_EncryptUpdate
    // replaces it with the output count, which CBC's buffering shifts. Example: 100 bytes in give
    // 96 out, and 4 are held for the next call.
    int produced = static_cast<int>(got);
    const unsigned char* piece = input;
    if (!plain) {
      if (EVP_EncryptUpdate(context.get(), output, &produced, input, static_cast<int>(got)) != 1) {
        return fail("seal", "encryption failed on " + from, false);
      }
      piece = output;
    }
    if (!put(piece, static_cast<size_t>(produced))) {
      return fail("seal", "cannot write " + to + ": " + strerror(errno), false);
    }
    // Progress counts plain bytes read, matching the plain total given to Progress.
    progress.advance(static_cast<std::uint64_t>(got));
  }
  // For a plain file, produced stays 0, so the put below writes nothing before the trailer.
  // EVP_EncryptFinal_ex pads by default, so a 1000-byte file seals to 1008 bytes, and a 1024-byte
  // file seals to 1040 bytes.
  int produced = 0;
  if (!plain && EVP_EncryptFinal_ex(context.get(), output, &produced) != 1) {
    return fail("seal", "encryption failed on " + from, false);
  }
  // The order is final block, then the trailer unencrypted after the ciphertext, then the mode,
  // then a checked close, so an error reported only at close still fails the file.
  if (!put(output, static_cast<size_t>(produced)) || !put(trailer.data(), trailer.size()) ||
      fchmod(out.get(), mode) != 0 || !close_checked(out)) {
    return fail("seal", "cannot write " + to + ": " + strerror(errno), false);
  }
  // sealed_size is the written count, trailer included.
  digests = {digest.hex(), sealed.hex(), written, plain_size};
  // An empty hex digest is taken to mean the hashing failed.
  if (digests.plain.empty() || digests.sealed.empty()) return fail("seal", "cannot hash " + from, false);
  return true;
}

bool parse_trailer_option(const std::string& hex, std::string& trailer) {
  // No --trailer leaves the trailer empty, which is the case for cameras with sealcheck.
  if (hex.empty()) return true;
  unsigned char bytes[FLASH_TRAILER_SIZE];
  // The hex must decode to exactly FLASH_TRAILER_SIZE bytes; anything decode_hex rejects for that
  // size is a usage error.
  if (!decode_hex(hex, bytes, sizeof bytes)) return false;
  trailer.assign(reinterpret_cast<const char*>(bytes), sizeof bytes);
  return true;
}

// What seal is to write: the setup tree's entries and the flash image, all of them refusable.
struct Plan {
  std::string src, setup, flash, out, manifest, sealed_manifest;
  std::string trailer;
  Camera camera = Camera::without_sealcheck;
  bool has_setup = false, has_flash = false;
  mode_t setup_mode = 0755;
  std::vector<Entry> entries;
  unsigned long long bytes = 0, flash_size = 0;
  std::vector<Problem> refusals;  // each thing the camera cannot take; nothing is written then
};

// The hand-over runs setup/check and setup/patch: a package without them, or with something the
// camera cannot run (a package sealed already, say), is refused before anything is written.
void refuse_bad_handover(Plan& plan) {
  // Each hand-over program gets at most one problem, checked in this order: missing or not
  // regular, then without any execute bit, then not a program the camera can run. stat follows
  // links, so a link to a regular file passes the first check.
  for (const char* name : HANDOVER_PROGRAM_NAMES) {
    std::string file = std::string(SETUP_NAME) + "/" + name, path = plan.src + "/" + file;
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      plan.refusals.push_back(problem_at(plan.src, file, KIND_HANDOVER_MISSING, "missing; the hand-over runs it"));
    } else if ((status.st_mode & 0111) == 0) {
      plan.refusals.push_back(
          problem_at(plan.src, file, KIND_NOT_EXECUTABLE, "not executable; the hand-over runs it (chmod +x)"));
    } else if (!is_camera_program(path, false)) {
      plan.refusals.push_back(problem_at(
          plan.src, file, KIND_NOT_A_PROGRAM,
          "not a #! script or an ELF executable, so the camera cannot run it (is the package sealed already?)"));
    }
  }
}

// Looks through SRC and fills the plan: 0, or the exit status when it cannot be sealed.
int plan_seal(const SealOptions& options, Plan& plan) {
  // One of --trailer or --sealcheck must be given, because the two kinds of camera need different
  // flash images.
  if (options.trailer_hex.empty() && !options.sealcheck) {
    return fail("seal", MSG_SAY_WHICH_CAMERA, EXIT_USAGE);
  }
  if (!parse_trailer_option(options.trailer_hex, plan.trailer)) {
    return fail("seal", "--trailer takes exactly 8 bytes as 16 hex digits", EXIT_USAGE);
  }
  plan.camera = options.sealcheck ? Camera::with_sealcheck : Camera::without_sealcheck;
  plan.src = without_trailing_slash(options.src);
  plan.out = without_trailing_slash(options.out);
  // The default manifest sits beside OUT; for example, an OUT of pkg/ becomes pkg, so the manifest
  // is pkg.sha256.
  plan.manifest = options.manifest.empty() ? plan.out + ".sha256" : options.manifest;
  plan.sealed_manifest = sealed_manifest_of(plan.manifest);
  plan.setup = plan.src + "/" + SETUP_NAME;
  plan.flash = plan.src + "/" + FLASH_NAME;
  std::error_code error;
  // The error_code overloads make a missing or unreadable path count as false instead of throwing.
  if (!fs::is_directory(plan.src, error)) return fail("seal", plan.src + ": not a folder", EXIT_USAGE);
  plan.has_setup = fs::is_directory(plan.setup, error);
  plan.has_flash = fs::exists(plan.flash, error);
  if (!plan.has_setup && !plan.has_flash) {
    return fail("seal", plan.src + " holds neither setup/ nor flash.bin", EXIT_USAGE);
  }
  // OUT inside SRC would be sealed into the next package made from SRC.
  std::string out_parent = fs::path(plan.out).parent_path().string();
  // OUT's parent folder is what must lie outside SRC; an OUT with no folder part means the current
  // folder.
  if (path_lies_within(boundary_of(plan.src.c_str()), out_parent.empty() ? "." : out_parent.c_str())) {
    return fail("seal", plan.out + " lies inside " + plan.src + ", which seal never changes; name a folder elsewhere",
                EXIT_USAGE);
  }
  // symlink_status makes even a dangling link at one of these names count as existing.
  for (const std::string& taken : {plan.out, plan.manifest, plan.sealed_manifest}) {
    if (fs::exists(fs::symlink_status(taken, error))) {
      return fail("seal", taken + " exists already; nothing is overwritten", EXIT_USAGE);
    }
  }
  std::string parent = fs::path(plan.out).parent_path().string();
  if (parent.empty()) parent = ".";
  // Write and search permission on the parent are needed, because the staging folder is made there
  // and later takes OUT's name there.
  if (access(parent.c_str(), W_OK | X_OK) != 0) {
    return fail("seal", "cannot create " + plan.out + ": " + parent + ": " + strerror(errno), EXIT_USAGE);
  }
  // Other names in SRC only get a note; they are left out rather than refused.
  for (const auto& item : fs::directory_iterator(plan.src, error)) {
    std::string name = item.path().filename().string();
    if (name != SETUP_NAME && name != FLASH_NAME) {
      note("seal", "left out " + item.path().string() + ": not part of a package");
    }
  }

  // The tree is scanned only when setup/ exists, and its refusals come first, so the hand-over and
  // flash problems are listed after them.
  SetupScan tree(plan.src, plan.setup, plan.camera, options.allow_setuid);
  if (plan.has_setup) tree.scan();
  plan.refusals = std::move(tree.refusals);
  // This runs even without setup/, so a package holding only flash.bin is refused for the missing
  // hand-over programs.
  refuse_bad_handover(plan);
  if (!plan.has_flash) {
    // The flash image is required even though the earlier check accepts setup/ alone; this problem
    // is built directly, naming FLASH_NAME.
    plan.refusals.push_back(
        {FLASH_NAME, KIND_MISSING, plan.src + ": no " + FLASH_NAME + "; the installer decrypts the flash image"});
  }
  if (plan.has_flash) {
    struct stat status;
    if (stat(plan.flash.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      plan.refusals.push_back(problem_at(plan.src, FLASH_NAME, KIND_NOT_REGULAR, "not a regular file"));
    } else if (sealed_size(plan.camera, FLASH_NAME, static_cast<std::uint64_t>(status.st_size)) >= LIMIT) {
      plan.refusals.push_back(
          problem_at(plan.src, FLASH_NAME, KIND_TOO_LARGE, "too large: the camera takes files under 2 GiB"));
    } else {
      plan.flash_size = static_cast<unsigned long long>(status.st_size);
    }
  }
  // Entries are moved into the plan even when refusals exist, because the caller checks the
  // refusals before writing anything.
  plan.entries = std::move(tree.entries);
  plan.setup_mode = tree.setup_mode;
  plan.bytes = tree.bytes;
  return 0;
}

// The digests of every file, by its path in the package: the manifest's and the sealed manifest's.
struct Manifests {
  // Both maps are keyed by the file's path in the package, such as setup/check or flash.bin.
  Manifest plain, sealed;
  std::uint64_t sealed_bytes = 0;                  // of the files, as sealed
  nlohmann::json files = nlohmann::json::array();  // each file as --json lists it
  // add always returns true, so it can be chained with && after write_file.
  bool add(const std::string& file, bool encrypted, const Digests& digests) {
    plain[file] = digests.plain;
    sealed[file] = digests.sealed;
    sealed_bytes += digests.sealed_size;
    files.push_back({{"path", file},
                     {"status", encrypted ? "encrypted" : "plain"},
                     {"size", digests.sealed_size},
                     {"plain_size", digests.plain_size}});
    return true;
  }
};

// Writes the sealed package into the staging folder, collecting each file's digests.
bool write_package(const Plan& plan, const std::string& staging, Manifests& manifests) {
  // The total is plain bytes, because write_file advances the progress by plain bytes read.
  Progress progress("camfw seal: sealing", plan.bytes + plan.flash_size, Progress::Shows::rate_and_time_left);
  // setup/ itself heads the list of folders, so its listed mode is applied too. Every folder is
  // made with mode 0700 and given its own mode only at the end.
  std::vector<std::pair<std::string, mode_t>> folders = {{staging + "/" + SETUP_NAME, plan.setup_mode}};
  // Without setup/, this folder is never made, and the mode loop below is skipped for the same
  // reason.
  if (plan.has_setup && mkdir(folders[0].first.c_str(), 0700) != 0) {
    return fail("seal", "cannot write " + folders[0].first + ": " + strerror(errno), false);
  }
  for (const Entry& entry : plan.entries) {
    std::string from = plan.setup + "/" + entry.relative, to = staging + "/" + SETUP_NAME + "/" + entry.relative;
    bool done = true;
    switch (entry.kind) {
      case Entry::folder:
        done = mkdir(to.c_str(), 0700) == 0;
        // The folder is recorded even when mkdir failed; done is false then, and the loop returns
        // before any mode is set.
        folders.emplace_back(to, entry.mode);
        break;
      case Entry::link:
        done = symlink(entry.link_target.c_str(), to.c_str()) == 0;
        break;
      case Entry::file:
      case Entry::plain_file: {
        Digests digests;
        // Setup files get no trailer; only the flash image does.
        if (!write_file({from, to, entry.mode, entry.kind == Entry::plain_file, ""}, progress, digests)) return false;
        manifests.add(std::string(SETUP_NAME) + "/" + entry.relative, entry.kind == Entry::file, digests);
        break;
      }
    }
    if (!done) return fail("seal", "cannot write " + to + ": " + strerror(errno), false);
  }
  Digests flash;
  // The flash image is always encrypted, written with mode 0644, and carries the trailer.
  if (plan.has_flash &&
      !(write_file({plan.flash, staging + "/" + FLASH_NAME, 0644, false, plan.trailer}, progress, flash) &&
        manifests.add(FLASH_NAME, true, flash))) {
    return false;
  }
  // Modes last, inner folders first, so that a read-only folder is filled before it closes.
  if (plan.has_setup) {
    // Reversing the creation order sets the children first. Example: with setup 0555 and setup/bin
    // 0555, bin is closed before setup, so setting bin's mode is still allowed.
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
      if (chmod(folder->first.c_str(), folder->second) != 0) {
        return fail("seal", "cannot set the mode of " + folder->first + ": " + strerror(errno), false);
      }
    }
  }
  return true;
}

}  // namespace

namespace {

// The JSON document of a seal, made or refused: its files as sealed, or what was refused.
nlohmann::json seal_document(const SealOptions& options, const Plan& plan, bool written) {
  // signed reflects whether a signing option was given, not whether signing took place.
  return {{"schema_version", JSON_SCHEMA_VERSION},
          {"command", "seal"},
          {"package", options.src},
          {"out", options.out},
          {"written", written},
          {"camera_has_sealcheck", plan.camera == Camera::with_sealcheck},
          {"signed", !options.sign_key.empty() || !options.sign_command.empty()},
          {"problems", to_json(plan.refusals)}};
}

// Ends a seal that wrote nothing: the reason on standard error and, with --json, the document.
// `left`: what a failed clean-up left behind (remove_made), which is then named.
int nothing_written(const SealOptions& options, const Plan& plan, const std::string& why,
                    const std::string& left = "") {
  // Example: a why of "cannot compute the key check" gives "cannot compute the key check; nothing
  // written".
  std::string nothing = left.empty() ? "nothing written" : left + "; nothing else written";
  complain("seal", why.empty() ? nothing : why + "; " + nothing);
  if (options.output == Output::json) {
    nlohmann::json document = seal_document(options, plan, false);
    // With refusals, the verdict reads, for example, "SRC: nothing written: 3 refused".
    size_t refused = plan.refusals.size();
    document["verdict"] = plan.src + ": " + nothing + (why.empty() ? "" : ": " + why) +
                          (refused == 0 ? "" : ": " + std::to_string(refused) + " refused");
    printf("%s\n", json_text(document).c_str());
  }
  // Every way of writing nothing ends with EXIT_PROBLEMS, whether the package was refused or a
  // write failed.
  return EXIT_PROBLEMS;
}

}  // namespace

// The steps run in this order: load the key, read the signing options, plan, refuse, write into
// staging, sign, record the signature digests, write both manifests, then give the staging folder
// OUT's name. A failure after a manifest is written removes what was made.
int seal_command(const SealOptions& options) {
  // The key is loaded first because write_file and key_check_value both read package_key.
  if (load_package_key("seal", options.key_file) != 0) return EXIT_USAGE;
  bool signing = false;
  Signer signer;
  PackageClaims claims;
  if (signing_from_options("seal", options.sign_key, options.sign_command, options.signing_keys, options.products,
                           options.release, signing, signer, claims) != 0) {
    return EXIT_USAGE;
  }
  signer.timeout_seconds = options.sign_timeout;
  Plan plan;
  // A nonzero result from plan_seal is already an exit status whose message has been printed.
  if (int refused = plan_seal(options, plan); refused != 0) return refused;
  if (!plan.refusals.empty()) {
    for (const Problem& refusal : plan.refusals) complain("seal", "refused " + refusal.message);
    return nothing_written(options, plan, "");
  }

  InterruptionGuard guard;  // interrupted, seal ends through its returns: the half-made package goes
  TemporaryFolder staging(plan.out + ".sealing-XXXXXX");  // takes OUT's name only when whole
  if (staging.path().empty()) {
    return fail("seal", "cannot make a folder beside " + plan.out + ": " + strerror(errno), EXIT_USAGE);
  }
  Manifests manifests;
  if (!write_package(plan, staging.path(), manifests)) {
    // An interruption exits with 128 plus the signal number; SIGINT, for example, gives 130.
    if (int signal = interrupting_signal(); signal != 0) {
      return fail("seal", std::string("interrupted (") + strsignal(signal) + "); nothing written", 128 + signal);
    }
    return nothing_written(options, plan, "");
  }
  // Signing runs after every file is in staging, so the signature covers the finished package and
  // its files land in the same folder.
  if (signing && sign_package("seal", staging.path(), signer, claims) != 0) {
    return nothing_written(options, plan, "");
  }
  // The signature files are sealed bytes too.
  for (const char* name : {SIGNED_MANIFEST_NAME, SIGNATURE_NAME}) {
    std::string hex;
    // With signing, each signature file is read back and its digest added only to the sealed
    // manifest, since these files have no plain form.
    if (signing && (hex = digest_file(staging.path() + "/" + name, false, 0).sealed).empty()) {
      return nothing_written(options, plan, std::string("cannot read back ") + name);
    }
    if (signing) manifests.sealed[name] = hex;
  }
  // The plain manifest holds only the package's own files, so its size is the file count in the
  // verdict.
  const Manifest& manifest = manifests.plain;
  // Both manifests record the camera and a check value of the key, for the commands after seal.
  std::string key_check = key_check_value(package_key());
  if (key_check.empty()) return nothing_written(options, plan, "cannot compute the key check");
  // The trailer hex is empty for cameras with sealcheck, and record_lines then writes the line
  // without a trailer.
  std::string trailer_hex = hex_text(reinterpret_cast<const unsigned char*>(plan.trailer.data()), plan.trailer.size());
  std::string record = record_lines(plan.camera, trailer_hex, key_check), error;
  // The plain manifest is written first; if the sealed one then fails, the plain one is removed,
  // and if the rename fails, both are.
  if (!write_manifest(plan.manifest, manifest, record, error)) {
    return nothing_written(options, plan, "cannot write the manifest " + error);
  }
  if (!write_manifest(plan.sealed_manifest, manifests.sealed, record, error)) {
    return nothing_written(options, plan, "cannot write the sealed manifest " + error, remove_made({plan.manifest}));
  }
  if (!staging.keep_as(plan.out, 0755)) {
    std::string why = "cannot create " + plan.out + ": " + strerror(errno);
    return nothing_written(options, plan, why, remove_made({plan.manifest, plan.sealed_manifest}));
  }
  // The camera is described by whether a trailer was given, matching how write_package built the
  // flash image.
  std::string camera = plan.trailer.empty() ? "flash image without a trailer, for cameras with /usr/bin/sealcheck"
                                            : "flash image with the 8-byte trailer " + trailer_hex +
                                                  ", for cameras without /usr/bin/sealcheck";
  std::string signature = !signing                       ? ""
                          : options.sign_command.empty() ? "; signed with " + shown_name(options.sign_key)
                                                         : "; signed by the signing command";
  if (signing) signature += " (" + claims_text(claims) + ")";
  // The verdict counts bytes twice: as sealed, with padding, trailer and signature-free files, and
  // as plain content from the plan.
  std::string verdict = "sealed " + plan.out + ": " + std::to_string(manifest.size()) + " files, " +
                        std::to_string(manifests.sealed_bytes) + " bytes as sealed (" +
                        std::to_string(plan.bytes + plan.flash_size) + " of plain content); " + camera + signature +
                        "; manifest " + plan.manifest + ", sealed manifest " + plan.sealed_manifest +
                        " (sha256sum -c in " + plan.out + " checks it)";
  if (options.output == Output::json) {
    nlohmann::json document = seal_document(options, plan, true);
    if (!plan.trailer.empty()) document["trailer_hex"] = trailer_hex;
    document["manifest"] = plan.manifest;
    document["sealed_manifest"] = plan.sealed_manifest;
    document["files"] = manifests.files;
    document["sealed_bytes"] = manifests.sealed_bytes;
    document["plain_bytes"] = plan.bytes + plan.flash_size;
    if (signing) document["signed_for"] = claims_json(claims);
    document["verdict"] = verdict;
    printf("%s\n", json_text(document).c_str());
    return EXIT_CLEAN;
  }
  // The text listing names only files: setup files in plan order, then flash.bin last, while
  // folders and links are left out.
  std::vector<Passed> written;
  for (const Entry& entry : plan.entries) {
    if (entry.kind == Entry::file || entry.kind == Entry::plain_file) {
      written.push_back(
          {std::string(SETUP_NAME) + "/" + entry.relative, entry.kind == Entry::file ? "encrypted" : "plain"});
    }
  }
  written.push_back({FLASH_NAME, plan.trailer.empty() ? "encrypted" : "encrypted, trailer " + trailer_hex});
  print_problems(with_passed(plan.out, {}, written));
  print_line(verdict);
  return EXIT_CLEAN;
}
