#!/usr/bin/env bash
# The habits that keep the code as it reads: every source of src/ formatted
# by .clang-format, and clean of the clang-tidy checks of .clang-tidy
# (with -Wshadow). Fails on the first finding.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${LINT_BUILD:-build-lint}
mapfile -t sources < <(git ls-files 'src/*.cc' 'src/*.h' 'tests/*.cc' 'tests/*.h' 'fuzz/*.cc' 'bench/floors/*.c' 'bench/floors/*.h')
echo "== clang-format: ${#sources[@]} sources"
unformatted=()
for source in "${sources[@]}"; do
  clang-format --dry-run -Werror "$source" >/dev/null 2>&1 || unformatted+=("$source")
done
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "lint: not formatted by .clang-format: ${unformatted[*]}" >&2
  exit 1
fi
echo "== clang-tidy"
cmake -S . -B "$build" -DTOLVEN_TESTS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_CXX_FLAGS=-Wshadow >/dev/null
# The checks hold for the program's own sources; the Windows backend is
# checked by its cross build.
status=0
printf '%s\n' "${sources[@]}" | grep '^src/.*\.cc$' | grep -v '^src/platform/win32' |
  xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet 2>/dev/null || status=1
if [ $status -ne 0 ]; then
  echo "lint: clang-tidy found the above" >&2
  exit 1
fi
echo "== lint: clean"
