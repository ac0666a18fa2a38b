#!/usr/bin/env bash
# Profiles tolven on the projects that bench/run.sh generated: where the time
# of a run goes (perf with a software clock, split into the phases of a run
# by perf_phases.py) and how many system calls it makes (strace -c -f).
#
#   bench/profile.sh [N]     N = 100000 by default; run bench/run.sh first
#                            (or BENCH_SIZES=N bench/run.sh) to make the
#                            projects
#
# tolven is built from the work tree with -g and frame pointers in
# bench/work/build-prof.  Without a working perf, callgrind (valgrind) gives
# instruction counts instead.
set -euo pipefail

bench=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$bench")
work=${BENCH_WORK:-$bench/work}
n=${1:-100000}
[ -d "$work/projects/$n/noop" ] || { echo "profile: no projects for N=$n; run bench/run.sh first" >&2; exit 1; }

for tool in perf strace; do
  if ! command -v $tool >/dev/null; then
    [ "$(id -u)" -eq 0 ] || { echo "profile: $tool is missing" >&2; exit 1; }
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
      "$([ $tool = perf ] && echo linux-perf || echo strace)" >/dev/null
  fi
done

build=$work/build-prof
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVEN_TESTS=OFF \
  "-DCMAKE_CXX_FLAGS=-g -fno-omit-frame-pointer" >/dev/null
ninja -C "$build" tolven >/dev/null
tolven=$build/tolven
clean=(env -i PATH=/usr/local/bin:/usr/bin:/bin LC_ALL=C)
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
use_perf=1
perf record -q -e cpu-clock -o "$data/probe" true >/dev/null 2>&1 || use_perf=0

for run in "noop:-r" "full:-r -n" "noop:-f makefile.suffix" "full:-n -f makefile.suffix"; do
  state=${run%%:*} args=${run#*:}
  dir=$work/projects/$n/$state
  echo "=== N=$n, $state state: tolven $args"
  # shellcheck disable=SC2086
  (cd "$dir" && "${clean[@]}" strace -f -c -o "$data/strace" "$tolven" $args >/dev/null)
  awk 'NR > 2 && $NF != "total" && $4 ~ /^[0-9]+$/ { printf "  %-12s %8d calls %8s errors\n", $NF, $4, ($5 ~ /^[0-9]+$/ ? $5 : 0) }' \
    "$data/strace" | sort -k2 -n -r | head -6
  if [ $use_perf = 1 ]; then
    # shellcheck disable=SC2086
    (cd "$dir" && "${clean[@]}" perf record -q -F 10000 -e cpu-clock -g -o "$data/perf" \
      "$tolven" $args >/dev/null 2>&1)
    perf script -i "$data/perf" -F tid,time,ip,sym 2>/dev/null | python3 "$bench/perf_phases.py" 10000
  else
    # shellcheck disable=SC2086
    (cd "$dir" && "${clean[@]}" valgrind -q --tool=callgrind --callgrind-out-file="$data/cg" \
      "$tolven" $args >/dev/null)
    callgrind_annotate --inclusive=yes "$data/cg" | grep -E 'PROGRAM TOTALS|tolven::' | head -20
  fi
  echo
done
