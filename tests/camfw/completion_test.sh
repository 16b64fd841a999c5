#!/usr/bin/env bash
# completion_test PROGRAM COMPLETION: the bash completion COMPLETION, registered for PROGRAM's name,
# offers every command that `PROGRAM --help` lists and, for each command, exactly the options that
# `PROGRAM COMMAND --help` lists (an option by its long name, or by the only name it has). An option
# added to the program and not to the completion fails here, and so does one the completion offers
# that the program does not take.
set -euo pipefail
program=$1 completion=$2
name=$(basename "$program")

# The entries of one section ("Options:", "Subcommands:") of a --help text. CLI11 indents each entry
# by two spaces (wrapped descriptions further) and joins an option's names with a comma, short first.
section() {
  awk -v wanted="$1" '/^[A-Za-z]+:$/ { in_section = ($0 == wanted); next }
    in_section && /^  [^ ]/ { count = split($1, names, ","); print names[count] }' | sort -u
}

# What the completion offers when the last of the words is being completed, one a line.
offered() {
  bash -c '
    completion=$1 name=$2; shift 2
    source "$completion"
    spec=$(complete -p "$name")
    function=$(sed -n "s/.* -F \([^ ]*\) .*/\1/p" <<< "$spec")
    COMP_WORDS=("$name" "$@") COMP_CWORD=$#
    COMP_LINE="${COMP_WORDS[*]}" COMP_POINT=${#COMP_LINE}
    "$function" "$name" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"
  ' completion "$completion" "$name" "$@" | sed '/^$/d' | sort -u
}

bash -c 'source "$1" && complete -p "$2"' completion "$completion" "$name" > /dev/null ||
  { echo "completion_test: $completion registers no completion for $name" >&2; exit 1; }

failures=0
# compare WHAT EXPECTED OFFERED: names each entry missing from the completion or offered in excess.
compare() {
  local missing extra
  missing=$(comm -23 <(printf '%s\n' "$2") <(printf '%s\n' "$3") | paste -sd' ')
  extra=$(comm -13 <(printf '%s\n' "$2") <(printf '%s\n' "$3") | paste -sd' ')
  [ -z "$missing" ] || { echo "completion_test: $1: the completion lacks $missing" >&2; failures=$((failures + 1)); }
  [ -z "$extra" ] || { echo "completion_test: $1: the completion offers $extra, which --help does not list" >&2; failures=$((failures + 1)); }
}

top_help=$("$program" --help)
commands=$(section "Subcommands:" <<< "$top_help")
[ -n "$commands" ] || { echo "completion_test: '$name --help' lists no commands" >&2; exit 1; }
compare "$name (its commands)" "$commands" "$(offered "" | grep -v '^-' || true)"
compare "$name (its own options)" "$(section "Options:" <<< "$top_help")" "$(offered -)"

checked=0
for command in $commands; do
  options=$(section "Options:" <<< "$("$program" "$command" --help)")
  [ -n "$options" ] || { echo "completion_test: '$name $command --help' lists no options" >&2; exit 1; }
  compare "$name $command" "$options" "$(offered "$command" -)"
  checked=$((checked + 1))
done

[ "$failures" -eq 0 ] || exit 1
echo "completion_test: the completion offers the options of all $checked commands"
