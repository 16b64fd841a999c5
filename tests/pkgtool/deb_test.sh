#!/usr/bin/env bash
# deb_test BUILD KEY_FILE: makes the Debian package of the workstation tools with cpack in a temporary
# folder, unpacks it with dpkg -x into a temporary root, and uses the installed pkgtool from there
# as a firmware team would, with no build folder on the path. KEY_FILE is the key the build's
# installer carries (for try). Runs without a network: as root, inside a network namespace of its own.
set -euo pipefail
build=$1 build_key=$2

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
dpkg-deb -f "${debs[0]}" Depends | grep -q 'util-linux, mount, psmisc' || fail "run-time dependencies not declared"
dpkg -x "${debs[0]}" "$work/root"

root=$work/root
for installed in usr/bin/pkgtool usr/libexec/pkgtool/simcam usr/libexec/pkgtool/installer \
                 usr/share/man/man1/pkgtool.1 usr/share/bash-completion/completions/pkgtool; do
  [ -s "$root/$installed" ] || fail "not installed: /$installed"
done
grep -q '^\.TH "pkgtool" "1"' "$root/usr/share/man/man1/pkgtool.1" || fail "the manual page is not a roff page"
bash -c "source '$root/usr/share/bash-completion/completions/pkgtool' && complete -p pkgtool" > /dev/null ||
  fail "the bash completion does not load"

export PATH=$root/usr/bin:/usr/sbin:/usr/bin:/sbin:/bin
cd "$work"
[ "$(pkgtool --version)" = "pkgtool 1.0" ] || fail "pkgtool --version"

pkgtool keygen team.key > keygen.out
[ "$(stat -c %a team.key)" = 600 ] || fail "the key file's mode is not 0600"

mkdir -p plain/setup/lib
printf '#!/bin/sh\necho check ran\n' > plain/setup/check
printf '#!/bin/sh\necho patch ran\n' > plain/setup/patch
chmod 755 plain/setup/check plain/setup/patch
printf 'plain install\n' > plain/setup/install
head -c 70000 /dev/urandom > plain/setup/lib/data
head -c 300001 /dev/urandom > plain/flash.bin

pkgtool seal --key-file=team.key --trailer 5145564d31303030 plain sealed > seal.out || fail "seal"
pkgtool verify --key-file team.key --manifest=sealed.sha256 sealed > verify.out || fail "verify: $(cat verify.out)"
pkgtool open --key-file team.key --manifest sealed.sha256 sealed opened > open.out || fail "open: $(cat open.out)"
diff -r plain opened > /dev/null || fail "open did not give back the plain package"

# try runs the installed simulated camera and installer; they carry the build's key.
if [ "$(id -u)" -eq 0 ]; then
  pkgtool seal --key-file "$build_key" --trailer 5145564d31303030 plain sealed-build > /dev/null || fail "seal"
  pkgtool try --key-file "$build_key" sealed-build > try.out 2>&1 || { cat try.out >&2; fail "try"; }
  tail -n 1 try.out | grep -q ': installed cleanly in the simulated camera' || fail "try's verdict: $(tail -n 1 try.out)"
fi
echo "deb_test: the installed package works"
