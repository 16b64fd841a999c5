// The signed manifest's text (what seal signs and the camera reads back), and the camera's check of a
// package folder against it and against a camera's policy: keys, product, release floor.
#include "camera/signed_package.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "decrypt/openssl_owners.h"
#include "tests/support/io_faults.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

namespace {

const std::string FIXTURES = TEST_FIXTURES_DIR;

ListedEntry file(const std::string& path, mode_t mode, std::uint64_t size, const std::string& sha256) {
  ListedEntry entry;
  entry.kind = ListedEntry::Kind::file;
  entry.path = path;
  entry.mode = mode;
  entry.size = size;
  entry.sha256 = sha256;
  return entry;
}

const std::string SHA_A = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(SignedManifest, NamesAreEscapedSoThatNoNameCanPassForALineOrAField) {
  ListedEntry link;
  link.kind = ListedEntry::Kind::link;
  link.path = "setup/to other";
  link.target = "../x%y";
  ListedEntry folder;
  folder.kind = ListedEntry::Kind::folder;
  folder.path = "setup/new\nline";
  folder.mode = 01777;
  std::vector<ListedEntry> entries = {file("setup/a b\tc\xc3\xa9", 04755, 4, SHA_A), link, folder};
  PackageClaims claims{{"qv-3200", "qv-3210"}, 42, "0123456789abcdef"};

  std::string text = manifest_text(claims, entries);

  EXPECT_EQ(text,
            "signed package manifest 2\n"
            "product qv-3200\n"
            "product qv-3210\n"
            "release 42\n"
            "key 0123456789abcdef\n"
            "file 4755 4 " +
                SHA_A +
                " setup/a%20b%09c%C3%A9\n"
                "link ../x%25y setup/to%20other\n"
                "folder 1777 setup/new%0Aline\n");
  PackageClaims read_claims;
  std::vector<ListedEntry> read;
  ASSERT_TRUE(parse_manifest(text, read_claims, read));
  EXPECT_EQ(read_claims.products, (std::vector<std::string>{"qv-3200", "qv-3210"}));
  EXPECT_EQ(read_claims.release, 42u);
  EXPECT_EQ(read_claims.signer, "0123456789abcdef");
  ASSERT_EQ(read.size(), 3u);
  // Read back in the order of the paths.
  EXPECT_EQ(read[0].path, "setup/a b\tc\xc3\xa9");
  EXPECT_EQ(read[0].size, 4u);
  EXPECT_EQ(read[0].mode, 04755u);
  EXPECT_EQ(read[0].sha256, SHA_A);
  EXPECT_EQ(read[1].path, "setup/new\nline");
  EXPECT_EQ(read[1].kind, ListedEntry::Kind::folder);
  EXPECT_EQ(read[1].mode, 01777u);
  EXPECT_EQ(read[2].target, "../x%y");
}

struct BadManifest {
  const char* name;
  std::string text;
  std::size_t line;  // the line refused (the header is line 1)
};
void PrintTo(const BadManifest& c, std::ostream* os) { *os << c.name; }

const std::string V2 = "signed package manifest 2\n";
const std::string FILE_A = "file 0644 4 " + SHA_A + " setup/a\n";
const BadManifest BAD_MANIFESTS[] = {
    {"empty", "", 1},
    {"the_first_version", "signed package manifest 1\nfolder setup\n", 1},
    {"a_later_version", "signed package manifest 3\nfolder 0755 setup\n", 1},
    {"unknown_kind", V2 + "device setup/x\n", 2},
    {"digest_too_short", V2 + "file 0644 4 9f86d0 setup/a\n", 2},
    {"digest_in_upper_case",
     V2 + "file 0644 4 9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08 setup/a\n", 2},
    {"size_not_a_number", V2 + "file 0644 -4 " + SHA_A + " setup/a\n", 2},
    {"mode_missing", V2 + "file 4 " + SHA_A + " setup/a\n", 2},
    {"mode_not_octal", V2 + "folder 0855 setup\n", 2},
    {"mode_of_three_digits", V2 + "folder 755 setup\n", 2},
    {"field_left_over", V2 + "folder 0755 setup extra\n", 2},
    {"two_blanks_between_fields", V2 + "folder  0755 setup\n", 2},
    {"path_missing", V2 + "folder 0755\n", 2},
    {"escape_cut_short", V2 + "folder 0755 setup/a%4\n", 2},
    {"escape_not_hex", V2 + "folder 0755 setup/a%zz\n", 2},
    {"path_twice", V2 + "folder 0755 setup\nfile 0644 4 " + SHA_A + " setup\n", 3},
    // Named again far from the first, and a third time: the first line that repeats a name.
    {"path_twice_apart", V2 + FILE_A + "folder 0755 setup\n" + "link b setup/c\n" + FILE_A + FILE_A, 5},
    {"path_twice_as_escaped", V2 + "folder 0755 setup/a%20b\nfolder 0755 setup/a%20b\n", 3},
    {"path_beside_the_package", V2 + "link /mnt/outside/etc work\n", 2},
    {"path_only_starting_like_setup", V2 + "folder 0755 setupx\n", 2},
    {"product_twice", V2 + "product qv-3200\nproduct qv-3100\nproduct qv-3200\n", 4},
    {"product_with_a_slash", V2 + "product qv/3200\n", 2},
    {"two_releases", V2 + "release 4\nrelease 5\n", 3},
    {"negative_release", V2 + "release -1\n", 2},
    {"release_beyond_64_bits", V2 + "release 18446744073709551616\n", 2},
    {"key_not_a_fingerprint", V2 + "key MCowBQYDK2VwAyEA\n", 2},
    {"last_line_without_its_newline", V2 + "release 4\nfolder 0755 setup", 3},
};

class SignedManifestRefused : public testing::TestWithParam<BadManifest> {};

TEST_P(SignedManifestRefused, IsNoManifestAndTheLineIsNamed) {
  PackageClaims claims;
  std::vector<ListedEntry> read;
  ManifestFault fault;
  EXPECT_FALSE(parse_manifest(GetParam().text, claims, read, &fault));
  EXPECT_EQ(fault.line, GetParam().line) << fault.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, SignedManifestRefused, testing::ValuesIn(BAD_MANIFESTS), test::CaseName());

TEST(SigningKey, TheRawKeyComesFromAnEd25519PublicKeysText) {
  // The test key's PEM body, and its 32 bytes as `openssl pkey -pubin -text` shows them.
  SigningKey key;
  ASSERT_TRUE(signing_key_from_base64("MCowBQYDK2VwAyEAcvlZQ2m+86ompaMUZfUOjHxEcH2uQNv1XRrvuu0C9io=", key));
  EXPECT_EQ(key[0], 0x72);
  EXPECT_EQ(key[31], 0x2a);
  // Its fingerprint, as `sed -n 2p test-signing.pub | tr -d '\n' | sha256sum` gives it.
  EXPECT_EQ(signing_key_fingerprint(key), "2bd4fd657c5de643");
  // An RSA key's text, one cut short, and none.
  EXPECT_FALSE(signing_key_from_base64("MCowBQYDK2VwAyEAcvlZQ2m+86ompaMUZfUOjHxEcH2uQNv1XRrvuu0C9i", key));
  EXPECT_FALSE(signing_key_from_base64("MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAu1SU1LfVLPHCozMxH2Mo", key));
  EXPECT_FALSE(signing_key_from_base64("", key));
  // The test key's text mangled where base64's decoder would still take it, each as some other key:
  // a '=' inside, bits past the key's last byte, no padding, padding twice.
  for (const char* mangled : {"MCowBQYDK2VwAyEAcvlZQ2m+86ompa=UZfUOjHxEcH2uQNv1XRrvuu0C9io=",
                              "MCowBQYDK2VwAyEAcvlZQ2m+86ompaMUZfUOjHxEcH2uQNv1XRrvuu0C9ip=",
                              "MCowBQYDK2VwAyEAcvlZQ2m+86ompaMUZfUOjHxEcH2uQNv1XRrvuu0C9ioA",
                              "MCowBQYDK2VwAyEAcvlZQ2m+86ompaMUZfUOjHxEcH2uQNv1XRrvuu0C9i=="}) {
    EXPECT_FALSE(signing_key_from_base64(mangled, key)) << mangled;
  }
}

// What is signed is one line naming the manifest's SHA-256, short enough for any HSM to sign.
TEST(SignedManifest, TheSignatureCoversALineNamingTheManifestsDigest) {
  EXPECT_EQ(signed_statement(""),
            "signed package manifest sha256 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n");
  EXPECT_EQ(signed_statement("signed package manifest 2\nrelease 0\n").size(), 96u);
}

// The raw public key of a fixture's .pub file.
SigningKey public_key(const std::string& name) {
  std::string text = read_file(FIXTURES + "/" + name);
  std::string body = text.substr(text.find('\n') + 1, 60);
  SigningKey key{};
  EXPECT_TRUE(signing_key_from_base64(body, key)) << name;
  return key;
}

std::string sign_text(const std::string& text, const std::string& private_key) {
  std::string pem = read_file(FIXTURES + "/" + private_key);
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  DigestContext context(EVP_MD_CTX_new());
  unsigned char signature[SIGNATURE_SIZE];
  size_t length = sizeof signature;
  EXPECT_EQ(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()), 1);
  EXPECT_EQ(EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(text.data()),
                           text.size()),
            1);
  return std::string(reinterpret_cast<char*>(signature), length);
}

// A package folder as a camera's RAM disk holds it once unpacked, signed with the test key: three
// setup files (the hand-over's programs among them), a folder, a link and the flash image.
class SignedFolder : public testing::Test {
 protected:
  void SetUp() override {
    put("setup/check", "check's sealed bytes.....", 0755);
    put("setup/lib/helper", std::string(5000, 'h'));
    put("setup/patch", "patch's sealed bytes.....", 0755);
    fs::create_symlink("lib/helper", at("setup/tool"));
    fs::permissions(at("setup/lib"), fs::perms(0750));
    put("flash.bin", test::pseudo_random_bytes(70000, 3));
  }
  std::string at(const std::string& relative) const { return dir_ / relative; }
  void put(const std::string& relative, const std::string& content, int mode = 0644) {
    fs::create_directories(fs::path(at(relative)).parent_path());
    write_file(at(relative), content, mode);
    chmod(at(relative).c_str(), static_cast<mode_t>(mode));  // the umask does not take bits away
  }
  // The manifest of the folder as it is now, with `claims`, each entry's digest passed through `edit`.
  std::string manifest(const PackageClaims& claims = {{"test-camera"}, 7, ""},
                       const std::function<void(ListedEntry&)>& edit = nullptr) {
    std::vector<ListedEntry> entries;
    std::string unreadable;
    EXPECT_TRUE(list_package(dir_.path(), entries, unreadable));
    for (ListedEntry& entry : entries) {
      if (entry.kind == ListedEntry::Kind::file) {
        EXPECT_TRUE(hash_entry(dir_.path(), entry)) << entry.path;
      }
      if (edit) edit(entry);
    }
    return manifest_text(claims, entries);
  }
  void sign(const std::string& text, const std::string& private_key = "test-signing.pem") {
    write_file(at(SIGNED_MANIFEST_NAME), text);
    write_file(at(SIGNATURE_NAME), sign_text(signed_statement(text), private_key));
  }
  std::vector<SignatureDifference> check(const SigningPolicy& policy) {
    return check_signed_package(dir_.path(), policy, false);
  }
  SigningPolicy policy() const {
    SigningPolicy policy;
    policy.keys = {public_key("test-signing.pub")};
    return policy;
  }

  test::TempDir dir_;
};

std::string faults_of(const std::vector<SignatureDifference>& differences) {
  static const char* const NAMES[] = {"unsigned_package",
                                      "bad_signature",
                                      "bad_manifest",
                                      "unreadable",
                                      "not_in_manifest",
                                      "missing",
                                      "changed",
                                      "second_name",
                                      "not_for_product",
                                      "older_release",
                                      "unreadable_release_file",
                                      "bad_release_file"};
  std::string text;
  for (const SignatureDifference& difference : differences) {
    text += std::string(NAMES[static_cast<int>(difference.fault)]) + " " + difference.path + "\n";
  }
  return text;
}

TEST_F(SignedFolder, AsSignedIsTaken) {
  sign(manifest());
  EXPECT_EQ(faults_of(check(policy())), "");
}

// Every listed file, whatever its place in the order, is hashed and compared: a forgery that changes
// any one of them (same size, one byte) is found.
TEST_F(SignedFolder, AChangeToAnyListedFileIsFound) {
  sign(manifest());
  for (const std::string file : {"flash.bin", "setup/check", "setup/lib/helper", "setup/patch"}) {
    struct stat before;
    ASSERT_EQ(stat(at(file).c_str(), &before), 0);
    std::string bytes = read_file(at(file));
    std::string changed = bytes;
    changed[changed.size() / 2] ^= 0x20;
    write_file(at(file), changed);
    chmod(at(file).c_str(), before.st_mode & 07777);  // only the content differs
    EXPECT_EQ(faults_of(check(policy())), "changed " + file + "\n") << file;
    write_file(at(file), bytes);
    chmod(at(file).c_str(), before.st_mode & 07777);
  }
}

// A digest is compared whole: one listed digest that differs from the file's in its last hex digit
// only, or in its first, refuses the package.
TEST_F(SignedFolder, ADigestIsComparedToItsLastDigit) {
  for (bool last : {true, false}) {
    std::string text = manifest({{"test-camera"}, 7, ""}, [&](ListedEntry& entry) {
      if (entry.path != "setup/patch") return;
      char& digit = last ? entry.sha256.back() : entry.sha256.front();
      digit = digit == '0' ? '1' : '0';
    });
    sign(text);
    EXPECT_EQ(faults_of(check(policy())), "changed setup/patch\n") << (last ? "last digit" : "first digit");
  }
}

// The manifest is hashed, the signature over its digest checked, and only then is the manifest read
// whole: what is read must be what was hashed. A manifest changed in between (here its release, which
// alone would still be taken) is refused as not the one signed.
TEST_F(SignedFolder, AManifestChangedOnceItsDigestIsCheckedIsRefused) {
  std::string text = manifest();
  sign(text);
  std::size_t release = text.find("\nrelease 7\n") + 9;
  test::before_read_from_start(at(SIGNED_MANIFEST_NAME), 2, [&] {
    std::string changed = text;
    changed[release] = '8';
    write_file(at(SIGNED_MANIFEST_NAME), changed);
  });

  std::string faults = faults_of(check(policy()));

  ASSERT_TRUE(test::change_before_read_happened()) << "the manifest was read from its start once only";
  EXPECT_EQ(faults, "bad_signature package.manifest.sig\n");
}

// A listed file is hashed only while it is still the file that was listed: one put in its place
// since, even with the same bytes, is not taken for it (its mode, here setuid, was never looked at).
TEST_F(SignedFolder, AFileReplacedSinceItWasListedIsNotHashed) {
  std::vector<ListedEntry> entries;
  std::string unreadable;
  ASSERT_TRUE(list_package(dir_.path(), entries, unreadable));
  auto patch =
      std::find_if(entries.begin(), entries.end(), [](const ListedEntry& e) { return e.path == "setup/patch"; });
  ASSERT_NE(patch, entries.end());
  ListedEntry as_listed = *patch;
  EXPECT_TRUE(hash_entry(dir_.path(), *patch)) << "the file as listed";

  put("setup/patch.new", "patch's sealed bytes.....", 04755);
  ASSERT_EQ(rename(at("setup/patch.new").c_str(), at("setup/patch").c_str()), 0);

  EXPECT_FALSE(hash_entry(dir_.path(), as_listed));
}

// Permission bits are part of each entry: setuid, setgid, sticky, a program made unrunnable or a
// folder opened to all.
TEST_F(SignedFolder, ModesAreSigned) {
  sign(manifest());
  const std::pair<const char*, mode_t> changes[] = {
      {"setup/lib/helper", 04644}, {"setup/lib/helper", 02644}, {"setup/patch", 0644},
      {"setup/lib", 01750},        {"setup/lib", 0777},         {"flash.bin", 0666},
  };
  for (const auto& [path, mode] : changes) {
    struct stat before;
    ASSERT_EQ(lstat(at(path).c_str(), &before), 0);
    ASSERT_EQ(chmod(at(path).c_str(), mode), 0);
    EXPECT_EQ(faults_of(check(policy())), std::string("changed ") + path + "\n") << path << " " << std::oct << mode;
    chmod(at(path).c_str(), before.st_mode & 07777);
  }
}

// Anything at the top of the RAM disk but the package, the signature files and the package file is
// refused; so is a package file that a folder stands in for (the installer cannot delete it).
TEST_F(SignedFolder, WhatLiesBesideThePackageIsRefused) {
  sign(manifest());
  put("flash.pkg", "the camera's package file");
  EXPECT_EQ(faults_of(check(policy())), "");
  fs::remove(at("flash.pkg"));
  fs::create_directory(at("flash.pkg"));
  EXPECT_EQ(faults_of(check(policy())), "not_in_manifest flash.pkg\n");
  fs::remove(at("flash.pkg"));
  fs::create_symlink("/mnt/outside/etc", at("work"));
  put("evil.img", "an image a patch would install");
  put(".hidden/x", "x");
  EXPECT_EQ(faults_of(check(policy())), "not_in_manifest .hidden\nnot_in_manifest evil.img\nnot_in_manifest work\n");
}

TEST_F(SignedFolder, AnyOfTheCamerasKeysSigns) {
  sign(manifest(), "new-signing.pem");
  SigningPolicy rotated = policy();
  EXPECT_EQ(faults_of(check(rotated)), "bad_signature package.manifest.sig\n");
  rotated.keys.push_back(public_key("new-signing.pub"));
  EXPECT_EQ(faults_of(check(rotated)), "");
  rotated.keys = {public_key("other-signing.pub")};
  EXPECT_EQ(faults_of(check(rotated)), "bad_signature package.manifest.sig\n");
}

// A signed manifest that names a path twice is refused, as the plain manifests are: what the tools
// show names the line; the camera's line names the manifest.
TEST_F(SignedFolder, AManifestNamingAPathTwiceIsRefusedAtThatLine) {
  std::string text = manifest();
  std::string first = text.substr(text.find("\nfile ") + 1);
  first = first.substr(0, first.find('\n') + 1);
  text += first;
  sign(text);
  std::vector<SignatureDifference> differences = check(policy());
  ASSERT_EQ(differences.size(), 1u);
  EXPECT_EQ(differences[0].fault, SignatureFault::bad_manifest);
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  EXPECT_EQ(differences[0].manifest_fault.line, lines);
  EXPECT_TRUE(differences[0].manifest_fault.what.starts_with("a path named again (first on line "))
      << differences[0].manifest_fault.what;
}

// A forged manifest larger than any the camera reads is refused without being read whole.
TEST_F(SignedFolder, AManifestBeyondTheLimitIsNotRead) {
  std::string text = manifest();
  text += std::string(MAX_MANIFEST_SIZE + 1 - text.size(), '\n');
  sign(text);
  EXPECT_EQ(faults_of(check(policy())), "bad_manifest package.manifest\n");
}

// A camera's product and release floor against what a signed package claims.
struct PolicyCase {
  const char* name;
  PackageClaims claims;
  std::string product;     // the camera's; empty: any
  const char* floor_file;  // the floor file's content; nullptr: no file
  const char* faults;
};
void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

const PolicyCase POLICY_CASES[] = {
    {"its_product", {{"other-camera", "test-camera"}, 0, ""}, "test-camera", nullptr, ""},
    {"another_product", {{"other-camera"}, 0, ""}, "test-camera", nullptr, "not_for_product package.manifest\n"},
    {"no_product", {{}, 0, ""}, "test-camera", nullptr, "not_for_product package.manifest\n"},
    {"a_camera_of_no_product_takes_any", {{"other-camera"}, 0, ""}, "", nullptr, ""},
    {"newer_release", {{}, 8, ""}, "", "7\n", ""},
    {"equal_release", {{}, 7, ""}, "", "7\n", ""},
    {"older_release", {{}, 6, ""}, "", "7\n", "older_release package.manifest\n"},
    {"floor_without_newline", {{}, 6, ""}, "", "7", "older_release package.manifest\n"},
    {"floor_file_missing", {{}, 0, ""}, "", nullptr, ""},
    {"floor_file_empty", {{}, 9, ""}, "", "", "bad_release_file FLOOR\n"},
    {"floor_negative", {{}, 9, ""}, "", "-1\n", "bad_release_file FLOOR\n"},
    {"floor_garbage", {{}, 9, ""}, "", "seven\n", "bad_release_file FLOOR\n"},
    {"floor_with_a_blank", {{}, 9, ""}, "", " 7\n", "bad_release_file FLOOR\n"},
    {"floor_two_lines", {{}, 9, ""}, "", "7\n8\n", "bad_release_file FLOOR\n"},
    {"floor_in_hex", {{}, 99, ""}, "", "0x10\n", "bad_release_file FLOOR\n"},
    {"floor_beyond_64_bits", {{}, 9, ""}, "", "18446744073709551616\n", "bad_release_file FLOOR\n"},
    {"floor_largest", {{}, 18446744073709551615u, ""}, "", "18446744073709551615\n", ""},
    // The tools name both; the camera, which stops at the first, the product.
    {"product_and_release_both",
     {{"other-camera"}, 1, ""},
     "test-camera",
     "7\n",
     "not_for_product package.manifest\nolder_release package.manifest\n"},
};

class Policy : public SignedFolder, public testing::WithParamInterface<PolicyCase> {};

TEST_P(Policy, TakesOrRefusesBeforeListingThePackage) {
  const PolicyCase& c = GetParam();
  test::TempDir camera;
  std::string floor = camera / "release-floor";
  if (c.floor_file != nullptr) write_file(floor, c.floor_file);
  sign(manifest(c.claims));
  SigningPolicy taken = policy();
  taken.product = c.product;
  taken.floor = SigningPolicy::Floor::file;
  taken.release_file = floor;
  std::string faults = c.faults;
  if (auto at = faults.find("FLOOR"); at != std::string::npos) faults.replace(at, 5, floor);
  EXPECT_EQ(faults_of(check(taken)), faults);
}

INSTANTIATE_TEST_SUITE_P(Cases, Policy, testing::ValuesIn(POLICY_CASES), test::CaseName());

TEST(ReleaseFloor, AFloorThatCannotBeReadRefusesEveryPackage) {
  test::TempDir camera;
  std::uint64_t floor = 99;
  EXPECT_EQ(read_release_floor(camera / "none", floor), 0);
  EXPECT_EQ(floor, 0u) << "a missing file counts as 0";
  EXPECT_EQ(read_release_floor(camera.path(), floor), EISDIR);
  fs::create_symlink("release-floor", camera / "loop");
  fs::create_symlink("loop", camera / "release-floor");
  EXPECT_EQ(read_release_floor(camera / "loop", floor), ELOOP);
}

}  // namespace
