# Sourced by the project's shell scripts that hand a key to `openssl enc`.
# read_key_file FILE: sets `key` and `iv` (lower-case hex) from a key file, read by read-key-file
# (keyfile/), the reader of the build and of camfw, so that the scripts take the same files and
# refuse the others with the same message. On a fault the reader has said "Installer key file FILE:
# <fault>" on standard error; read_key_file returns 1 and sets nothing. The key passes from the reader
# to the caller's variables only, never through a file, and is never printed.
#
# The reader is KEY_FILE_READER (a build's host/read-key-file); without it, one is built with cmake
# for this one call, in a temporary folder (a few seconds).
read_key_file() {
  local file=$1 reader=${KEY_FILE_READER:-} built="" values status=0
  if [ -z "$reader" ]; then
    built=$(mktemp -d "${TMPDIR:-/tmp}/read-key-file.XXXXXX") || return 1
    reader=$built/read-key-file
    _key_file_build_reader "$built" || { rm -rf "$built"; return 1; }
  fi
  values=$("$reader" --hex "$file") || status=$?
  [ -z "$built" ] || rm -rf "$built"
  [ "$status" -eq 0 ] || return 1
  read -r key iv <<< "$values"
}

# Builds read-key-file from keyfile/ in FOLDER; on failure, says why.
_key_file_build_reader() {
  local folder=$1 source log
  source=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../keyfile" && pwd) || return 1
  if ! log=$({ cmake -S "$source" -B "$folder" -DCMAKE_BUILD_TYPE=Release && cmake --build "$folder"; } 2>&1); then
    printf '%s\nthe key-file reader (keyfile/) could not be built\n' "$log" >&2
    return 1
  fi
}
