#!/usr/bin/env bash
# Runs at the end of .ci/run: builds the fuzz targets, replays the inputs
# that once made them fail, and runs each target for a short while on its
# seed corpus. Fails on a crash, a sanitizer report or a hang.
set -euo pipefail
cd "$(dirname "$0")/.."

# libFuzzer comes with clang's runtime libraries.
fuzzer_links() {
  command -v clang++ >/dev/null 2>&1 &&
    echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
      clang++ -x c++ -fsanitize=fuzzer -o /dev/null - >/dev/null 2>&1
}
if ! fuzzer_links; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "ci-extra: clang++ with libFuzzer is missing; run as root or install clang and libclang-rt-dev" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-dev
fi

echo "== fuzz targets: build"
build="$PWD/build-fuzz-ci"
fuzz/build.sh "$build" >/dev/null

seconds="${FUZZ_SMOKE_SECONDS:-30}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for target in makefile_fuzzer command_fuzzer; do
  regressions=("$PWD"/fuzz/regressions/"$target"/*)
  if [ -e "${regressions[0]}" ]; then
    echo "== $target: replay ${#regressions[@]} regression inputs"
    (cd "$work" && "$build/$target" -timeout=5 "${regressions[@]}" \
       >"$work/$target-replay.log" 2>&1) ||
      { tail -50 "$work/$target-replay.log"; exit 1; }
  fi
  echo "== $target: ${seconds} s on its seed corpus"
  if ! FUZZ_BUILD="$build" FUZZ_WORK="$work/corpus" \
       fuzz/run.sh "$target" -max_total_time="$seconds" \
       >"$work/$target.log" 2>&1; then
    tail -50 "$work/$target.log"
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' "$work/$target.log" || true
done
echo "== fuzz targets: no crash, no sanitizer report, no hang"
