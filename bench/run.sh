#!/usr/bin/env bash
# Measures tolven against GNU make, bmake and ninja, and against the floors of
# what the system allows, on the synthetic projects of bench/gen_project.py.
#
#   bench/run.sh           the full run (N = 1,000, 10,000, 100,000): writes
#                          bench/RESULTS.md; takes several minutes
#   bench/run.sh --smoke   N = 1,000, one run of everything and the checks;
#                          writes bench/work/RESULTS-smoke.md, well under a
#                          minute (for CI)
#   bench/run.sh --quick   only what a change of the engine is held to: the
#                          no-op build at every size and the serial real build
#                          of N = 1,000 against the spawn floors, the latter
#                          side by side (bench/interleave.py, BENCH_RUNS
#                          rounds, default 10); writes bench/work/RESULTS-quick.md
#                          and keeps the figures in bench/work/results-quick
#   --head                 measures the committed HEAD (built from git archive)
#                          instead of the work tree, so that the figures belong
#                          to one commit
#
# Environment: TOLVEN_BIN=path uses that tolven instead of building one in
# Release; BENCH_WORK=dir moves the work directory (default bench/work);
# BENCH_SIZES="1000 10000" picks other sizes for the full run (and --quick);
# with --quick, TOLVEN_BASE=path adds that tolven (an earlier build) to the
# no-op rows, as "tolven base -r".
#
# Missing tools are installed from Debian's packages (needs root).  Every
# program runs with the same small environment: tolven turns environment
# variables into macros and reads MAKEFLAGS, and GNU make reads MAKEFLAGS too,
# so nothing of the caller's environment may leak in.
set -euo pipefail

bench=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$bench")
work=${BENCH_WORK:-$bench/work}
mode=full source=tree
for arg in "$@"; do
  case $arg in
    --smoke) mode=smoke ;;
    --quick) mode=quick ;;
    --head) source=head ;;
    *) echo "usage: bench/run.sh [--smoke | --quick] [--head]" >&2; exit 2 ;;
  esac
done

started=$(date +%s)
say() { printf '[bench %3ss] %s\n' $(($(date +%s) - started)) "$*" >&2; }

# --- tools -----------------------------------------------------------------
declare -A package=([hyperfine]=hyperfine [bmake]=bmake [make]=make
  [ninja]=ninja-build [cmake]=cmake [gcc]=gcc [g++]=g++ [python3]=python3
  [git]=git)
missing=()
for tool in "${!package[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("${package[$tool]}")
done
[ -x /usr/bin/time ] || missing+=(time)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "bench: missing ${missing[*]}; run as root or install them" >&2
    exit 1
  fi
  say "installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
python=$(command -v /usr/bin/python3 || command -v python3)

# The environment of every measured program (and of hyperfine, which passes
# its own on).
clean=(env -i PATH=/usr/local/bin:/usr/bin:/bin LC_ALL=C)

mkdir -p "$work"
if [ -n "${TOLVEN_BIN:-}" ]; then
  tolven=$(realpath "$TOLVEN_BIN")
else
  src=$root build=$work/build
  if [ $source = head ]; then
    src=$work/head-src build=$work/build-head
    rm -rf "$src"
    mkdir -p "$src"
    git -C "$root" archive HEAD | tar -x -C "$src"
  fi
  say "building tolven (Release) in $build"
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTOLVEN_TESTS=OFF >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log" >&2; exit 1; }
  ninja -C "$build" tolven >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; exit 1; }
  tolven=$build/tolven
fi

mkdir -p "$work/floors"
for f in stat open spawn; do
  src=$bench/floors/floor_$f.c bin=$work/floors/floor_$f
  if [ ! -x "$bin" ] || [ "$src" -nt "$bin" ] || [ "$bench/floors/names.h" -nt "$bin" ]; then
    gcc -O2 -Wall -Wextra -o "$bin" "$src"
  fi
done
floor=$work/floors

# --- projects --------------------------------------------------------------
if [ $mode = smoke ]; then
  sizes=(1000)
else
  read -r -a sizes <<<"${BENCH_SIZES:-1000 10000 100000}"
fi
gen=$bench/gen_project.py
gen_stamp=$(cksum <"$gen" | cut -d' ' -f1)
project() { echo "$work/projects/$1/$2"; }
for n in "${sizes[@]}"; do
  for state in noop full; do
    dir=$(project "$n" "$state")
    if [ "$(cat "$dir/.stamp" 2>/dev/null)" != "$gen_stamp" ]; then
      say "generating N=$n ($state)"
      rm -rf "$dir"
      "$python" "$gen" generate "$dir" "$n" "$state"
      echo "$gen_stamp" >"$dir/.stamp"
    else
      "$python" "$gen" state "$dir" "$n" "$state"
    fi
  done
done

results=$work/results
[ $mode = quick ] && results=$work/results-quick
rm -rf "$results"
mkdir -p "$results"

# counts KIND N: hyperfine's warmup and run counts for one size; 'slow'
# scenarios run commands or peers that take seconds at N = 100,000.
counts() { # kind n
  if [ $mode = smoke ]; then echo "0 1"; return; fi
  local size=small
  if [ "$2" -ge 100000 ]; then size=big; elif [ "$2" -ge 10000 ]; then size=mid; fi
  case $1:$size in
    slow:big) echo "0 3" ;;
    slow:mid) echo "1 5" ;;
    slow:small) echo "2 10" ;;
    fast:big) echo "1 5" ;;
    fast:mid) echo "2 10" ;;
    fast:small) echo "3 20" ;;
  esac
}

# measure FILE DIR KIND N [--prepare CMD] [--ignore-failure] -- NAME COMMAND ...
measure() {
  local out=$1 dir=$2 kind=$3 n=$4
  shift 4
  local extra=()
  while [ "$1" != -- ]; do
    case $1 in
      --prepare) extra+=(--prepare "$2"); shift 2 ;;
      --ignore-failure) extra+=(--ignore-failure); shift ;;
    esac
  done
  shift
  read -r warm runs < <(counts "$kind" "$n")
  local args=()
  while [ $# -gt 0 ]; do args+=(-n "$1" "$2"); shift 2; done
  say "$(basename "$out" .json)"
  (cd "$dir" && "${clean[@]}" hyperfine -N --style none --warmup "$warm" \
    --runs "$runs" "${extra[@]}" --export-json "$out" "${args[@]}") \
    >"${out%.json}.log" 2>&1 || { cat "${out%.json}.log" >&2; exit 1; }
}

T=$tolven F=$floor
if [ $mode = quick ]; then
  for n in "${sizes[@]}"; do
    base=()
    [ -n "${TOLVEN_BASE:-}" ] && base=("tolven base -r" "$(realpath "$TOLVEN_BASE") -r")
    # Side by side, one run of each per round: a no-op of a few
    # milliseconds moves with the machine's drift more than with the
    # change that it is held to.
    read -r warm runs < <(counts fast "$n")
    args=()
    set -- "tolven -r" "$T -r" "${base[@]}" "make -r" "make -r" "bmake -r" "bmake -r" \
      "ninja" "ninja -j1" \
      "floor stat" "$F/floor_stat files.txt" "floor open" "$F/floor_open files.txt"
    while [ $# -gt 0 ]; do args+=(-n "$1" "$2"); shift 2; done
    say "plain-noop-$n (side by side)"
    (cd "$(project "$n" noop)" && "${clean[@]}" "$python" "$bench/interleave.py" \
      --warmup "$warm" --runs "$runs" --export "$results/plain-noop-$n.json" "${args[@]}") \
      >"$results/plain-noop-$n.log" 2>&1 || { cat "$results/plain-noop-$n.log" >&2; exit 1; }
  done
  # The serial real build against its floors, side by side: one run of each
  # per round, in a rotating order, each from the full state.
  n=1000 full=$(project 1000 full)
  [ -d "$full" ] || { echo "bench: --quick needs N=1000 among BENCH_SIZES" >&2; exit 1; }
  reset="$python $gen state . $n full"
  say "plain-build-$n (side by side)"
  (cd "$full" && "${clean[@]}" "$python" "$bench/interleave.py" --runs "${BENCH_RUNS:-10}" \
    --export "$results/plain-build-$n.json" \
    --prepare "$reset" -n "tolven -r" "$T -r" \
    --prepare "$reset" -n "make -r" "make -r" \
    --prepare "$reset" -n "bmake -r" "bmake -r" \
    --prepare "$reset" -n "floor spawn" "$F/floor_spawn targets.txt" \
    --prepare "$reset" -n "floor spawnp" "$F/floor_spawn -p targets.txt") \
    >"$results/plain-build-$n.log" 2>&1 || { cat "$results/plain-build-$n.log" >&2; exit 1; }
  "$python" "$gen" state "$full" "$n" full
  sizes=()
fi
for n in "${sizes[@]}"; do
  noop=$(project "$n" noop) full=$(project "$n" full)
  # The plain shape: every target has its command.
  measure "$results/plain-noop-$n.json" "$noop" fast "$n" -- \
    "tolven -r" "$T -r" "make -r" "make -r" "bmake -r" "bmake -r" \
    "ninja" "ninja -j1" \
    "floor stat" "$F/floor_stat files.txt" "floor open" "$F/floor_open files.txt"
  measure "$results/plain-dryrun-$n.json" "$full" fast "$n" -- \
    "tolven -r" "$T -r -n" "make -r" "make -r -n" "bmake -r" "bmake -r -n" \
    "ninja" "ninja -j1 -n" "floor stat" "$F/floor_stat files.txt"
  # bmake 20200710 -q exits with 1 on an up-to-date tree, hence
  # --ignore-failure; tolven's and make's statuses are checked below.
  measure "$results/plain-question-$n.json" "$noop" fast "$n" --ignore-failure -- \
    "tolven -r" "$T -r -q" "make -r" "make -r -q" "bmake -r" "bmake -r -q"
  measure "$results/plain-incremental-$n.json" "$noop" slow "$n" \
    --prepare "$python $gen state . $n incremental" -- \
    "tolven -r" "$T -r" "make -r" "make -r" "bmake -r" "bmake -r" \
    "ninja" "ninja -j1" "floor spawn" "$F/floor_spawn incremental.txt"
  "$python" "$gen" state "$noop" "$n" noop
  if [ "$n" = 1000 ]; then
    measure "$results/plain-build-$n.json" "$full" slow "$n" \
      --prepare "$python $gen state . $n full" -- \
      "tolven -r" "$T -r" "make -r" "make -r" "bmake -r" "bmake -r" \
      "ninja" "ninja -j1" "floor spawn" "$F/floor_spawn targets.txt" \
      "floor spawnp" "$F/floor_spawn -p targets.txt"
    "$python" "$gen" state "$full" "$n" full
  fi
  # The suffix shape: objects are made by a ".c.o" rule.
  sfx="-f makefile.suffix" mk="-f makefile.suffix -f suffix.mk"
  measure "$results/suffix-noop-$n.json" "$noop" slow "$n" -- \
    "tolven" "$T $sfx" "make" "make $sfx" "make -r" "make -r $mk" \
    "bmake" "bmake $sfx" "bmake -r" "bmake -r $mk" \
    "floor stat+pnl" "$F/floor_stat files.txt pnl.txt" \
    "floor open+pnl" "$F/floor_open files.txt pnl.txt"
  measure "$results/suffix-dryrun-$n.json" "$full" slow "$n" -- \
    "tolven" "$T -n $sfx" "make" "make -n $sfx" "make -r" "make -r -n $mk" \
    "bmake" "bmake -n $sfx" "bmake -r" "bmake -r -n $mk"
done

# --- peak memory -----------------------------------------------------------
if [ $mode != quick ]; then
n=${sizes[-1]}
noop=$(project "$n" noop) full=$(project "$n" full)
say "peak memory at N=$n"
mem=$results/memory.tsv
: >"$mem"
peak() { # label scenario dir command...
  local label=$1 scenario=$2 dir=$3
  shift 3
  local kb
  kb=$(cd "$dir" && "${clean[@]}" /usr/bin/time -v "$@" 2>&1 >/dev/null |
    sed -n 's/.*Maximum resident set size (kbytes): //p')
  printf '%s\t%s\t%s\t%s\n' "$scenario" "$n" "$label" "$kb" >>"$mem"
}
peak "tolven -r" plain-noop "$noop" "$T" -r
peak "make -r" plain-noop "$noop" make -r
peak "bmake -r" plain-noop "$noop" bmake -r
peak "ninja" plain-noop "$noop" ninja -j1
peak "tolven -r" plain-dryrun "$full" "$T" -r -n
peak "make -r" plain-dryrun "$full" make -r -n
peak "bmake -r" plain-dryrun "$full" bmake -r -n
peak "ninja" plain-dryrun "$full" ninja -j1 -n
peak "tolven" suffix-noop "$noop" "$T" -f makefile.suffix
peak "make" suffix-noop "$noop" make -f makefile.suffix
peak "make -r" suffix-noop "$noop" make -r -f makefile.suffix -f suffix.mk
peak "bmake" suffix-noop "$noop" bmake -f makefile.suffix
peak "bmake -r" suffix-noop "$noop" bmake -r -f makefile.suffix -f suffix.mk

# --- correctness: tolven remakes what GNU make remakes ---------------------
say "checks"
checks=$results/checks.txt
: >"$checks"
commands() { # tolven's and the peers' echo alike: one 'touch NAME' a line
  sed -e 's/^ *//' -e 's/  */ /g' | grep '^touch '
}
check() { # description expected-file actual-file
  if cmp -s "$2" "$3"; then
    printf 'ok\t%s (%s commands)\n' "$1" "$(wc -l <"$2")" >>"$checks"
  else
    printf 'FAIL\t%s\n' "$1" >>"$checks"
    diff "$2" "$3" | head -5 | sed 's/^/\t/' >>"$checks"
  fi
}
for n in "${sizes[@]}"; do
  noop=$(project "$n" noop) full=$(project "$n" full)
  c=$results/check-$n
  mkdir -p "$c"
  for state in incremental full; do
    if [ $state = full ]; then dir=$full; else dir=$noop; "$python" "$gen" state "$dir" "$n" incremental; fi
    (cd "$dir" && "${clean[@]}" make -r -n | commands) >"$c/make-$state"
    (cd "$dir" && "${clean[@]}" "$T" -r -n | commands) >"$c/tolven-$state"
    check "N=$n plain $state: tolven -r -n lists what make -r -n lists, in its order" \
      "$c/make-$state" "$c/tolven-$state"
    (cd "$dir" && "${clean[@]}" make -r -n -f makefile.suffix -f suffix.mk | commands) >"$c/make-suffix-$state"
    (cd "$dir" && "${clean[@]}" "$T" -n -f makefile.suffix | commands) >"$c/tolven-suffix-$state"
    check "N=$n suffix $state: tolven -n lists what make -r (with .c.o) lists" \
      "$c/make-suffix-$state" "$c/tolven-suffix-$state"
  done
  # -q tells an out-of-date tree; a real incremental build remakes exactly
  # the targets listed above, and leaves everything up to date.
  "$python" "$gen" state "$noop" "$n" incremental
  if (cd "$noop" && "${clean[@]}" "$T" -r -q); then
    printf 'FAIL\tN=%s: tolven -r -q says the incremental state is up to date\n' "$n" >>"$checks"
  else
    printf 'ok\tN=%s: tolven -r -q says the incremental state is out of date\n' "$n" >>"$checks"
  fi
  (cd "$noop" && "${clean[@]}" "$T" -r >/dev/null &&
    find . -maxdepth 1 -type f -newermt @1000000500 -printf '%f\n' |
    grep -Fxf targets.txt | sed 's/^/touch /' | sort) >"$c/tolven-made"
  sort "$c/make-incremental" >"$c/make-sorted"
  check "N=$n plain incremental: a real tolven -r build remakes those files" \
    "$c/make-sorted" "$c/tolven-made"
  if (cd "$noop" && "${clean[@]}" "$T" -r -q); then
    printf 'ok\tN=%s: tolven -r -q after that build says up to date\n' "$n" >>"$checks"
  else
    printf 'FAIL\tN=%s: tolven -r -q after that build says out of date\n' "$n" >>"$checks"
  fi
  "$python" "$gen" state "$noop" "$n" noop
done
fi

# --- report ----------------------------------------------------------------
{
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "cpu: $(nproc) cores, $(sed -n 's/^model name\t*: //p' /proc/cpuinfo | head -1)"
  echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "kernel: $(uname -sr)"
  rev=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')
  if [ -n "${TOLVEN_BIN:-}" ]; then
    echo "tolven: $TOLVEN_BIN (work tree at $rev)"
  elif [ $source = head ]; then
    echo "tolven: $rev (committed HEAD, Release)"
  elif git -C "$root" diff --quiet HEAD -- src CMakeLists.txt 2>/dev/null; then
    echo "tolven: $rev (Release)"
  else
    echo "tolven: $rev with uncommitted changes in src/ (Release)"
  fi
  echo "GNU make: $(make --version | head -1)"
  echo "bmake: $(dpkg-query -W -f='${Version}' bmake 2>/dev/null || echo '?')"
  echo "ninja: $(ninja --version)"
  echo "hyperfine: $(hyperfine --version)"
  echo "mode: $mode, $(($(date +%s) - started)) s"
} >"$results/meta.txt"
case $mode in
  smoke) out=$work/RESULTS-smoke.md ;;
  quick) out=$work/RESULTS-quick.md ;;
  *) out=$bench/RESULTS.md ;;
esac
"$python" "$bench/report.py" "$results" >"$out"
say "wrote $out"
if [ -f "$results/checks.txt" ] && grep -q '^FAIL' "$results/checks.txt"; then
  cat "$results/checks.txt" >&2
  exit 1
fi
