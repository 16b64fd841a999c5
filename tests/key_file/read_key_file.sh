#!/usr/bin/env bash
# read_key_file.sh FILE: reads a key file as the project's shell scripts do (dev/lib/key-file.sh),
# with the reader KEY_FILE_READER names. It prints only the SHA-256 of "<key hex> <iv hex>", so that a
# test can tell what was read without seeing it.
set -euo pipefail
. "$(dirname "$0")/../../dev/lib/key-file.sh"
read_key_file "$1"
printf '%s %s' "$key" "$iv" | sha256sum | cut -d' ' -f1
