#!/usr/bin/env bash
# The tools preset, configured as a team configures it: it makes camfw, the simulated camera and the
# installer try runs, and no installer that carries a key, so it warns of no key and names none.
#   tools_preset_test.sh SOURCE_DIR WORK_DIR
set -uo pipefail
source=$1 work=$2
rm -rf "$work"
failures=0
fail() { echo "tools_preset_test: $*" >&2; failures=$((failures + 1)); }

out=$(cmake -S "$source" --preset tools -B "$work" 2>&1) || { echo "$out" >&2; fail "configure failed"; exit 1; }
grep -q "No INSTALLER_KEY_FILE given" <<< "$out" && fail "configure warns of a keyed installer it was not asked for:"$'\n'"$out"
grep -q "^-- installer:" <<< "$out" && fail "configure names an installer with a key file:"$'\n'"$out"
grep -qxF -- "-- try-installer: no key file and no signing key; takes those camfw try hands it" <<< "$out" ||
  fail "no try-installer in:"$'\n'"$out"
# (The presets build with Ninja: its list of what the build makes.)
targets=$(ninja -C "$work" -t targets all 2>&1)
for wanted in camfw libexec/camfw/simcam try-installer; do
  grep -q "^$wanted: CXX_EXECUTABLE_LINKER" <<< "$targets" || fail "the tools preset does not build $wanted"
done
grep -q "^installer: " <<< "$targets" && fail "the tools preset builds installer"
# What the .deb ships is installed; nothing of a keyed installer is.
grep -q '"installer"\|/installer"' "$work/cmake_install.cmake" && fail "cmake_install.cmake installs installer"
rm -rf "$work"
[ "$failures" -eq 0 ] || exit 1
echo "tools_preset_test: the tools preset makes camfw, simcam and try-installer, and no keyed installer"
