// camfw open: the plain package given back from a sealed one, holes and all.
#include "tests/camfw/camfw_test_support.h"

using namespace camfw_tests;

namespace {

// Both camera kinds are sealed: with_tool gets false as seal's third argument and is opened with
// --sealcheck, without_tool gets true and is opened without it.
TEST_F(Camfw, OpenGivesBackThePlainPackage) {
  std::string plain = make_plain();
  for (bool sealcheck : {false, true}) {
    std::string name = sealcheck ? "with_tool" : "without_tool";
    std::string sealed = seal(plain, at(name), !sealcheck);
    auto sealed_before = snapshot(sealed);
    std::vector<std::string> args = {"open", "--key-file", KEY_FILE, sealed, at(name + "_opened")};
    // Inserting at begin() + 1 puts --sealcheck straight after the subcommand, before --key-file.
    if (sealcheck) args.insert(args.begin() + 1, "--sealcheck");
    test::Ran ran = camfw(args);
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_EQ(snapshot(at(name + "_opened")), snapshot(plain)) << name;
    // The snapshot from before open must match afterwards, so open only reads its source.
    EXPECT_EQ(snapshot(sealed), sealed_before) << "open changed its source";
  }
}

// The package is made by openssl rather than camfw, so camfw open must read openssl's format.
TEST_F(Camfw, OpenReadsWhatOpensslMade) {
  std::string sealed = make_sealed_by_openssl("sealed");
  test::Ran ran = camfw({"open", "--key-file", KEY_FILE, sealed, at("opened")});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  for (const auto& [relative, content] : SEALED_CONTENT) EXPECT_EQ(read_file(at("opened/" + relative)), content);
  // Compared with == inside EXPECT_TRUE, so a mismatch does not print the whole flash image.
  EXPECT_TRUE(read_file(at("opened/flash.bin")) == FLASH);
}

TEST_F(Camfw, OpenReportsWhatTheInstallerWouldAndKeepsTheRest) {
  std::string sealed = make_sealed_by_openssl("sealed");
  // A file encrypted under another key is the one problem here; every other file still decrypts.
  put(sealed + "/setup/wrong_key", test::encrypt_under_another_key("x", Encryptor::our_code));
  test::Ran ran = camfw({"open", "--key-file", KEY_FILE, sealed, at("opened")});
  // Status 1 reports a problem with a file; open still finishes, and setup/check is checked below.
  EXPECT_EQ(ran.status, 1);
  // Named, as verify names it, not the crypto library's bare line.
  EXPECT_TRUE(contains(ran.out, at("opened/setup/wrong_key") + ": will not decrypt (bad decrypt)\n")) << ran.out;
  EXPECT_FALSE(contains(ran.err, "error:")) << ran.err;
  EXPECT_EQ(read_file(at("opened/setup/check")), SEALED_CONTENT.at("setup/check"));
  // The same OUT a second time now exists, so open refuses with status 2 rather than writing into
  // it.
  EXPECT_EQ(camfw({"open", "--key-file", KEY_FILE, sealed, at("opened")}).status, 2) << "OUT was overwritten";
}

// OUT inside the package would be copied into itself: open refuses before it makes anything, however
// the two paths are spelled.
TEST_F(Camfw, OpenRefusesAnOutInsideThePackage) {
  // Both links are relative, so they resolve only from dir_; every case below runs camfw there
  // with relative spellings.
  std::string sealed = make_sealed_by_openssl("sealed");
  fs::create_directory_symlink("sealed/setup", at("into_setup"));
  fs::create_directory_symlink("sealed", at("package_link"));
  const struct {
    const char* dir;
    const char* out;
    const char* names;  // how the refusal names the two
  } cases[] = {{"sealed", "sealed/setup/out", "sealed/setup/out lies inside sealed"},
               {"sealed/", "sealed/out/", "sealed/out lies inside sealed"},
               {"sealed", "into_setup/out", "into_setup/out lies inside sealed"},
               {"package_link", "sealed/setup/../out", "sealed/setup/../out lies inside package_link"},
               {"sealed/setup/..", "./sealed/out", "./sealed/out lies inside sealed/setup/.."}};
  auto before = snapshot(sealed);
  for (const auto& c : cases) {
    test::Ran ran = camfw_in(dir_.path(), {"open", "--key-file", KEY_FILE, c.dir, c.out});
    EXPECT_EQ(ran.status, 2) << c.out << ran.err;
    std::string dir = c.dir;
    // The refusal names the package without its trailing slash: "sealed/" is named as "sealed".
    if (dir.back() == '/') dir.pop_back();
    EXPECT_EQ(ran.err, "camfw open: " + std::string(c.names) + ", which open would copy into it without end; " +
                           "name a folder outside " + dir + "\n")
        << c.out;
    EXPECT_EQ(snapshot(sealed), before) << c.out;
  }
}

// open copies a package as it lies: a sparse file stays sparse in the copy.
TEST_F(Camfw, OpenKeepsHolesAsHoles) {
  // big is not a real ciphertext, so open reports it as undecryptable (status 1) but must still
  // copy it with its holes.
  std::string sealed = seal(make_plain(), at("sealed"));
  std::string big = sealed + "/setup/lib/big", install = sealed + "/setup/install";
  { std::ofstream(big).close(); }
  fs::resize_file(big, 1ull << 30);
  // A plain file with data in the middle of its holes.
  std::string data = "data between two holes\n";
  fs::resize_file(install, 0);
  // Truncating to 0 first drops the old content, so the 16 MiB is all hole apart from the write at
  // 8 MiB.
  fs::resize_file(install, 16 << 20);
  {
    std::fstream file(install, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(8 << 20);
    file.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  auto on_disk = [](const std::string& path) {
    struct stat status;
    // st_blocks counts 512-byte units, giving the bytes actually allocated, which is far less than
    // the size for a sparse file.
    return lstat(path.c_str(), &status) == 0 ? status.st_blocks * 512 : -1;
  };
  // A 1 GiB file with no data taking over 1 MiB means the file system filled the holes, so the
  // test cannot tell.
  if (on_disk(big) > (1 << 20)) GTEST_SKIP() << "this file system keeps no holes";
  test::Ran ran = camfw({"open", "--key-file", KEY_FILE, sealed, at("opened")});
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_TRUE(contains(ran.out, at("opened") + "/setup/lib/big: will not decrypt (bad decrypt)\n")) << ran.out;
  EXPECT_EQ(fs::file_size(at("opened/setup/lib/big")), 1ull << 30);
  EXPECT_LT(on_disk(at("opened/setup/lib/big")), 1 << 20);
  EXPECT_EQ(fs::file_size(at("opened/setup/install")), 16u << 20);
  // Size kept but under 1 MiB allocated: the hole around the data survived the copy.
  EXPECT_LT(on_disk(at("opened/setup/install")), 1 << 20);
  EXPECT_EQ(read_file(at("opened/setup/install")), read_file(install));
}

}  // namespace
