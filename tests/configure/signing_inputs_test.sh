#!/usr/bin/env bash
# What configure does with the signing inputs, run as a team runs it (with the presets):
#   signing_inputs_test.sh SOURCE_DIR WORK_DIR
# It names the key file and each signing key (by fingerprint, never the key) of every installer; a
# signing key, product or release file left off the command line is dropped from the build; the
# tests' signing installer carries the test key whatever the build's, and a camera build makes it only
# when asked; what cannot be signed stops it.
set -uo pipefail
source=$1 work=$2
fixtures=$source/tests/fixtures
rm -rf "$work"
mkdir -p "$work"
failures=0
fail() { echo "signing_inputs_test: $*" >&2; failures=$((failures + 1)); }
configure() { cmake -S "$source" --preset dev -B "$work/build" -DINSTALLER_TESTS=ON -DINSTALLER_BENCHMARKS=OFF "$@" 2>&1; }
expect_line() {  # OUTPUT LINE
  grep -qxF -- "$2" <<< "$1" || fail "no line '$2' in:"$'\n'"$1"
}

# A team's own key file (a fresh one) and its two signing keys.
openssl rand -hex 32 | tr -d '\n' > "$work/team.key" && printf ' %s\n' "$(openssl rand -hex 16)" >> "$work/team.key"
cat "$fixtures/new-signing.pub" "$fixtures/hsm-signing.pub" > "$work/team-signing.pub"

out=$(configure -DINSTALLER_KEY_FILE="$work/team.key" -DINSTALLER_SIGNING_KEY="$work/team-signing.pub" \
  -DINSTALLER_PRODUCT=qv-3200 -DINSTALLER_RELEASE_FILE=/etc/release-floor)
expect_line "$out" "-- installer: key file $work/team.key; packages signed by $work/team-signing.pub (fingerprints 84987c17548a26bb, 237659eacbd4bdd3), for product qv-3200, release floor in /etc/release-floor"
expect_line "$out" "-- installer-test-signed: key file $fixtures/test.key; packages signed by $fixtures/test-signing-keys.pub (fingerprints 2bd4fd657c5de643, 84987c17548a26bb, 237659eacbd4bdd3), for product test-camera, release floor in /mnt/outside/release-floor"
grep -q "MCowBQYDK2VwAyEA" <<< "$out" && fail "configure showed a key's text"

# The same command without the signing inputs: an installer that takes packages unsigned.
out=$(configure -DINSTALLER_KEY_FILE="$work/team.key")
expect_line "$out" "-- installer: key file $work/team.key; packages unsigned"

# A camera build makes no installer that trusts the test signing keys unless the tests ask for one.
device() { cmake -S "$source" --preset device -B "$work/device" -DINSTALLER_KEY_FILE="$work/team.key" \
  -DINSTALLER_BENCHMARKS=OFF "$@" 2>&1; }
out=$(device)
expect_line "$out" "-- installer: key file $work/team.key; packages unsigned"
grep -q "installer-test-signed" <<< "$out" && fail "a camera build made the signing tests' installer unasked:"$'\n'"$out"
out=$(device -DINSTALLER_TEST_INSTALLERS=ON)
expect_line "$out" "-- installer-test-signed: key file $fixtures/test.key; packages signed by $fixtures/test-signing-keys.pub (fingerprints 2bd4fd657c5de643, 84987c17548a26bb, 237659eacbd4bdd3), for product test-camera, release floor in /mnt/outside/release-floor"

# What cannot be signed stops configure, naming the fault.
refused() {  # WHAT EXPECTED -D...
  local what=$1 expected=$2
  shift 2
  out=$(configure -DINSTALLER_KEY_FILE="$work/team.key" "$@")
  # CMake wraps its messages: the text is compared with every run of blanks and newlines as one blank.
  grep -qF -- "$expected" <<< "$(tr '\n' ' ' <<< "$out" | tr -s ' ')" || fail "$what: no '$expected' in:"$'\n'"$out"
  grep -q "Build files have been written" <<< "$out" && fail "$what: configure went on"
}
cat "$fixtures/new-signing.pub" "$fixtures/test-signing.pem" > "$work/mixed.pub"
refused "a private key among public ones" "mixed.pub: this is a private key" -DINSTALLER_SIGNING_KEY="$work/mixed.pub"
cat "$fixtures/new-signing.pub" "$fixtures/new-signing.pub" > "$work/twice.pub"
refused "a key twice" "twice.pub: key 2 is there twice" -DINSTALLER_SIGNING_KEY="$work/twice.pub"
{ cat "$fixtures/new-signing.pub"; echo "and something else"; } > "$work/extra.pub"
refused "text beside the keys" "extra.pub: not PEM public keys and nothing else" -DINSTALLER_SIGNING_KEY="$work/extra.pub"
# A key's text with a '=' inside: base64's decoder would take it, as some other key.
sed '2s/^\(.\{30\}\)./\1=/' "$fixtures/new-signing.pub" > "$work/mangled.pub"
refused "a key mangled" "mangled.pub: key 1 is not an Ed25519 public key" -DINSTALLER_SIGNING_KEY="$work/mangled.pub"
refused "a product without a signing key" "INSTALLER_PRODUCT and INSTALLER_RELEASE_FILE are checked in signed packages only" \
  -DINSTALLER_PRODUCT=qv-3200
refused "a product of another alphabet" "INSTALLER_PRODUCT 'qv 3200': a product name is" \
  -DINSTALLER_SIGNING_KEY="$fixtures/new-signing.pub" "-DINSTALLER_PRODUCT=qv 3200"
refused "a relative release file" "INSTALLER_RELEASE_FILE 'etc/floor': an absolute path on the camera" \
  -DINSTALLER_SIGNING_KEY="$fixtures/new-signing.pub" -DINSTALLER_RELEASE_FILE=etc/floor

rm -rf "$work"
[ "$failures" -eq 0 ] || exit 1
echo "signing_inputs_test: every case as expected"
