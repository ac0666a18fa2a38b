#!/usr/bin/env bash
# The benchmarks that the parallel engine is held to, in one run, each
# measured side by side (the programs alternate run after run):
#   - many tiny jobs at -j64: tolven's own CPU per job against GNU make's
#     at 1,000 / 10,000 / 100,000 jobs (bench/jobs.py)
#   - the real C project at -j1, -j4 and -j(cores), full build and after a
#     header changed, against make, bmake and ninja (bench/parallel.sh)
#   - the serial real build of N = 1,000 against the spawn floors, and the
#     no-op build at every size (bench/run.sh --quick)
# and writes the section "Parallel engine" of bench/RESULTS.md: a header
# (date, commit, load), the targets and whether they are met, the tables.
# It replaces the sections "Parallel builds", "No-op build" and "Real full
# build" with the figures of this run and leaves the others as they are.
#
#   bench/engine.sh [--baseline REV]   about 20 minutes on a quiet machine
#   bench/engine.sh --smoke            seconds-scale sizes; writes
#                                      bench/work/engine-smoke.md only
#
# --baseline REV builds tolven at REV too and measures its no-op builds beside
# today's ("the no-op not slower than before"). Environment: TOLVEN_BIN=path
# instead of a Release build of the work tree; BENCH_WORK=dir.
set -euo pipefail
bench=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$bench")
work=${BENCH_WORK:-$bench/work}
mode=full baseline=
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) mode=smoke ;;
    --baseline) baseline=$2; shift ;;
    *) echo "usage: bench/engine.sh [--smoke] [--baseline REV]" >&2; exit 2 ;;
  esac
  shift
done
given=${TOLVEN_BIN:-}
started=$(date +%s)
say() { printf '[engine %4ss] %s\n' $(($(date +%s) - started)) "$*" >&2; }
mkdir -p "$work"
out=$work/engine
rm -rf "$out"
mkdir -p "$out"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

build() { # SOURCE BUILD-DIR: a Release tolven
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVEN_TESTS=OFF \
    >"$2.cmake.log" 2>&1 && ninja -C "$2" tolven >"$2.build.log" 2>&1 ||
    { tail -20 "$2.cmake.log" "$2.build.log" >&2; exit 1; }
}
if [ -n "${TOLVEN_BIN:-}" ]; then
  tolven=$(realpath "$TOLVEN_BIN")
else
  say "building tolven (Release)"
  build "$root" "$work/build"
  tolven=$work/build/tolven
fi
base_bin=
if [ -n "$baseline" ]; then
  say "building tolven at $baseline (Release)"
  rm -rf "$work/base-src"
  mkdir -p "$work/base-src"
  git -C "$root" archive "$baseline" | tar -x -C "$work/base-src"
  build "$work/base-src" "$work/build-base"
  base_bin=$work/build-base/tolven
fi

export TOLVEN_BIN=$tolven BENCH_WORK=$work
if [ $mode = smoke ]; then
  say "tiny jobs (smoke)"
  python3 "$bench/jobs.py" --tolven "$tolven" --sizes 1000,5000 --runs 1000:1,5000:1 \
    --json "$out/jobs.json" >/dev/null
  say "C project (smoke)"
  "$bench/parallel.sh" --smoke >/dev/null
  say "serial build and no-op (one round)"
  BENCH_SIZES=1000 BENCH_RUNS=1 TOLVEN_BASE=$base_bin "$bench/run.sh" --quick
  target=$work/engine-smoke.md
  cp "$bench/RESULTS.md" "$target"
else
  say "tiny jobs at -j64"
  python3 "$bench/jobs.py" --tolven "$tolven" --json "$out/jobs.json" >/dev/null
  say "C project"
  BENCH_JOBS="1 4 $(nproc)" "$bench/parallel.sh" --section "$out/parallel.md"
  say "serial build and no-op"
  BENCH_SIZES="1000 10000 100000" TOLVEN_BASE=$base_bin "$bench/run.sh" --quick
  target=$bench/RESULTS.md
fi

rev=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')
git -C "$root" diff --quiet HEAD -- src CMakeLists.txt 2>/dev/null || rev="$rev with uncommitted changes in src/"
[ -n "$given" ] && rev="$tolven, work tree at $rev"
{
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "tolven: $rev (Release)"
  [ -n "$baseline" ] && echo "tolven base: $(git -C "$root" rev-parse --short "$baseline") (Release)"
  echo "cpu: $(nproc) cores, $(sed -n 's/^model name\t*: //p' /proc/cpuinfo | head -1)"
  echo "load at start: $load_start; at end: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "GNU make: $(make --version | head -1); bmake: $(dpkg-query -W -f='${Version}' bmake 2>/dev/null || echo '?'); ninja: $(ninja --version)"
  echo "mode: $mode, $(($(date +%s) - started)) s"
} >"$out/meta.txt"
python3 "$bench/engine_report.py" "$target" "$out" "$work/parallel-results" \
  "$work/results-quick"
say "wrote $target"
