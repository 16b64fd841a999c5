#!/usr/bin/env bash
# deb_test BUILD KEY_FILE VERSION: makes the Debian package of the workstation tools with cpack in a
# temporary folder, checks it with lintian (its tags are printed; an error fails the test), unpacks it
# with dpkg -x into a temporary root, and uses the installed camfw from there as a firmware team
# would, with no build folder on the path. KEY_FILE is the key the build's installer carries (for
# try); VERSION the project's version. Runs without a network: as root, inside a network namespace of
# its own.
set -euo pipefail
build=$1 build_key=$2 version=$3

if [ "$(id -u)" -eq 0 ] && [ -z "${DEB_TEST_OFFLINE:-}" ] && unshare --net true 2> /dev/null; then
  exec env DEB_TEST_OFFLINE=1 unshare --net "$BASH" "$0" "$@"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "deb_test: $*" >&2
  exit 1
}

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/cpack" > "$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/cpack/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb"
deb=${debs[0]} package=$(dpkg-deb -f "${debs[0]}" Package)
dpkg-deb -f "$deb" Depends | grep -q 'bubblewrap, busybox-static' || fail "run-time dependencies not declared"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is $(dpkg-deb -f "$deb" Version), not $version"
maintainer=$(dpkg-deb -f "$deb" Maintainer)
[[ $maintainer =~ ^[^\<\>]+\ \<[^@\ ]+@[^@\ ]+\.[^@\ ]+\>$ ]] || fail "the maintainer is not a name and an address: $maintainer"

# lintian, the check Debian's own packages pass: every tag is shown, an error fails.
command -v lintian > /dev/null || fail "lintian is missing (tools/setup-machine installs it)"
# (Exit status 1: lintian could not run. Errors are judged by the tags: an overridden one, shown with
# "O:", counts in lintian's status only because --show-overrides shows it.)
status=0
lintian --pedantic --info --show-overrides "$deb" > "$work/lintian.out" 2> "$work/lintian.err" || status=$?
grep -v 'running with root privileges is not recommended' "$work/lintian.err" >&2 || true
[ "$status" -ne 1 ] || { cat "$work/lintian.out" >&2; fail "lintian could not check the package"; }
tags=$(grep -E '^[EWIPOX]: ' "$work/lintian.out" || true)
printf 'deb_test: lintian on %s: %s\n' "$(basename "$deb")" "${tags:-no tags}"
if grep -q '^E: ' <<< "$tags"; then fail "lintian reports errors"; fi

# Beside Debian's bash-completion, which completes another program named pkgtool: both orders of
# installing, and removing ours, with dpkg in a throwaway view of this machine (an overlay over /
# whose writes go to a folder of the test's own; this machine's files and package database are
# never written) and a package database of its own, so that whatever this machine has installed
# counts for nothing. No file is claimed by both, and removing ours leaves theirs whole.
if [ "$(id -u)" -eq 0 ]; then
  bash_completion=(/opt/installer-test-debs/bash-completion_*.deb)
  [ -f "${bash_completion[0]}" ] || fail "no bash-completion package in /opt/installer-test-debs (tools/setup-machine fetches it)"
  mkdir -p "$work/upper" "$work/overlay-work" "$work/view"
  cp "$deb" "$work/upper-ours.deb"
  unshare --mount --propagation private bash -c '
    set -e
    work=$1 ours=$2 theirs=$3 package=$4
    mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$work/view"
    mount --bind /dev "$work/view/dev"
    mount -t proc proc "$work/view/proc"
    mkdir -p "$work/view/tmp/debs"
    cp "$ours" "$theirs" "$work/view/tmp/debs/"
    chroot "$work/view" /bin/bash -c "
      set -e
      cd /tmp/debs
      mkdir -p /tmp/dpkg-db/info /tmp/dpkg-db/updates && : > /tmp/dpkg-db/status
      dpkg() { command dpkg --admindir=/tmp/dpkg-db --force-depends \"\$@\"; }
      theirs=\$(ls bash-completion_*.deb) ours=\$(ls $package_*.deb)
      completion=/usr/share/bash-completion/completions
      for order in \"\$theirs \$ours\" \"\$ours \$theirs\"; do
        for one in \$order; do dpkg -i \$one > /dev/null || { echo \"dpkg -i \$one failed after the other\" >&2; exit 1; }; done
        [ -s \$completion/pkgtool ] && [ -s \$completion/camfw ] || { echo \"a completion is missing\" >&2; exit 1; }
        dpkg -r $package > /dev/null
        [ -s \$completion/pkgtool ] || { echo \"removing $package removed bash-completion'\''s pkgtool completion\" >&2; exit 1; }
        [ ! -e \$completion/camfw ] && [ ! -e /usr/bin/camfw ] || { echo \"$package left files behind\" >&2; exit 1; }
        dpkg -r bash-completion > /dev/null
      done
    "
  ' coexist "$work" "$deb" "${bash_completion[0]}" "$package" 2> "$work/coexist.err" ||
    { cat "$work/coexist.err" >&2; fail "the package does not install and remove cleanly beside bash-completion"; }
  echo "deb_test: installed and removed beside bash-completion, in both orders"
fi

# cmake --install into a prefix lays down the same programs, but nothing that only Debian reads.
cmake --install "$build" --prefix "$work/prefix" > "$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install failed"; }
[ -x "$work/prefix/bin/camfw" ] || fail "cmake --install did not install bin/camfw"
[ ! -e "$work/prefix/share/lintian" ] || fail "cmake --install put lintian's overrides under the prefix"

dpkg -x "$deb" "$work/root"
root=$work/root
for installed in usr/bin/camfw usr/libexec/camfw/simcam usr/libexec/camfw/try-installer \
                 usr/share/man/man1/camfw.1.gz usr/share/bash-completion/completions/camfw \
                 usr/share/camfw/camfw.schema.json usr/share/lintian/overrides/camfw \
                 "usr/share/doc/$package/copyright" "usr/share/doc/$package/changelog.gz"; do
  [ -s "$root/$installed" ] || fail "not installed: /$installed"
done
for program in usr/bin/camfw usr/libexec/camfw/simcam usr/libexec/camfw/try-installer; do
  if readelf -S "$root/$program" | grep -q '\.symtab'; then fail "/$program is not stripped"; fi
done
zcat "$root/usr/share/man/man1/camfw.1.gz" | grep -q '^\.TH "camfw" "1"' || fail "the manual page is not a roff page"
zcat "$root/usr/share/doc/$package/changelog.gz" | head -n 1 | grep -qF "$package ($version) " ||
  fail "the changelog's entry is not for $package $version"
bash -c "source '$root/usr/share/bash-completion/completions/camfw' && complete -p camfw" > /dev/null ||
  fail "the bash completion does not load"
"$(dirname "$0")/completion_test.sh" "$root/usr/bin/camfw" "$root/usr/share/bash-completion/completions/camfw" > /dev/null ||
  fail "the installed completion does not match the installed program"

export PATH=$root/usr/bin:/usr/sbin:/usr/bin:/sbin:/bin
cd "$work"
[ "$(camfw --version)" = "camfw $version" ] || fail "camfw --version says $(camfw --version), not camfw $version"

camfw keygen team.key > keygen.out
[ "$(stat -c %a team.key)" = 600 ] || fail "the key file's mode is not 0600"

mkdir -p plain/setup/lib
printf '#!/bin/sh\necho check ran\n' > plain/setup/check
printf '#!/bin/sh\necho patch ran\n' > plain/setup/patch
chmod 755 plain/setup/check plain/setup/patch
printf 'plain install\n' > plain/setup/install
head -c 70000 /dev/urandom > plain/setup/lib/data
head -c 300001 /dev/urandom > plain/flash.bin

camfw seal --key-file=team.key --trailer 5145564d31303030 plain sealed > seal.out || fail "seal"
camfw verify --key-file team.key --manifest=sealed.sha256 sealed > verify.out || fail "verify: $(cat verify.out)"
camfw open --key-file team.key --manifest sealed.sha256 sealed opened > open.out || fail "open: $(cat open.out)"
diff -r plain opened > /dev/null || fail "open did not give back the plain package"
# The installed schema describes what the installed camfw writes.
camfw info --json --key-file team.key sealed > info.json || fail "info --json: $(cat info.json)"
"$(dirname "$0")/check_json_schema.py" "$root/usr/share/camfw/camfw.schema.json" info.json > schema.out ||
  fail "the installed camfw's --json does not match the installed schema: $(cat schema.out)"

# try runs the installed simulated camera and installer, which takes the team's freshly made key from
# camfw: no build of the team's own; and, signed, with the team's fresh signing key.
if [ "$(id -u)" -eq 0 ]; then
  camfw try --key-file team.key sealed > try.out 2>&1 || { cat try.out >&2; fail "try"; }
  tail -n 1 try.out | grep -q ': installed cleanly in the simulated camera' || fail "try's verdict: $(tail -n 1 try.out)"
  grep -qF "running $root/usr/libexec/camfw/try-installer on a copy" try.out ||
    fail "try does not name its installer by a plain path: $(grep running try.out)"
  camfw keygen --signing team-signing > /dev/null || fail "keygen --signing"
  camfw seal --key-file team.key --trailer 5145564d31303030 --sign-key team-signing plain signed > /dev/null ||
    fail "seal --sign-key"
  camfw try --key-file team.key --signing-key team-signing.pub signed > try-signed.out 2>&1 ||
    { cat try-signed.out >&2; fail "try of a signed package"; }
  tail -n 1 try-signed.out | grep -q ': installed cleanly in the simulated camera' ||
    fail "try's verdict on the signed package: $(tail -n 1 try-signed.out)"
  # The same package with one byte of a file changed: the installer refuses it before decrypting.
  printf 'x' | dd of=signed/setup/lib/data bs=1 seek=100 conv=notrunc 2> /dev/null
  ! camfw try --key-file team.key --signing-key team-signing.pub signed > try-forged.out 2>&1 ||
    fail "try took a package changed after signing"
  grep -q 'signed/setup/lib/data: changed since signing' try-forged.out ||
    fail "verify did not name the changed file: $(cat try-forged.out)"
fi
echo "deb_test: the installed package works"
