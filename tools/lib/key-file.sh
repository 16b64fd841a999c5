# Sourced by the project's shell scripts that hand a key to `openssl enc`.
# read_key_file FILE: sets `key` and `iv` (lower-case hex) from a key file, read by the same rules as
# the build's reader (cmake/KeyFile.cmake) and camfw's (keyfile/key_file.cc): one line
# "<64 hex digits> <32 hex digits>", or the key=/iv = lines of `openssl enc -P` (salt= ignored, names
# in either case); hex in either case; blank lines, # comment lines, a UTF-8 byte-order mark and CRLF
# line ends allowed. On a fault it prints "Installer key file FILE: <fault>" on standard error and
# returns 1, setting nothing. It never prints the key.
read_key_file() {
  local file=$1 text parsed
  if [ -d "$file" ]; then
    _key_file_fault "$file" "cannot be read (Is a directory)"
    return 1
  fi
  if ! text=$(LC_ALL=C cat -- "$file" 2>&1 >/dev/null); then
    _key_file_fault "$file" "cannot be read (${text##*: })"
    return 1
  fi
  text=$(LC_ALL=C cat -- "$file"; echo .)  # the dot keeps the last line end
  parsed=$(LC_ALL=C _key_file_parse "${text%.}") || { _key_file_fault "$file" "$parsed"; return 1; }
  read -r key iv <<< "$parsed"
}

_key_file_fault() { printf 'Installer key file %s: %s\n' "$1" "$2" >&2; }

# Prints "<key> <iv>" in lower case, or prints the fault and returns 1.
_key_file_parse() {
  local text=${1#$'\xef\xbb\xbf'} line name value read_key="" read_iv="" key_seen=0 iv_seen=0 plain_lines=0
  local -a fields
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%$'\r'}
    line=${line#"${line%%[! $'\t']*}"}
    line=${line%"${line##*[! $'\t']}"}
    [ -z "$line" ] && continue
    [[ $line == '#'* ]] && continue
    if [[ $line =~ ^([A-Za-z]+)[\ $'\t']*=(.*)$ ]]; then
      name=${BASH_REMATCH[1],,} value=${BASH_REMATCH[2]}
      value=${value#"${value%%[! $'\t']*}"}
      case $name in
        salt) continue ;;
        key)
          ((key_seen)) && { echo "more than one key line"; return 1; }
          key_seen=1 read_key=$value
          continue ;;
        iv)
          ((iv_seen)) && { echo "more than one iv line"; return 1; }
          iv_seen=1 read_iv=$value
          continue ;;
      esac
    fi
    plain_lines=$((plain_lines + 1))
    read -ra fields <<< "$line"
    if ((${#fields[@]} > 2)); then
      echo "a line has ${#fields[@]} fields, not 2 (key and IV)"
      return 1
    fi
    read_key=${fields[0]} read_iv=${fields[1]-}
  done <<< "$text"
  if ((key_seen || iv_seen)) && ((plain_lines > 0)); then echo "mixes key=/iv = lines with other text"; return 1; fi
  if ((plain_lines > 1)); then echo "has $plain_lines lines, not one line of key and IV"; return 1; fi
  if ((!key_seen && !iv_seen && plain_lines == 0)); then echo "is empty"; return 1; fi
  _key_file_check_hex key "$read_key" 64 63 && _key_file_check_hex IV "$read_iv" 32 31 || return 1
  echo "${read_key,,} ${read_iv,,}"
}

# label, hex text, digits it must have, times one digit may stand in it at most
_key_file_check_hex() {
  local label=$1 hex=${2,,} digits=$3 most=$4 digit others
  [ -n "$hex" ] || { echo "the $label is missing"; return 1; }
  [[ $hex =~ ^[0-9a-f]+$ ]] || { echo "the $label is not hexadecimal"; return 1; }
  ((${#hex} == digits)) || { echo "the $label has ${#hex} hex digits, not $digits"; return 1; }
  for digit in 0 1 2 3 4 5 6 7 8 9 a b c d e f; do
    others=${hex//$digit/}
    if ((digits - ${#others} > most)); then
      echo "one hex digit stands $((digits - ${#others})) times in the $label; at most $most are possible"
      return 1
    fi
  done
}
