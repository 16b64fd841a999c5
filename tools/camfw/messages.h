#pragma once

// What camfw prints, in one place. Lines that name a file in a package are "PATH: reason", as
// info's are and as the tools its users know write them; the installer's own lines are the camera's.

// Kinds of problems, for --json: a script matches these.
inline constexpr const char* KIND_WILL_NOT_DECRYPT = "will_not_decrypt";
inline constexpr const char* KIND_EMPTY = "empty_file";
inline constexpr const char* KIND_NOT_REGULAR = "not_a_regular_file";
inline constexpr const char* KIND_OUTSIDE = "outside_the_package";
inline constexpr const char* KIND_UNREADABLE = "unreadable";
inline constexpr const char* KIND_TOO_LARGE = "too_large";
inline constexpr const char* KIND_PATH_TOO_LONG = "path_too_long";
inline constexpr const char* KIND_OTHER = "other";
inline constexpr const char* KIND_LINK_TO_NOTHING = "link_to_nothing";
inline constexpr const char* KIND_PLAIN_ELSEWHERE = "plain_file_under_another_name";
inline constexpr const char* KIND_NO_SPACE = "no_space";
inline constexpr const char* KIND_HANDOVER_MISSING = "handover_program_missing";
inline constexpr const char* KIND_NOT_EXECUTABLE = "not_executable";
inline constexpr const char* KIND_NOT_A_PROGRAM = "not_a_program";
inline constexpr const char* KIND_CONTENT_DIFFERS = "content_differs";
inline constexpr const char* KIND_CONTENT_UNCHECKED = "content_not_checked";
inline constexpr const char* KIND_MISSING = "missing";
inline constexpr const char* KIND_NOT_IN_MANIFEST = "not_in_manifest";
inline constexpr const char* KIND_CHANGED_IN_CAMERA = "changed_in_the_camera";
inline constexpr const char* KIND_CHANGED_DURING_TRY = "changed_while_tried";
inline constexpr const char* KIND_SEALED_DIFFERS = "sealed_bytes_differ";
inline constexpr const char* KIND_NOT_DECRYPTED = "not_decrypted";
inline constexpr const char* KIND_REPORTED = "reported_by_the_installer";
inline constexpr const char* KIND_FLASH_IS_A_SETUP_FILE = "flash_image_is_a_setup_file";
inline constexpr const char* MSG_FLASH_IS_A_SETUP_FILE =
    "another name of a file of the setup tree: the camera takes it for that file and never decrypts it as the "
    "flash image";
// What keeps a package from counting as signed.
inline constexpr const char* KIND_UNSIGNED = "unsigned";
inline constexpr const char* KIND_BAD_SIGNATURE = "bad_signature";
inline constexpr const char* KIND_BAD_SIGNED_MANIFEST = "bad_signed_manifest";
inline constexpr const char* KIND_NOT_SIGNED = "not_in_signed_manifest";
inline constexpr const char* KIND_SIGNED_MISSING = "missing_from_signed_package";
inline constexpr const char* KIND_CHANGED_SINCE_SIGNING = "changed_since_signing";
inline constexpr const char* KIND_SECOND_NAME = "second_name_of_a_signed_file";
inline constexpr const char* KIND_NOT_FOR_PRODUCT = "not_for_product";
inline constexpr const char* KIND_OLDER_RELEASE = "older_release";
inline constexpr const char* KIND_SETUID = "setuid_or_setgid";
// A signed manifest refused at one of its lines: the line, and what is wrong with it.
inline constexpr const char* MSG_BAD_MANIFEST_LINE = "not a signed manifest this camera reads: line %zu: %s";

// Problems camfw finds itself: the reason after "PATH: ".
inline constexpr const char* MSG_HANDOVER_MISSING = "missing (the hand-over runs it)";
inline constexpr const char* MSG_NOT_EXECUTABLE = "not executable (the hand-over runs it)";
inline constexpr const char* MSG_NOT_A_PROGRAM =
    "not a program (the hand-over runs it: it must be a #! script or an ELF executable%s)";
inline constexpr const char* MSG_SEALED_ALREADY = "; is the package sealed already?";
inline constexpr const char* MSG_CONTENT_DIFFERS = "content differs from the manifest";
inline constexpr const char* MSG_CONTENT_UNCHECKED = "content not checked against the manifest: ";
inline constexpr const char* MSG_MISSING = "missing, but in the manifest";
inline constexpr const char* MSG_NOT_IN_MANIFEST = "not in the manifest";
// Against the sealed manifest, naming it.
inline constexpr const char* MSG_SEALED_DIFFERS = "sealed bytes differ from ";
inline constexpr const char* MSG_TRAILER_DIFFERS = " (the content is as sealed: the trailer changed)";
inline constexpr const char* MSG_NOT_IN_SEALED_MANIFEST = "not in the sealed manifest ";
inline constexpr const char* MSG_MISSING_FROM_SEALED = "missing, but in the sealed manifest ";
inline constexpr const char* MSG_MANIFEST_LINE = "not a manifest line ('<64 hex digits>  <path>')";
inline constexpr const char* MSG_MANIFEST_NAMED_AGAIN =
    "%s named again (first on line %d): a manifest names each file once";

// Hints where many files fail alike.
inline constexpr const char* MSG_NONE_DECRYPTS =
    "none of %d files decrypts under %s: wrong key, or not a sealed package?";
inline constexpr const char* MSG_MOST_DO_NOT_DECRYPT =
    "%d of %d files do not decrypt under %s: wrong key, or not a sealed package?";
// The flash image failing alone on its length: the trailer, most likely.
inline constexpr const char* MSG_TRAILER_HINT_MISSING =
    "%s: no 8-byte trailer, but a camera without /usr/bin/sealcheck expects one: seal with --trailer HEX, "
    "or give --sealcheck for cameras with the verification tool";
// info: a flash image that cannot be ciphertext for the camera at hand.
inline constexpr const char* MSG_RAGGED_FLASH_WITHOUT_TOOL =
    "%s: no whole number of 16-byte AES blocks before the 8-byte trailer that a camera without /usr/bin/sealcheck "
    "leaves: it will not decrypt (is it sealed, and for cameras without the tool?)";
inline constexpr const char* MSG_RAGGED_FLASH_WITH_TOOL =
    "%s: no whole number of 16-byte AES blocks, which a camera with /usr/bin/sealcheck decrypts whole: it will not "
    "decrypt (is it sealed, and for cameras with the tool?)";
inline constexpr const char* MSG_TRAILER_HINT_EXTRA =
    "%s: an 8-byte trailer, but a camera with /usr/bin/sealcheck takes the whole image as ciphertext: "
    "leave out --sealcheck, or seal without --trailer";

// A PEM file given as the package key file, after its name.
inline constexpr const char* MSG_PEM_AS_KEY_FILE =
    ": a PEM key, not a package key file (a line of 64 and 32 hex digits, or openssl enc -P's key= and iv = "
    "lines): give a private signing key as --sign-key (seal), a public one as --signing-key (verify, info, try)";
// A private signing key under a passphrase, after its name.
inline constexpr const char* MSG_ENCRYPTED_PRIVATE_KEY =
    "an encrypted private key, and camfw asks for no passphrase: decrypt it (openssl pkey -in KEY -out "
    "KEY.plain, and keep that as private as KEY)";

inline constexpr const char* MSG_SAY_WHICH_CAMERA =
    "say which camera the package is for: --trailer HEX for cameras without /usr/bin/sealcheck (the flash image "
    "carries 8 bytes of your choice after it), or --sealcheck for cameras with the verification tool";

// try's verdict: its causes, in the order they are given.
inline constexpr const char* TRY_CLEAN = "installed cleanly in the %s (";
inline constexpr const char* TRY_CLEAN_DECRYPTED = "decrypted cleanly in the %s (";
inline constexpr const char* TRY_SIMULATED_CAMERA = "simulated camera";
inline constexpr const char* TRY_EMULATED_CAMERA = "emulated ARM camera";
inline constexpr const char* TRY_EMULATED_CAMERA_SAID = "emulated ARM camera (qemu-system-arm, a kernel of its own)";
inline constexpr const char* TRY_CLEAN_HANDED_OVER = " files decrypted, check && patch succeeded)";
inline constexpr const char* TRY_CLEAN_NO_HANDOVER = " files decrypted; -d: no hand-over)";
inline constexpr const char* TRY_NOT_CLEAN = "NOT clean: ";
inline constexpr const char* TRY_NOT_DECRYPTED = " files not decrypted";
// A file that decrypts under the key file (verify checked each) did not decrypt under the installer.
inline constexpr const char* TRY_ANOTHER_KEY =
    "the installer carries another key than %s%s: it does not decrypt what decrypts under that key file; %s";
inline constexpr const char* TRY_STALE_BUILD = " (it was built from the key file %s before that changed)";
inline constexpr const char* TRY_UNDECRYPTABLE_WITHOUT_KEY_FILE =
    ": they do not decrypt under the installer's key (sealed with another key, or not sealed? with --key-file, try "
    "tells which)";
// The camera's steps, as try's progress line names them.
inline constexpr const char* TRY_STEP_COPYING = "camfw try: copying into the camera";
inline constexpr const char* TRY_STEP_RUNNING = "camfw try: the installer runs in the camera";
inline constexpr const char* TRY_STEP_CHECKING = "camfw try: checking what the camera decrypted";
inline constexpr const char* TRY_TIMED_OUT =
    "not tried to the end: the run did not end within %s s (--timeout), and the camera was ended (%s); give it "
    "more time with --timeout SECONDS";
inline constexpr const char* TRY_TIMED_OUT_SHOWN = "its report above shows how far it came";
inline constexpr const char* TRY_TIMED_OUT_QUIET = "-q left out its report: run without -q to see how far it came";
inline constexpr const char* TRY_TIMED_OUT_JSON =
    "--json left out its report: run without --json to see how far it came";
// The time limit over the whole of try, passed before or after the run (or the camera's end overdue).
inline constexpr const char* TRY_OUT_OF_TIME =
    "not tried to the end: try did not end within %s s (--timeout): it was stopped while %s; give it more time "
    "with --timeout SECONDS";
inline constexpr const char* TRY_STEP_CHECKING_BEFORE = "checking the package before the run";
inline constexpr const char* TRY_STEP_CAMERA = "the simulated camera ran, copied the package in or ended";
inline constexpr const char* TRY_STEP_MACHINE = "the emulated camera booted, ran or ended";
inline constexpr const char* TRY_STEP_CHECKING_AFTER = "checking what the camera left";
inline constexpr const char* TRY_OUT_OF_MEMORY =
    "out_of_memory: the package took more than the camera's memory bound of %s MiB (--memory-limit), and the kernel "
    "ended processes of it";
inline constexpr const char* TRY_OUT_OF_MEMORY_IN_MACHINE =
    "out_of_memory: the package took more than the emulated camera's memory, and its kernel ended processes of it";
inline constexpr const char* TRY_KERNEL_PANIC =
    "kernel_panic: the emulated camera's kernel panicked while the package ran (%s), and the camera ended";
inline constexpr const char* TRY_NO_TRAILER =
    "it has no 8-byte trailer, but this camera has no /usr/bin/sealcheck (seal with --trailer HEX, or try with "
    "--sealcheck for cameras with the verification tool)";
inline constexpr const char* TRY_EXTRA_TRAILER =
    "it carries an 8-byte trailer, but this camera has /usr/bin/sealcheck (leave out --sealcheck, or seal with "
    "--sealcheck instead of --trailer)";
// A count's words, for one and for more (or none): "1 file differs", "2 files differ".
struct CountWords {
  const char* one;
  const char* more;
};
inline constexpr CountWords TRY_REPORTED = {" entry reported by the installer", " entries reported by the installer"};
inline constexpr const char* TRY_EXEC_FAILED = "the hand-over could not start /bin/sh (status %d)";
inline constexpr const char* TRY_INSTALLER_STATUS = "the installer ended with status %d";
inline constexpr const char* TRY_HANDOVER_FAILED = "check && patch failed with status %d";
inline constexpr const char* TRY_HANDOVER_MISSING =
    "no hand-over: the package has no %s, which the hand-over runs (status %d); put it in the plain package and seal "
    "again";
inline constexpr const char* TRY_CONTENT_NOT_CHECKED = "; content not checked: no --manifest";
inline constexpr const char* TRY_HANDOVER_REFUSED =
    "no hand-over: the installer does not run a check or patch it did not decrypt (status %d)";
inline constexpr const char* TRY_NOT_STARTED =
    "%s did not run (status %d; its standard error above says why: a camera build runs with --device)";
inline constexpr const char* TRY_REFUSED_WHOLE =
    "%s refused the package before decrypting anything (its line above says why; a camera build made with a "
    "signing key takes only packages signed for it)";
// The camera's refusal by its kind (the fate table's): the installer, the refusal's name, what it means
// and what to do.
inline constexpr const char* TRY_REFUSED_AS =
    "%s checks signatures and refused the package before decrypting anything (%s): %s";
inline constexpr const char* TRY_REFUSED_NOT_SIGNED =
    "it is not signed: sign it (camfw sign, or seal --sign-key) with the private half of a key it was built with";
inline constexpr const char* TRY_REFUSED_BAD_SIGNATURE =
    "not signed with a key it was built with, or its manifest changed since signing: sign it again with the "
    "private half of a key it was built with";
inline constexpr const char* TRY_REFUSED_BAD_MANIFEST =
    "its signed manifest is not one this installer reads: seal and sign it again with this camfw";
inline constexpr const char* TRY_REFUSED_NOT_AS_SIGNED =
    "the package is not as signed (its line in the report names the entry): undo the change, or sign it again";
inline constexpr const char* TRY_REFUSED_NOT_FOR_PRODUCT =
    "it is not for the camera's product (its line in the report names the product): seal or sign it with "
    "--product for that camera";
inline constexpr const char* TRY_REFUSED_OLDER_RELEASE =
    "its release is older than the camera's floor (its line in the report gives both): sign it with a release no "
    "lower than the floor";
inline constexpr const char* TRY_REFUSED_RELEASE_FILE =
    "the camera's release file cannot be read or holds no release number (its line in the report names the "
    "file): the camera refuses every package until the file holds one";
inline constexpr const char* TRY_NOT_SIGNED =
    "%s checks signatures and refused the package before decrypting anything (its line in the report names the "
    "entry: not signed, signed with another key, or changed since signing): undo the change, or sign it again "
    "(camfw sign, or seal --sign-key) with the private half of a key it was built with";
inline constexpr CountWords TRY_MANIFEST = {" file differs from the manifest", " files differ from the manifest"};
inline constexpr CountWords TRY_SEALED_MANIFEST = {" file differs in its sealed bytes from the sealed manifest",
                                                   " files differ in their sealed bytes from the sealed manifest"};
// A file that matched the manifest before the run and not as the camera left it.
inline constexpr CountWords TRY_CHANGED_IN_CAMERA = {
    " file changed in the camera after it was decrypted (by the package's scripts or the installer)",
    " files changed in the camera after they were decrypted (by the package's scripts or the installer)"};
inline constexpr const char* TRY_CHANGED_AFTER_DECRYPTION =
    "differs from the manifest as the camera left it, though the package's file matched it before the run: changed "
    "after it was decrypted (by the package's scripts or the installer)";
inline constexpr const char* TRY_DELETED_AFTER_DECRYPTION =
    "gone from the camera after the run, though the package's file matched the manifest before it (deleted by the "
    "package's scripts or the installer)";
// The package folder itself changed while try read it, copied it and ran it: whatever was checked may
// not be what ran.
inline constexpr const char* TRY_PACKAGE_CHANGED =
    "the package changed while it was tried (%s first): what was checked may not be what ran; try a copy that "
    "no one else can write";
inline constexpr const char* TRY_PACKAGE_CHANGED_FILE =
    "changed while it was tried (written, added, removed or renamed in the package folder)";
inline constexpr const char* TRY_FOLDER_MOVED =
    "the folder tried is no longer at %s: it was moved or replaced while tried";
inline constexpr const char* TRY_NOT_TRIED =
    "%s: not tried: verify found problems under %s (%d%s); mend the package or the key first";

// Verdict lines.
inline constexpr const char* MSG_CLEAN = "%s: would install cleanly on %s";
inline constexpr const char* MSG_CLEAN_SIGNED =
    "%s: would install cleanly (as signed under %s: %s; files decrypt) on %s";
inline constexpr const char* MSG_CLEAN_SIGNED_CONTENT =
    "%s: would install cleanly (as signed under %s: %s; content as in the manifest) on %s";
inline constexpr const char* MSG_CLEAN_UNCHECKED =
    "%s: would install cleanly (files decrypt; content not checked: no --manifest) on %s";
inline constexpr const char* MSG_PROBLEM_COUNT = "%s: %d problem%s%s: the package would not install cleanly on %s";
// Where the verdict points at the problem lines: above it in the text; with -q they are left out, and
// a JSON document lists them in its own field.
inline constexpr const char* MSG_NAMED_ABOVE = ", named above";
inline constexpr const char* MSG_NOT_NAMED_QUIET = ", not named with -q";
