// verify lists past a folder it cannot read, whatever order the file system lists names in: on a tmpfs
// (as /tmp is on Debian 13), where a folder's names come newest first, as on a disk.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/camfw/camfw_fixture.h"

namespace camfw_test {
namespace {

TEST_F(CamfwCommand, VerifyListsPastAFolderItCannotReadOnATmpfs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a mount namespace of its own, and camfw run as another user";
  const std::string build_key = private_copy(TEST_KEY_FILE, "build.key");
  std::string plain = make_plain();
  // Names on both sides of the folder that cannot be read, in any listing order.
  for (const char* name : {"a-first", "m-middle", "z-last"}) put(plain + "/setup/" + name, std::string(name) + "\n");
  put(plain + "/setup/lib/deep/data", "deep\n");
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  std::filesystem::copy_file(CAMFW, at("camfw"));
  // In a mount namespace of its own, a tmpfs over an empty folder: the package is sealed there, its
  // folder setup/lib/deep kept to root, and verify runs as nobody.
  const std::string script = R"(set -e
mount -t tmpfs -o mode=0755 camfw-test "$T"
cp -a "$PLAIN" "$T/plain"
"$CAMFW" seal --key-file "$KEY" --trailer 0011223344556677 "$T/plain" "$T/sealed" > /dev/null
chmod 0700 "$T/sealed/setup/lib/deep"
cp "$KEY" "$T/nobody.key"
chown 65534:65534 "$T/nobody.key"
set +e
setpriv --reuid=65534 --regid=65534 --clear-groups "$CAMFW" verify --key-file "$T/nobody.key" \
  --manifest "$T/sealed.sha256" "$T/sealed"
echo "status $?")";
  std::filesystem::create_directory(at("tmpfs"));
  test::Ran ran =
      test::run_capturing({"unshare", "--mount", "--propagation", "private", "env", "T=" + at("tmpfs"),
                           "PLAIN=" + plain, "CAMFW=" + at("camfw"), "KEY=" + build_key, "sh", "-c", script});
  ASSERT_EQ(ran.status, 0) << ran.err;
  const std::string sealed = at("tmpfs/sealed");
  EXPECT_TRUE(contains(ran.out, "status 1\n")) << ran.out << ran.err;
  // The folder that cannot be read is named; nothing after it is taken for missing.
  EXPECT_TRUE(contains(ran.out, sealed + "/setup/lib/deep/data: content not checked against the manifest: cannot be "
                                         "read (Permission denied)\n"))
      << ran.out;
  for (const char* file :
       {"flash.bin", "setup/a-first", "setup/m-middle", "setup/z-last", "setup/patch", "setup/lib/functions.sh"}) {
    EXPECT_FALSE(contains(ran.out, sealed + "/" + file + ":")) << file << " was named:\n" << ran.out;
  }
}

}  // namespace
}  // namespace camfw_test
