#!/usr/bin/env bash
# Runs one fuzz target, built by fuzz/build.sh, in an empty directory of its
# own ("#include NAME" in an input opens real files), on a working copy of
# its seed corpus that grows as the fuzzer finds new inputs.
#   fuzz/run.sh TARGET [libFuzzer options...]
# e.g. fuzz/run.sh makefile_fuzzer -max_total_time=600 -jobs=6 -workers=6
# Findings land in build-fuzz/artifacts/, the logs of -jobs in build-fuzz/logs/. Environment: FUZZ_BUILD (default
# build-fuzz), FUZZ_WORK (the working corpora, default fuzz/corpus-work).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
target="${1:?usage: fuzz/run.sh TARGET [libFuzzer options...]}"
shift
build="$(cd "${FUZZ_BUILD:-$root/build-fuzz}" && pwd)"
work="${FUZZ_WORK:-$root/fuzz/corpus-work}/$target"
mkdir -p "$work" "$build/artifacts"
cp -n "$root/fuzz/corpus/$target/"* "$work/" 2>/dev/null || true

options=(-timeout=5 -rss_limit_mb=2048 -max_len=8192 -close_fd_mask=3
         -artifact_prefix="$build/artifacts/$target-" -print_final_stats=1)
if [ "$target" = makefile_fuzzer ]; then
  options+=(-dict="$root/fuzz/makefile.dict")
fi

scratch="$(mktemp -d)"
logs="$build/logs/$target-$(date +%Y%m%d-%H%M%S)"
# Under -jobs the logs of the jobs are written to the current directory.
keep_logs() {
  if compgen -G "$scratch/fuzz-*.log" >/dev/null; then
    mkdir -p "$logs" && cp "$scratch"/fuzz-*.log "$logs/"
  fi
  rm -rf "$scratch"
}
trap keep_logs EXIT
cd "$scratch"
# tolven runs on a 1 GiB stack; so does the fuzzer, or a deep input that
# tolven handles would overflow the fuzzer's stack.
ulimit -s 1048576 2>/dev/null || true
# The standard input is empty, so "#include /dev/stdin" ends at once.
"$build/$target" "${options[@]}" "$@" "$work" </dev/null
