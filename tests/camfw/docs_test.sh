#!/usr/bin/env bash
# docs_test PROGRAM MANUAL DOCUMENT...: the program's own --help is the one source of its commands and
# options; the manual page (scdoc source) names each option of each command in that command's
# synopsis line, and the documents (README and docs/) name each option somewhere. An option added to
# the program and not to the documents fails here.
set -euo pipefail
program=$1 manual=$2
shift 2
documents=("$@")

# The entries of one section of a --help text (CLI11: two spaces of indent, names joined by commas).
section() {
  awk -v wanted="$1" '/^[A-Za-z]+:$/ { in_section = ($0 == wanted); next }
    in_section && /^  [^ ]/ { count = split($1, names, ","); print names[count] }' | sort -u
}

failures=0
commands=$(section "Subcommands:" <<< "$("$program" --help)")
[ -n "$commands" ] || { echo "docs_test: '$program --help' lists no commands" >&2; exit 1; }
for command in $commands; do
  [ "$command" = help ] && continue
  synopsis=$(grep -E "^\*[a-z-]+\* \*$command\*" "$manual" || true)
  [ -n "$synopsis" ] || { echo "docs_test: the manual page has no synopsis line for $command" >&2; failures=$((failures + 1)); continue; }
  for option in $(section "Options:" <<< "$("$program" "$command" --help)"); do
    [ "$option" = --help ] && continue
    grep -qF -- "$option" <<< "$synopsis" ||
      { echo "docs_test: the manual page's synopsis of $command lacks $option" >&2; failures=$((failures + 1)); }
    grep -qF -- "$option" "${documents[@]}" ||
      { echo "docs_test: neither README nor docs/ names $option ($command)" >&2; failures=$((failures + 1)); }
  done
done
[ "$failures" -eq 0 ] || exit 1
echo "docs_test: the manual page and the documents name every option of every command"
