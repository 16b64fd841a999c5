#!/usr/bin/env bash
# clang_format_test SOURCE_DIR: every C++ source and header of the project but the tests is as
# clang-format writes it with the repository's own .clang-format. A file that is not fails here, with
# what clang-format would change; `clang-format -i FILE` mends it.
set -euo pipefail
cd "$1"
command -v clang-format > /dev/null ||
  { echo "clang_format_test: no clang-format (apt-get install clang-format; tools/setup-machine installs it)" >&2; exit 1; }

# The files git keeps, in a clone; else those of the tree, but the build's.
if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cc' '*.h' ':!:tests/**')
else
  mapfile -t files < <(find . -path ./build -prune -o -path ./tests -prune -o -type f \( -name '*.cc' -o -name '*.h' \) -print |
    sed 's#^\./##' | sort)
fi
[ "${#files[@]}" -gt 0 ] || { echo "clang_format_test: no sources found in $PWD" >&2; exit 1; }

unformatted=()
for file in "${files[@]}"; do
  [ -f "$file" ] || continue  # removed from the work tree, not yet from git
  clang-format --dry-run -Werror "$file" 2> /dev/null || unformatted+=("$file")
done
if [ "${#unformatted[@]}" -gt 0 ]; then
  for file in "${unformatted[@]}"; do
    echo "== $file, as clang-format writes it:"
    clang-format "$file" | diff "$file" - || true
  done
  echo "clang_format_test: ${#unformatted[@]} of ${#files[@]} files are not as clang-format writes them: clang-format -i ${unformatted[*]}" >&2
  exit 1
fi
echo "clang_format_test: all ${#files[@]} files as clang-format writes them ($(clang-format --version))"
