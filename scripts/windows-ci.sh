#!/usr/bin/env bash
# The Windows build in continuous integration: cross-builds tolven.exe (and
# the Windows programs that the end-to-end cases start) with mingw-w64, and
# runs the end-to-end cases against it under wine, without a display.
#
#   scripts/windows-ci.sh [LINUX-BUILD-DIR]
#
# The cases are run by the Linux build's e2e_tests, brought up to date
# first, so that no case added since its last build goes unseen.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
linux_build="${1:-build}"
windows_build="$root/build-windows"
jobs=$(nproc)

scripts/install-windows-deps.sh

# The build type is the README's, so that the build a user makes is the one
# checked for warnings.
echo "== Windows: cross-build tolven.exe (warnings are errors)"
cmake -S . -B "$windows_build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DTOLVEN_WINDOWS_TEST_TOOLS=ON \
  -DCMAKE_CXX_FLAGS=-Werror >/dev/null
cmake --build "$windows_build" -j"$jobs"
if x86_64-w64-mingw32-objdump -p "$windows_build/tolven.exe" |
    grep -i 'DLL Name' | grep -viE 'kernel32|msvcrt|shell32|advapi32|user32'; then
  echo "windows-ci: tolven.exe needs a DLL that Windows does not have" >&2
  exit 1
fi

cmake -S . -B "$linux_build" >/dev/null
cmake --build "$linux_build" -j"$jobs" --target e2e_tests

# wine keeps its Windows installation in a prefix of its own; this one lives
# only as long as the run. Its server and the services it boots stay up for
# the whole run: wine ends its services when the last program ends, and
# starts them again with the next one, which would then be a case whose
# standard streams the services keep open. A program that only sleeps holds
# them up.
prefix="$(mktemp -d)"
export WINEPREFIX="$prefix/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
keep_alive=
cleanup() {
  [ -n "$keep_alive" ] && kill "$keep_alive" 2>/dev/null
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT
echo "== Windows: a wine prefix, headless"
mkdir -p "$WINEPREFIX"
start=$SECONDS
wineserver -p
wine wineboot -i </dev/null >/dev/null 2>&1
tools="$windows_build/tests/windows/tools"
wine "$tools/sleep.exe" 86400 </dev/null >/dev/null 2>&1 &
keep_alive=$!
echo "wine prefix ready in $((SECONDS - start)) s"

to_windows() { echo "Z:${1//\//\\}"; }
export TOLVEN_E2E_PLATFORM=windows
export TOLVEN_E2E_COMMAND="wine $windows_build/tests/windows/launch.exe $windows_build/tolven.exe"
export TOLVEN_E2E_PATH="$(to_windows "$tools");C:\\windows\\system32;C:\\windows"
export LANG=C.UTF-8

echo "== Windows: the end-to-end cases against tolven.exe under wine"
suites=$(cd tests/e2e/cases && ls *.cases | sed 's/\.cases$//' | paste -sd'|')
ctest --test-dir "$linux_build" --output-on-failure -j"$jobs" \
  --timeout 120 -R "^($suites)\\."
