#!/usr/bin/env bash
# Measures parallel builds of a real C project (bench/gen_cproject.py, compiled
# with cc) with tolven, GNU make, bmake and ninja at several -j levels: a full
# build, and a rebuild after one shared header changed more than a second
# after the last build (so that peers comparing whole seconds see it too).
#
#   bench/parallel.sh           N = 1,000 sources; writes the section
#                               "Parallel builds" of bench/RESULTS.md
#   bench/parallel.sh --smoke   N = 40, one run each (for CI): checks that
#                               every program builds the same program
#   --section FILE              writes the section to FILE instead of
#                               bench/RESULTS.md
#
# The programs run side by side (bench/interleave.py): one run of each per
# round, the order rotating between rounds; the tables give the medians.
#
# Environment: TOLVEN_BIN=path (default: a Release build in bench/work),
# BENCH_WORK=dir, BENCH_JOBS="1 4 8 15" (default: 1 4 8 and the cores),
# BENCH_RUNS=rounds (default 3).
set -euo pipefail
bench=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$bench")
work=${BENCH_WORK:-$bench/work}
mode=full section_file=
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) mode=smoke ;;
    --section) section_file=$2; shift ;;
    *) echo "usage: bench/parallel.sh [--smoke] [--section FILE]" >&2; exit 2 ;;
  esac
  shift
done
started=$(date +%s)
say() { printf '[parallel %3ss] %s\n' $(($(date +%s) - started)) "$*" >&2; }
. "$bench/common.sh"
need_tools parallel make bmake ninja cc ar python3
release_tolven
cores=$(nproc)
if [ $mode = smoke ]; then n=40 jobs=(1 4) runs=1; else n=1000 runs=${BENCH_RUNS:-3}; read -r -a jobs <<<"${BENCH_JOBS:-1 4 8 $cores}"; fi
project=$work/cproject-$n
rm -rf "$project"
python3 "$bench/gen_cproject.py" "$project" "$n"
results=$work/parallel-results
rm -rf "$results"
mkdir -p "$results"
clean_outputs='rm -f *.o *.a prog .ninja_log .ninja_deps'

# The programs build the same program.
for tool in tolven make bmake ninja; do
  (cd "$project" && eval "$clean_outputs")
  case $tool in
    tolven) cmd=("$tolven" -s -j4) ;;
    make) cmd=(make -s -j4) ;;
    bmake) cmd=(bmake -s -j4) ;;
    ninja) cmd=(ninja -j4) ;;
  esac
  (cd "$project" && "${clean[@]}" "${cmd[@]}" >/dev/null && ./prog) >"$results/prog-$tool.txt"
  cmp -s "$results/prog-tolven.txt" "$results/prog-$tool.txt" ||
    { echo "parallel: $tool built another program" >&2; exit 1; }
done
say "all four build the same program ($(cat "$results/prog-tolven.txt"))"

# The tools are measured side by side (bench/interleave.py): round after
# round, each tool once per round in a rotating order, so that the drift of
# a shared machine falls on all alike.
for j in "${jobs[@]}"; do
  for scenario in full rebuild; do
    args=()
    for tool in tolven make bmake ninja; do
      case $tool in
        tolven) cmd="$tolven -s -j$j" ;;
        make) cmd="make -s -j$j" ;;
        bmake) cmd="bmake -s -j$j" ;;
        ninja) cmd="ninja -j$j" ;;
      esac
      if [ $scenario = full ]; then
        prepare="$clean_outputs"
      else
        # A header changed more than a second after the last build (whoever
        # made it: the makes compare file times, ninja its log's times).
        prepare="sleep 1.1; touch h3.h"
      fi
      args+=(--prepare "$prepare" -n "$tool -j$j" "$cmd")
    done
    # The rebuild starts from a tree that ninja built (so that its log holds
    # every output) and that is up to date for every make.
    setup=":"
    [ $scenario = rebuild ] && setup="$clean_outputs; ninja -j$j >/dev/null"
    say "$scenario at -j$j"
    (cd "$project" && "${clean[@]}" python3 "$bench/interleave.py" --runs "$runs" \
      --setup "$setup" --export "$results/$scenario-j$j.json" "${args[@]}") \
      >>"$results/interleave.log" 2>&1 || { tail -20 "$results/interleave.log" >&2; exit 1; }
  done
done

# Nested runs sharing one jobserver: each library built by a "cd libK &&
# $(MAKE)" line, at the highest -j, tolven against GNU make.
nested=$work/cproject-nested-$n
rm -rf "$nested"
python3 "$bench/gen_cproject.py" --nested "$nested" "$n"
j=${jobs[-1]}
clean_nested='rm -f */*.o */*.a *.o prog'
(cd "$nested" && "${clean[@]}" "$tolven" -s -j"$j" MAKE="$tolven" >/dev/null && ./prog) >"$results/prog-nested-tolven.txt"
(cd "$nested" && eval "$clean_nested" && "${clean[@]}" make -s -j"$j" >/dev/null && ./prog) >"$results/prog-nested-make.txt"
cmp -s "$results/prog-nested-tolven.txt" "$results/prog-nested-make.txt" ||
  { echo "parallel: the nested layout built different programs" >&2; exit 1; }
say "nested runs at -j$j"
(cd "$nested" && "${clean[@]}" python3 "$bench/interleave.py" --runs "$runs" \
  --export "$results/nested-j$j.json" \
  --prepare "$clean_nested" -n "tolven -j$j" "$tolven -s -j$j MAKE=$tolven" \
  --prepare "$clean_nested" -n "make -j$j" "make -s -j$j") \
  >>"$results/interleave.log" 2>&1 || { tail -20 "$results/interleave.log" >&2; exit 1; }

python3 - "$results" "$n" "$cores" "$mode" "${jobs[@]}" >"$results/section.md" <<'PY'
import glob, json, os, sys
results, n, cores, mode, jobs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
rows, fastest = {}, {}
for path in glob.glob(os.path.join(results, "*.json")):
    scenario = os.path.basename(path).split("-")[0]
    for r in json.load(open(path))["results"]:
        tool, j = r["command"].split(" -j")
        rows[(scenario, tool, j)] = r["median"]
        fastest[(scenario, tool, j)] = min(r["times"])
print("## Parallel builds\n")
libraries = (int(n) + 99) // 100
print(f"A real C project of {n} sources (bench/gen_cproject.py, cc -O1, {libraries} libraries,")
runs = len(json.load(open(glob.glob(os.path.join(results, "full-*.json"))[0]))["results"][0]["times"])
print(f"one program) on {cores} cores, in seconds: medians of {runs} rounds in which the programs")
print(f"run side by side, one after the other in a rotating order (bench/parallel.sh, {mode}")
print("mode). 'rebuild' follows a change to h3.h, which 1/16 of the sources include, more")
print("than a second after the last build. The last column compares the fastest runs.\n")
tools = ["tolven", "make", "bmake", "ninja"]
for scenario in ["full", "rebuild"]:
    print(f"| {scenario} | " + " | ".join(tools) + " | tolven / fastest peer | (fastest runs) |")
    print("|---" * (len(tools) + 3) + "|")
    for j in jobs:
        times = [rows.get((scenario, t, j)) for t in tools]
        peers = [x for x in times[1:] if x is not None]
        ratio = times[0] / min(peers) if peers and times[0] else float("nan")
        best = [fastest.get((scenario, t, j)) for t in tools]
        best_peers = [x for x in best[1:] if x is not None]
        best_ratio = best[0] / min(best_peers) if best_peers and best[0] else float("nan")
        print(f"| -j{j} | " + " | ".join(f"{x:.3f}" if x else "-" for x in times) +
              f" | {ratio:.2f} | {best_ratio:.2f} |")
    print()
j = jobs[-1]
t, m = rows.get(("nested", "tolven", j)), rows.get(("nested", "make", j))
if t and m:
    print("| nested runs, one jobserver | tolven | make | tolven / make |")
    print("|---|---|---|---|")
    print(f"| -j{j} | {t:.3f} | {m:.3f} | {t / m:.2f} |\n")
    print("(each library built by a nested run started with 'cd libK && $(MAKE)';"
          " the top run links)\n")
for scenario in ["full"]:
    j1 = {t: rows.get((scenario, t, jobs[0])) for t in tools}
    jn = {t: rows.get((scenario, t, jobs[-1])) for t in tools}
    speed = {t: j1[t] / jn[t] for t in tools if j1.get(t) and jn.get(t)}
    print(f"Speed-up of a full build from -j{jobs[0]} to -j{jobs[-1]}: " +
          ", ".join(f"{t} {speed[t]:.2f}x" for t in tools if t in speed) + ".\n")
PY
if [ $mode = smoke ]; then
  cat "$results/section.md"
elif [ -n "$section_file" ]; then
  cp "$results/section.md" "$section_file"
  say "wrote $section_file"
else
  python3 - "$bench/RESULTS.md" "$results/section.md" <<'PY'
import sys
path, section = sys.argv[1], open(sys.argv[2]).read()
text = open(path).read()
start = text.find("## Parallel builds")
if start >= 0:
    end = text.find("\n## ", start + 1)
    text = text[:start] + (text[end + 1:] if end >= 0 else "")
open(path, "w").write(text.rstrip("\n") + "\n\n" + section)
PY
  say "wrote the section 'Parallel builds' of bench/RESULTS.md"
fi
