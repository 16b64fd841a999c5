/*
 * Signs a package's listing and judges one that was signed, for the camfw commands. read_key and
 * load_signing_public_keys take Ed25519 keys from PEM without prompting. sign_with_key signs in
 * process, while sign_with_command runs the user's command with bounded pipes and a deadline, and
 * its signature is verified before use. signing_from_options and policy_from_options turn option
 * combinations into a Signer and PackageClaims or a SigningPolicy, checking the keys early.
 * sign_package then hashes every regular file, builds the manifest with the claims, signs it and
 * writes the manifest before the signature. signature_problems turns check_signed_package's
 * differences into problems using kind_of and reason_of.
 */
#include "tools/camfw/signing.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/formatted.h"
#include "base/io.h"
#include "decrypt/fd.h"
#include "decrypt/openssl_owners.h"
#include "tools/camfw/camfw.h"
#include "tools/camfw/input.h"
#include "tools/camfw/interruption.h"
#include "tools/camfw/messages.h"
#include "tools/camfw/output_file.h"

namespace {

using Key = Pkey;

// Maps each fault to the kind its problem is filed under; both release-file faults share
// KIND_OTHER, and the return after the switch covers a value outside the enumerators.
const char* kind_of(SignatureFault fault) {
  switch (fault) {
    case SignatureFault::unsigned_package:
      return KIND_UNSIGNED;
    case SignatureFault::bad_signature:
      return KIND_BAD_SIGNATURE;
    case SignatureFault::bad_manifest:
      return KIND_BAD_SIGNED_MANIFEST;
    case SignatureFault::unreadable:
      return KIND_UNREADABLE;
    case SignatureFault::not_in_manifest:
      return KIND_NOT_SIGNED;
    case SignatureFault::missing:
      return KIND_SIGNED_MISSING;
    case SignatureFault::changed:
      return KIND_CHANGED_SINCE_SIGNING;
    case SignatureFault::second_name:
      return KIND_SECOND_NAME;
    case SignatureFault::not_for_product:
      return KIND_NOT_FOR_PRODUCT;
    case SignatureFault::older_release:
      return KIND_OLDER_RELEASE;
    case SignatureFault::unreadable_release_file:
    case SignatureFault::bad_release_file:
      return KIND_OTHER;  // a camera's file: camfw takes its floor as a number
  }
  return KIND_OTHER;
}

// camfw's reason for a difference, after "PATH: " (the camera names it in a line of its own form).
const char* reason_of(SignatureFault fault) {
  switch (fault) {
    case SignatureFault::unsigned_package:
      return "missing: the package is not signed";
    case SignatureFault::bad_signature:
      return "bad signature: not signed with the private half of this key";
    case SignatureFault::bad_manifest:
      return "not a signed manifest this camera reads (another version, a line it does not know, a name twice, or "
             "over 10 MiB)";
    case SignatureFault::unreadable:
      return "cannot be read";
    case SignatureFault::not_in_manifest:
      return "not in the signed manifest";
    case SignatureFault::missing:
      return "missing from the signed package";
    case SignatureFault::changed:
      return "changed since signing";
    case SignatureFault::second_name:
      return "second name of a signed file";
    case SignatureFault::not_for_product:
      // This reason and the next end in a space because signature_problems appends the product or
      // the two release numbers after them.
      return "not for product ";
    case SignatureFault::older_release:
      return "older release ";
    case SignatureFault::unreadable_release_file:
    case SignatureFault::bad_release_file:
      return "the release floor cannot be read";
  }
  return "differs from what was signed";
}

// OpenSSL asks this for the passphrase of an encrypted key: camfw never prompts (it runs in scripts,
// where no one answers, and OpenSSL would read the terminal); it notes that a passphrase was asked.
int no_passphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  // Returning -1 tells OpenSSL no passphrase is available, so the read yields no key; read_key
  // then reports the encrypted key from the flag rather than from OpenSSL's error.
  return -1;
}

// Returns null with `why` set when the file cannot be read, when the key is passphrase-protected,
// or when it is not an Ed25519 key of the half asked for.
Key read_key(const std::string& path, bool private_half, std::string& why) {
  std::string text;
  if (!read_input(path, text, why)) {
    why = why_unread(path, why);
    return nullptr;
  }
  // If the memory BIO cannot be made, the key stays null and the caller gets the "not an Ed25519
  // key" message.
  Bio pem(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  bool asked = false;
  Key key(!pem           ? nullptr
          : private_half ? PEM_read_bio_PrivateKey(pem.get(), nullptr, no_passphrase, &asked)
                         : PEM_read_bio_PUBKEY(pem.get(), nullptr, no_passphrase, &asked));
  // The PEM text is wiped once parsed, whether or not parsing worked, so private key material is
  // not left in the string's freed buffer.
  OPENSSL_cleanse(text.data(), text.size());
  // Checked before the key itself: an encrypted key also yields null, and this gives the specific
  // message instead of the generic one.
  if (asked) {
    why = MSG_ENCRYPTED_PRIVATE_KEY;
    return nullptr;
  }
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    why = private_half ? "not an Ed25519 private key in PEM (camfw keygen --signing writes one)"
                       : "not an Ed25519 public key in PEM (the .pub file camfw keygen --signing writes)";
    return nullptr;
  }
  return key;
}

// Ed25519 signs the whole message, so no digest is named at init and the one-shot EVP_DigestSign
// is used; anything but exactly SIGNATURE_SIZE bytes is a failure, and `signature` is left
// untouched then.
bool sign_with_key(const Key& key, const std::string& statement, std::string& signature) {
  unsigned char bytes[SIGNATURE_SIZE];
  size_t length = sizeof bytes;
  DigestContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), bytes, &length, reinterpret_cast<const unsigned char*>(statement.data()),
                     statement.size()) != 1 ||
      length != sizeof bytes) {
    return false;
  }
  signature.assign(reinterpret_cast<char*>(bytes), length);
  return true;
}

// Rebuilds the public key from its raw bytes and checks the whole statement; a signature of the
// wrong size is refused before OpenSSL is asked, and a failed allocation counts as not verifying.
bool signature_verifies_under(const std::string& statement, const std::string& signature, const SigningKey& raw) {
  Key key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
  DigestContext context(EVP_MD_CTX_new());
  return signature.size() == SIGNATURE_SIZE && key && context &&
         EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(statement.data()), statement.size()) == 1;
}

// What is kept of a signing command's output: a signature is 64 bytes, so a little more than that
// tells "wrote N bytes" from a signature; a few KiB of its standard error explain a failure. The rest is
// read and dropped (counted), so that the command never waits on a full pipe and camfw's memory stays
// the same whatever it writes.
constexpr std::size_t KEPT_OUTPUT = 4096;
constexpr std::size_t KEPT_ERRORS = 4096;

// One of the command's output pipes: what was kept of it, how much came, and whether it ended.
struct Drained {
  explicit Drained(std::size_t keep_at_most) : keep(keep_at_most) {}
  Fd fd;
  std::size_t keep;
  std::string kept;
  std::uint64_t total = 0;
};

// Reads what is there now; false at the pipe's end (or a failure, which ends it too).
bool drain(Drained& pipe) {
  // Reads repeatedly until EAGAIN, so one poll readiness empties the pipe; this needs the
  // descriptor nonblocking, which sign_with_command sets, or the last read would block.
  char buffer[65536];
  for (;;) {
    ssize_t got = read(pipe.fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return true;
    // Zero is end of file; any other error is treated the same, ending the pipe.
    if (got <= 0) return false;
    pipe.total += static_cast<std::uint64_t>(got);
    // Example: keep 4096, kept 4000, got 200: room is 96, so 96 bytes are kept while total grows
    // by 200; once kept is full, bytes are only counted.
    std::size_t room = pipe.keep - std::min(pipe.keep, pipe.kept.size());
    pipe.kept.append(buffer, std::min(room, static_cast<std::size_t>(got)));
  }
}

bool nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The syscall returns -1 where pidfd_open is unavailable; that leaves `process` empty, and the
// wait loop then looks for the command's end by polling waitpid.
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Monotonic time, so the deadline does not move when the wall clock is set. Example: 12 s and
// 345678901 ns give 12345 ms.
std::int64_t now_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Runs the user's signing command through /bin/sh in a process group of its own, the statement to sign
// (one line) on its standard input; its standard output and error come through pipes, bounded as
// above, and the whole group is ended after signer.timeout_seconds. Only the command's own text is
// run: nothing from the package is put on its command line. Its text is never shown: it may hold a PIN.
bool sign_with_command(const char* command, const Signer& signer, const std::string& statement,
                       std::string& signature) {
  // Reports errno from the call that just failed and yields false for the caller.
  auto cannot_run = [&] {
    return fail(command, std::string("cannot run the signing command: ") + strerror(errno), false);
  };
  // The statement goes into a memory file written whole before fork, so there is no stdin pipe for
  // the parent to feed; the child rewinds it because the write left the offset at the end.
  Fd input(memfd_create("statement", MFD_CLOEXEC));
  int output_pipe[2], error_pipe[2];
  if (!input || !write_all(input.get(), statement.data(), statement.size())) return cannot_run();
  // Close-on-exec pipes: the child keeps only the copies dup2 places on 1 and 2.
  if (pipe2(output_pipe, O_CLOEXEC) != 0) return cannot_run();
  Drained output(KEPT_OUTPUT), errors(KEPT_ERRORS);
  output.fd = Fd(output_pipe[0]);
  Fd output_end(output_pipe[1]);
  if (pipe2(error_pipe, O_CLOEXEC) != 0) return cannot_run();
  errors.fd = Fd(error_pipe[0]);
  Fd error_end(error_pipe[1]);
  // Nonblocking read ends let drain stop at EAGAIN instead of waiting inside the poll loop.
  if (!nonblocking(output.fd.get()) || !nonblocking(errors.fd.get())) return cannot_run();
  // Flushed before fork so camfw's pending output is not also held in the child's copy of the
  // buffers.
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child < 0) return cannot_run();
  if (child == 0) {
    // Both sides set the group, so it exists whichever process runs first; kill(-child) then
    // reaches the command and anything it started.
    setpgid(0, 0);
    if (lseek(input.get(), 0, SEEK_SET) != 0 || dup2(input.get(), 0) < 0 || dup2(output_end.get(), 1) < 0 ||
        dup2(error_end.get(), 2) < 0) {
      // 127 is what the parent then reports as the command's exit status.
      _exit(127);
    }
    execl("/bin/sh", "sh", "-c", signer.command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(child, child);  // as the child does: whichever runs first
  // The parent's write ends must close, or the read ends never reach end of file and the loop
  // would run until the deadline.
  output_end.reset();
  error_end.reset();
  set_running_child(child);
  Fd process(open_pidfd(child));
  // Example: a 30-second timeout puts the deadline 30000 ms from now.
  const std::int64_t deadline = now_ms() + static_cast<std::int64_t>(signer.timeout_seconds) * 1000;
  std::int64_t closing = deadline;  // once the command has ended: a moment for what it wrote to arrive
  bool output_open = true, errors_open = true, ended = false, timed_out = false;
  int status = 0;
  enum Slot { OUTPUT, ERRORS, PROCESS, SLOTS };
  // Until the command has ended and its pipes are closed, or until the deadline. A program it left
  // behind holding the pipes goes with its group.
  while (!ended || output_open || errors_open) {
    // Measured to whichever is sooner: the deadline, or two seconds after the command ended.
    std::int64_t left = std::min(deadline, closing) - now_ms();
    if (left <= 0) {
      // Only a command still running counts as timed out; one that ended but whose pipes stayed
      // open past the grace period is not, and what holds the pipes is killed below.
      timed_out = !ended;
      break;
    }
    struct pollfd waiting[SLOTS] = {};
    waiting[OUTPUT] = {output_open ? output.fd.get() : -1, POLLIN, 0};
    waiting[ERRORS] = {errors_open ? errors.fd.get() : -1, POLLIN, 0};
    // poll skips entries whose descriptor is -1, so finished pipes and a reaped process are not
    // waited on.
    waiting[PROCESS] = {ended ? -1 : process.get(), POLLIN, 0};
    // Without a pidfd (an old kernel), the command's end is looked for every 100 ms.
    int ready = poll(waiting, SLOTS, static_cast<int>(std::min<std::int64_t>(left, process ? 1000 : 100)));
    if (ready < 0 && errno != EINTR) {
      timed_out = !ended;  // poll itself failed: nothing more can be waited for
      break;
    }
    // Each pipe stops being polled once drain reports its end.
    if (output_open && waiting[OUTPUT].revents != 0) output_open = drain(output);
    if (errors_open && waiting[ERRORS].revents != 0) errors_open = drain(errors);
    // With a pidfd, waitpid is tried only when the process becomes readable; without one, on every
    // pass. WNOHANG keeps it from blocking.
    if (!ended && (!process || waiting[PROCESS].revents != 0) && waitpid(child, &status, WNOHANG) == child) {
      ended = true;
      closing = now_ms() + 2000;
    }
  }
  // The whole group is killed when the command had not ended, whether by timeout or because poll
  // failed.
  if (!ended || timed_out) kill(-child, SIGKILL);
  if (!ended) {
    // Reaps the killed command, retrying when interrupted, so no zombie remains and `status` holds
    // its end.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (output_open || errors_open) kill(-child, SIGKILL);  // what the command left running, holding its pipes
  set_running_child(0);
  // Standard error becomes one line: trailing newlines go and inner ones become spaces, so "no
  // token\nretry\n" reads "no token retry".
  std::string said = errors.kept;
  while (!said.empty() && said.back() == '\n') said.pop_back();
  std::replace(said.begin(), said.end(), '\n', ' ');
  // Example: 5000 bytes written with 4096 kept adds "... (5000 bytes in all)".
  if (errors.total > errors.kept.size()) said += " ... (" + std::to_string(errors.total) + " bytes in all)";
  said = said.empty() ? "nothing on its standard error" : "its standard error: " + said;  // escaped as shown
  if (timed_out) {
    return fail(command,
                "the signing command did not finish within " + std::to_string(signer.timeout_seconds) +
                    " seconds and was ended (" + said + "); --sign-timeout SECONDS gives it longer",
                false);
  }
  // A timeout has been reported above; here an exit other than status 0, or death by a signal
  // named through strsignal, fails.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string ended_by = WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                             : std::string("signal ") + strsignal(WTERMSIG(status));
    return fail(command, "the signing command failed (" + ended_by + "; " + said + ")", false);
  }
  // The total written is compared, not what was kept: 65 bytes are refused as 65, and since 64 is
  // below KEPT_OUTPUT, a total of 64 means all of it was kept.
  if (output.total != SIGNATURE_SIZE) {
    return fail(command,
                "the signing command wrote " + std::to_string(output.total) +
                    " bytes on its standard output, not the 64 of a raw Ed25519 signature (" + said + ")",
                false);
  }
  signature = output.kept;
  return true;
}

}  // namespace

// Appends the raw public key of every PEM block in each file. If a file adds none, including when
// one of its keys is not Ed25519 and its keys are dropped again, it fails with -1; keys from
// earlier files stay appended.
int load_signing_public_keys(const char* command, const std::vector<std::string>& paths,
                             std::vector<SigningKey>& keys) {
  for (const std::string& path : paths) {
    std::string text, why;
    if (!read_input(path, text, why)) {
      return fail(command, shown_name(path) + ": " + why_unread(path, why), -1);
    }
    // One key after another, as the build takes them.
    Bio pem(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    std::size_t before = keys.size();
    while (pem) {
      // The loop ends at the first block that does not parse, which includes the end of the text;
      // the errors that leaves are cleared below.
      Key key(PEM_read_bio_PUBKEY(pem.get(), nullptr, nullptr, nullptr));
      if (!key) break;
      SigningKey raw;
      size_t length = raw.size();
      if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519 ||
          EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length) != 1 || length != raw.size()) {
        keys.resize(before);
        break;
      }
      keys.push_back(raw);
    }
    ERR_clear_error();
    if (keys.size() == before) {
      return fail(command,
                  shown_name(path) + ": not an Ed25519 public key in PEM (the .pub file camfw keygen --signing writes)",
                  -1);
    }
  }
  return 0;
}

// Loads the private key only to prove it is usable and unencrypted. The mode check is skipped for
// "-". Example: mode 0640 sets S_IRGRP and warns, while 0600 passes quietly.
int check_signing_private_key(const char* command, const std::string& path) {
  std::string why;
  if (!read_key(path, true, why)) return fail(command, shown_name(path) + ": " + why, -1);
  // Whoever can read it can sign packages that the cameras take: warned of as ssh and gpg warn.
  struct stat status;
  if (path != "-" && stat(path.c_str(), &status) == 0 && (status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    note(command, "warning: group or others can read the private signing key " + path + " (mode " +
                      mode_text(status.st_mode) + "); keep it to its owner: chmod 600 " + path);
  }
  return 0;
}

// Makes the key pair first, then refuses if either name exists; lstat counts a dangling symlink
// too. The private PEM is built in a secure-memory BIO, written with mode 0600 before the public
// half with 0644, and its text is wiped after the write.
int write_signing_key_pair(const std::string& path) {
  PkeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* made = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &made) != 1) {
    complain("keygen", "cannot make an Ed25519 key; nothing written");
    return -1;
  }
  Key key(made);
  std::string public_path = path + ".pub";
  for (const std::string& taken : {path, public_path}) {
    struct stat status;
    if (lstat(taken.c_str(), &status) == 0) {
      complain("keygen", "cannot create " + taken + ": it exists already; nothing is overwritten");
      return -1;
    }
  }
  Bio secret(BIO_new(BIO_s_secmem())), shown(BIO_new(BIO_s_mem()));
  if (!secret || !shown ||
      PEM_write_bio_PrivateKey(secret.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(shown.get(), key.get()) != 1) {
    complain("keygen", "cannot write the key pair; nothing written");
    return -1;
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(secret.get(), &data);
  std::string private_text(data, static_cast<size_t>(length));
  length = BIO_get_mem_data(shown.get(), &data);
  std::string public_text(data, static_cast<size_t>(length));
  bool written = write_new_file(path, private_text, 0600);
  // Saved at once, so the wiping and later calls cannot change the error that the message reports.
  int error = errno;
  OPENSSL_cleanse(private_text.data(), private_text.size());
  if (!written || !write_new_file(public_path, public_text, 0644)) {
    // Only what this command made goes: a file that took the name first is someone else's.
    if (written) error = errno;
    // Only the private file, which this call wrote, is removed; remove_made's text tells what
    // could not be removed.
    std::string left = written ? remove_made({path}) : "";
    complain("keygen", "cannot write " + (written ? public_path : path) + ": " + strerror(error) + "; " +
                           (left.empty() ? "nothing written" : left + "; nothing else written"));
    return -1;
  }
  return 0;
}

// Signing is asked for by --sign-key or --sign-command. Products, release and --signing-key are
// refused without it, --signing-key is refused with --sign-key, and --sign-command needs exactly
// one --signing-key. Each product must be well formed and given once; a repeated one fails at its
// first occurrence. Key files are checked here, so a bad key stops the command before anything is
// written. With neither option, signing is false and 0 is returned.
int signing_from_options(const char* command, const std::string& sign_key, const std::string& sign_command,
                         const std::vector<std::string>& signing_keys, const std::vector<std::string>& products,
                         const std::string& release, bool& signing, Signer& signer, PackageClaims& claims) {
  signing = !sign_key.empty() || !sign_command.empty();
  if (!signing && (!products.empty() || !release.empty() || !signing_keys.empty())) {
    return fail(command, "--product, --release and --signing-key go with signing: give --sign-key or --sign-command",
                -1);
  }
  if (!sign_key.empty() && !signing_keys.empty()) {
    return fail(command, "--signing-key goes with --sign-command; --sign-key signs with the private key itself", -1);
  }
  if (!sign_command.empty() && signing_keys.size() != 1) {
    return fail(command,
                "--sign-command needs --signing-key FILE.pub, once: the public key its signature must "
                "verify under, checked before anything is written",
                -1);
  }
  for (const std::string& product : products) {
    if (!is_product_name(product)) {
      return fail(command,
                  "--product '" + printable(product) +
                      "': a product name is 1 to 64 letters, digits, '.', "
                      "'_', '+' or '-'",
                  -1);
    }
    if (std::count(products.begin(), products.end(), product) > 1) {
      return fail(command, "--product " + product + " is given twice", -1);
    }
  }
  // An empty release leaves claims.release as it was.
  if (std::string why = release.empty() ? "" : parse_release("--release", release, claims.release); !why.empty()) {
    return fail(command, why, -1);
  }
  claims.products = products;
  signer = {sign_key, sign_command, signing_keys.empty() ? "" : signing_keys.front()};
  if (!sign_key.empty()) return check_signing_private_key(command, sign_key);
  std::vector<SigningKey> keys;
  // These keys are loaded only as a check and then dropped; sign_package loads the public key
  // again.
  return signing ? load_signing_public_keys(command, signing_keys, keys) : 0;
}

// The listing's success is not checked; only the entries it yields are judged. Only regular files
// with the setuid or setgid bit are refused, each one named.
int refuse_setuid(const char* command, const std::string& dir) {
  std::vector<ListedEntry> entries;
  std::string unreadable;
  list_package(dir, entries, unreadable);
  int refused = 0;
  for (const ListedEntry& entry : entries) {
    if (entry.kind == ListedEntry::Kind::file && (entry.mode & (S_ISUID | S_ISGID)) != 0) {
      complain(command, "refused " + dir + "/" + entry.path + ": setuid or setgid (mode " + mode_text(entry.mode) +
                            "); a camera package rarely needs it: --allow-setuid if this one does");
      ++refused;
    }
  }
  return refused == 0 ? 0 : -1;
}

// The signer fingerprint must be in the claims before manifest_text builds the manifest. With a
// key file, it is derived from the private key's public half; with a command, from the given
// public key. A command's signature is verified under that key before anything is written. The
// manifest is written before the signature and is removed if the signature cannot follow it.
int sign_package(const char* command, const std::string& dir, const Signer& signer, PackageClaims& claims) {
  Key key;
  SigningKey public_half;
  if (signer.command.empty()) {
    std::string why;
    key = read_key(signer.private_key, true, why);
    size_t length = public_half.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_half.data(), &length) != 1) {
      return fail(command, shown_name(signer.private_key) + ": " + why, -1);
    }
    claims.signer = signing_key_fingerprint(public_half);
  }
  std::vector<ListedEntry> entries;
  std::string unreadable;
  if (!list_package(dir, entries, unreadable))
    return fail(command, "cannot read " + dir + "/" + unreadable + " to sign it", -1);
  for (ListedEntry& entry : entries) {
    // Every regular file is hashed before the manifest is built, so a file that cannot be read
    // stops signing.
    if (entry.kind == ListedEntry::Kind::file && !hash_entry(dir, entry)) {
      return fail(command, "cannot read " + dir + "/" + entry.path + " to sign it", -1);
    }
  }
  std::string signature;
  std::string manifest;
  if (signer.command.empty()) {
    manifest = manifest_text(claims, entries);
    // The statement derived from the manifest is what gets signed; verification below uses the
    // same statement.
    if (!sign_with_key(key, signed_statement(manifest), signature)) {
      return fail(command, "cannot sign with " + signer.private_key, -1);
    }
  } else {
    std::vector<SigningKey> keys;
    if (load_signing_public_keys(command, {signer.public_key}, keys) != 0) return -1;
    claims.signer = signing_key_fingerprint(keys.front());
    manifest = manifest_text(claims, entries);
    if (!sign_with_command(command, signer, signed_statement(manifest), signature)) return -1;
    if (!signature_verifies_under(signed_statement(manifest), signature, keys.front())) {
      return fail(command,
                  "the signature that the signing command gave does not verify under " + shown_name(signer.public_key) +
                      " (another key, or not a raw 64-byte Ed25519 signature)",
                  -1);
    }
  }
  if (manifest.size() > MAX_MANIFEST_SIZE) {
    return fail(command,
                "the signed manifest would be " + std::to_string(manifest.size()) +
                    " bytes, more than the camera reads (10 MiB): too many entries",
                -1);
  }
  bool manifest_written = write_new_file(dir + "/" + SIGNED_MANIFEST_NAME, manifest, 0644);
  if (!manifest_written || !write_new_file(dir + "/" + SIGNATURE_NAME, signature, 0644)) {
    // Only what this command made goes: a file that took the name first is someone else's.
    std::string why = "cannot write the signature into " + dir + ": " + strerror(errno);
    std::string left = manifest_written ? remove_made({dir + "/" + SIGNED_MANIFEST_NAME}) : "";
    return fail(command, left.empty() ? why : why + "; " + left, -1);
  }
  return 0;
}

// Turns each difference check_signed_package finds into a problem; the claims it fills supply the
// product list. Example: product cam2 against claims {a, b} gives "not for product cam2 (it is for
// a, b)", and release 3 under floor 5 gives "older release 3 than the floor 5".
std::vector<Problem> signature_problems(const std::string& dir, const SigningPolicy& policy, PackageClaims& claims) {
  std::vector<Problem> problems;
  for (const SignatureDifference& difference : check_signed_package(dir, policy, false, &claims)) {
    std::string reason = reason_of(difference.fault);
    if (difference.fault == SignatureFault::not_for_product) {
      std::string products;
      for (const std::string& product : claims.products) products += (products.empty() ? "" : ", ") + product;
      reason += policy.product + " (" + (products.empty() ? "it names none" : "it is for " + products) + ")";
    } else if (difference.fault == SignatureFault::older_release) {
      reason += std::to_string(difference.release) + " than the floor " + std::to_string(difference.floor);
    }
    // A bad manifest with a known line replaces the whole reason with one naming that line.
    if (difference.fault == SignatureFault::bad_manifest && difference.manifest_fault.line != 0) {
      reason = formatted(MSG_BAD_MANIFEST_LINE, difference.manifest_fault.line, difference.manifest_fault.what.c_str());
    }
    if (difference.fault == SignatureFault::not_in_manifest && !is_package_path(difference.path)) {
      reason += " (the camera refuses anything beside setup/ and flash.bin)";
    }
    problems.push_back(problem_at(dir, difference.path, kind_of(difference.fault), reason));
  }
  return problems;
}

// --product and --release-floor need signing keys. The floor switches to Floor::value only when it
// is given. Keys are loaded into policy.keys last; with no keys given, loading does nothing and 0
// is returned.
int policy_from_options(const char* command, const std::vector<std::string>& signing_keys, const std::string& product,
                        const std::string& release_floor, SigningPolicy& policy) {
  if (signing_keys.empty() && (!product.empty() || !release_floor.empty())) {
    return fail(command, "--product and --release-floor judge a signed package: give --signing-key too", -1);
  }
  if (!product.empty() && !is_product_name(product)) {
    return fail(command,
                "--product '" + printable(product) +
                    "': a product name is 1 to 64 letters, digits, '.', "
                    "'_', '+' or '-'",
                -1);
  }
  if (!release_floor.empty()) {
    if (std::string why = parse_release("--release-floor", release_floor, policy.release_floor); !why.empty()) {
      return fail(command, why, -1);
    }
    policy.floor = SigningPolicy::Floor::value;
  }
  policy.product = product;
  return load_signing_public_keys(command, signing_keys, policy.keys);
}

// Joins the names as "a", "a and b" or "a, b and c".
std::string shown_keys(const std::vector<std::string>& paths) {
  std::string shown;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    shown += i == 0 ? "" : i + 1 == paths.size() ? " and " : ", ";
    shown += shown_name(paths[i]);
  }
  return shown;
}

// Example: one product x, release 3 and signer F give "for product x; release 3; key F"; with no
// signer, the key part is left off.
std::string claims_text(const PackageClaims& claims) {
  std::string products;
  for (const std::string& product : claims.products) products += (products.empty() ? "" : ", ") + product;
  std::string text =
      products.empty() ? "for no product" : (claims.products.size() == 1 ? "for product " : "for products ") + products;
  text += "; release " + std::to_string(claims.release);
  if (!claims.signer.empty()) text += "; key " + claims.signer;
  return text;
}

nlohmann::json claims_json(const PackageClaims& claims) {
  return {{"products", claims.products}, {"release", claims.release}, {"key", claims.signer}};
}

// Digits only, so "", "-1", "+1" and " 1" are refused; a false from parse_decimal is reported as
// too large. Returns an empty string on success, with `release` set by parse_decimal.
std::string parse_release(const char* option, const std::string& text, std::uint64_t& release) {
  std::string given = std::string(option) + " '" + printable(text) + "': ";
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return given + "a release is a non-negative decimal number";
  }
  if (!parse_decimal(text, release)) return given + "too large; the largest release is " + std::to_string(UINT64_MAX);
  return "";
}
