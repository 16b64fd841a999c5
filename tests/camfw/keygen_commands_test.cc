// camfw keygen: a fresh private key, written and never shown.
#include "tests/camfw/camfw_test_support.h"

using namespace camfw_tests;

namespace {

TEST_F(Camfw, KeygenWritesAFreshPrivateKeyAndShowsNothingOfIt) {
  test::Ran first = camfw({"keygen", at("one.key")});
  test::Ran second = camfw({"keygen", at("two.key")});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(fs::status(at("one.key")).permissions(), fs::perms(0600));
  std::string one = read_file(at("one.key")), two = read_file(at("two.key"));
  EXPECT_NE(one, two);
  ASSERT_EQ(one.size(), 64u + 1 + 32 + 1);
  for (const std::string& secret : {one.substr(0, 64), one.substr(65, 32)}) {
    for (size_t at_ = 0; at_ + 8 <= secret.size(); at_ += 8) {
      EXPECT_FALSE(contains(first.out + first.err, secret.substr(at_, 8))) << "a piece of the key was shown";
    }
  }
  // The build and camfw read it; openssl enc agrees on what it seals.
  const PackageKey& key = test::key_from_file(at("one.key"));
  EXPECT_EQ(key.key_hex + " " + key.iv_hex + "\n", one);
  std::string plain = make_plain();
  ASSERT_EQ(camfw({"seal", "--key-file", at("one.key"), "--trailer", TRAILER_HEX, plain, at("sealed")}).status, 0);
  EXPECT_EQ(openssl_decrypt(read_file(at("sealed/setup/check")), key), SEALED_CONTENT.at("setup/check"));

  write_file(at("taken.key"), "mine");
  test::Ran again = camfw({"keygen", at("taken.key")});
  EXPECT_EQ(again.status, 2);
  EXPECT_EQ(again.err, "camfw keygen: cannot create " + at("taken.key") + ": File exists; nothing is overwritten\n");
  EXPECT_EQ(read_file(at("taken.key")), "mine");

  test::Ran no_folder = camfw({"keygen", at("missing/camera.key")});
  EXPECT_EQ(no_folder.status, 2);
  EXPECT_EQ(no_folder.err, "camfw keygen: cannot create " + at("missing/camera.key") + ": no folder " + at("missing") + "\n");

  // A key file in a clone is one `git add` from being published: written, with a note.
  fs::create_directories(at("clone/.git"));
  fs::create_directories(at("clone/keys"));
  test::Ran in_clone = camfw({"keygen", at("clone/keys/camera.key")});
  EXPECT_EQ(in_clone.status, 0);
  EXPECT_EQ(in_clone.err, "camfw keygen: note: " + at("clone/keys/camera.key") + " lies in the git work tree " +
                              at("clone") + "; keep it out of version control (git add would publish the key)\n");
  EXPECT_EQ(first.err, "");

  // The build runs elsewhere: the file by its absolute path, however it was named.
  fs::create_directories(at("keys"));
  test::Ran relative = camfw_in(at("keys"), {"keygen", "rel.key"});
  EXPECT_EQ(relative.status, 0) << relative.err;
  EXPECT_TRUE(contains(relative.out, "with -DINSTALLER_KEY_FILE=" + at("keys/rel.key") + "\n")) << relative.out;
  relative = camfw_in(at("keys"), {"keygen", "--signing", "team"});
  EXPECT_TRUE(contains(relative.out, "-DINSTALLER_SIGNING_KEY=" + at("keys/team") + ".pub)\n")) << relative.out;
}

}  // namespace
