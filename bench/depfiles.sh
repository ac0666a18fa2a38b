#!/usr/bin/env bash
# Measures dependency files: tolven's .DEPFILES against the same headers
# written in the makefile, against GNU make's "-include" of the same files,
# and against ninja's "depfile =" with "deps = gcc", on the projects of
# bench/gen_depfiles.py (N objects, each with a dependency file naming its
# source and five headers, as cc -MMD writes it).
#
#   bench/depfiles.sh           N = 10,000 and 100,000: writes the section
#                               "Dependency files" of bench/RESULTS.md
#   bench/depfiles.sh --smoke   N = 1,000, one run each: checks that every
#                               program rebuilds the same targets
#
# Environment: TOLVEN_BIN=path (default: a Release build in bench/work),
# BENCH_WORK=dir, BENCH_SIZES="10000 100000".
set -euo pipefail
bench=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$bench")
work=${BENCH_WORK:-$bench/work}
mode=full
[ "${1:-}" = --smoke ] && mode=smoke
started=$(date +%s)
say() { printf '[depfiles %3ss] %s\n' $(($(date +%s) - started)) "$*" >&2; }
. "$bench/common.sh"
need_tools depfiles hyperfine make ninja python3
release_tolven
if [ $mode = smoke ]; then
  sizes=(1000) noop_runs=1 rebuild_runs=1
else
  read -r -a sizes <<<"${BENCH_SIZES:-10000 100000}"
  noop_runs=10 rebuild_runs=3
fi
results=$work/depfiles-results
rm -rf "$results"
mkdir -p "$results"
# What the run was made with, and how busy the machine was around it.
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
[ -n "${TOLVEN_BIN:-}" ] && commit="$commit (TOLVEN_BIN=$TOLVEN_BIN)"
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)
# ninja keeps the dependency files it reads (-d keepdepfile): tolven and
# GNU make read the very same files.
ninja=(ninja -d keepdepfile -j1)
state() { python3 "$bench/gen_depfiles.py" state "$1" "$2" "$3"; }


for n in "${sizes[@]}"; do
  project=$work/depfiles-$n
  say "N=$n: generating"
  rm -rf "$project"
  python3 "$bench/gen_depfiles.py" generate "$project" "$n"
  # ninja learns the headers from a first build: its deps log.
  (cd "$project" && "${clean[@]}" ninja -d keepdepfile -j"$(nproc)" >/dev/null)
  state "$project" "$n" noop
  # Every program finds the no-op state up to date and remakes the same
  # targets from the incremental one.
  sort "$project/incremental.txt" >"$results/expected-$n.txt"
  for tool in tolven tolven-lines make ninja; do
    case $tool in
      tolven) cmd=("$tolven" -r -f makefile.deps) ;;
      tolven-lines) cmd=("$tolven" -r -f makefile.lines) ;;
      make) cmd=(make -r -f GNUmakefile.deps) ;;
      ninja) cmd=("${ninja[@]}") ;;
    esac
    state "$project" "$n" noop
    (cd "$project" && "${clean[@]}" "${cmd[@]}" >/dev/null)
    python3 "$bench/gen_depfiles.py" remade "$project" "$n" >"$results/noop-$tool-$n.txt"
    [ ! -s "$results/noop-$tool-$n.txt" ] ||
      { echo "depfiles: $tool remade targets of the no-op state" >&2; exit 1; }
    state "$project" "$n" incremental
    (cd "$project" && "${clean[@]}" "${cmd[@]}" >/dev/null)
    python3 "$bench/gen_depfiles.py" remade "$project" "$n" >"$results/remade-$tool-$n.txt"
    cmp -s "$results/expected-$n.txt" "$results/remade-$tool-$n.txt" ||
      { echo "depfiles: $tool remade other targets than expected at N=$n" >&2; exit 1; }
  done
  say "N=$n: all remake the $(wc -l <"$results/expected-$n.txt") targets of the incremental state"

  say "N=$n: no-op"
  state "$project" "$n" noop
  # The no-ops alternate run after run (bench/interleave.py), so that the
  # drift of a shared machine falls on all of them alike.
  (cd "$project" && "${clean[@]}" python3 "$bench/interleave.py" --runs "$noop_runs" \
    --export "$results/noop-$n.json" \
    -n "tolven .DEPFILES" "$tolven -r -f makefile.deps" \
    -n "tolven, headers in the makefile" "$tolven -r -f makefile.lines" \
    -n "make -r, -include" "make -r -f GNUmakefile.deps" \
    -n "ninja, deps = gcc" "${ninja[*]}") >>"$results/hyperfine.log" 2>&1 ||
    { tail -20 "$results/hyperfine.log" >&2; exit 1; }

  say "N=$n: rebuild after h3.h changed"
  prepare="python3 $bench/gen_depfiles.py state $project $n incremental"
  (cd "$project" && "${clean[@]}" hyperfine -N --style none --runs "$rebuild_runs" \
    --prepare "$prepare" --export-json "$results/rebuild-$n.json" \
    -n "tolven .DEPFILES" "$tolven -r -f makefile.deps" \
    -n "make -r, -include" "make -r -f GNUmakefile.deps" \
    -n "ninja, deps = gcc" "${ninja[*]}") >>"$results/hyperfine.log" 2>&1 ||
    { tail -20 "$results/hyperfine.log" >&2; exit 1; }
done

run="Run of $(date -u '+%Y-%m-%d %H:%M UTC'), tolven $commit (Release), $(make --version | head -1),\
 ninja $(ninja --version), on $(nproc) cores (load at start: $load_at_start; at end:\
 $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown))."
python3 - "$results" "$mode" "$run" "${sizes[@]}" >"$results/section.md" <<'PY'
import json, os, sys
results, mode, run, sizes = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
def load(kind, n):
    data = json.load(open(os.path.join(results, f"{kind}-{n}.json")))
    return {r["command"]: r for r in data["results"]}
def ms(r):
    return r["median"] * 1000
print("## Dependency files (.DEPFILES)\n")
print("bench/depfiles.sh (" + mode + " mode): projects of bench/gen_depfiles.py, the shape of")
print("bench/gen_project.py with five headers per object, each object's headers in a")
print("dependency file as cc -MMD writes it (\"xI.o: xI.c common.h hA.h hB.h hC.h hD.h\").")
print("tolven reads them through .DEPFILES; the same tolven reads a makefile with the")
print("headers written on the objects' rule lines; GNU make 'make -r' reads them with")
print("'-include'; ninja through 'depfile =' and 'deps = gcc' (its deps log filled by a")
print("first build, -d keepdepfile). One job at a time (ninja -j1). Medians in ms;")
print("the no-ops alternate run after run.")
print(run + "\n")
programs = ["tolven .DEPFILES", "tolven, headers in the makefile",
            "make -r, -include", "ninja, deps = gcc"]
print("| no-op | " + " | ".join(programs) + " |")
print("|---" * (len(programs) + 1) + "|")
noops = {n: load("noop", n) for n in sizes}
for n in sizes:
    print(f"| N={int(n):,} | " + " | ".join(f"{ms(noops[n][p]):.1f}" for p in programs) + " |")
print()
rebuild_programs = ["tolven .DEPFILES", "make -r, -include", "ninja, deps = gcc"]
print("| rebuild after touching h3.h (N/16 objects) | " + " | ".join(rebuild_programs) + " |")
print("|---" * (len(rebuild_programs) + 1) + "|")
for n in sizes:
    r = load("rebuild", n)
    print(f"| N={int(n):,} | " + " | ".join(f"{ms(r[p]):.0f}" for p in rebuild_programs) + " |")
print()
print("| target | measured | met |")
print("|---|---|---|")
for n in sizes:
    t = ms(noops[n]["tolven .DEPFILES"])
    lines = ms(noops[n]["tolven, headers in the makefile"])
    make = ms(noops[n]["make -r, -include"])
    print(f"| no-op, N={int(n):,}: at most 1.3x the headers in the makefile | "
          f"{t:.0f} ms vs {lines:.0f} ms: {t / lines:.2f} | {'yes' if t <= 1.3 * lines else '**no**'} |")
    print(f"| no-op, N={int(n):,}: at most 0.1x GNU make's -include | "
          f"{t:.0f} ms vs {make:.0f} ms: {t / make:.3f} | {'yes' if t <= 0.1 * make else '**no**'} |")
print()
PY
if [ $mode = smoke ]; then
  cat "$results/section.md"
else
  python3 - "$bench/RESULTS.md" "$results/section.md" <<'PY'
import sys
path, section = sys.argv[1], open(sys.argv[2]).read()
text = open(path).read()
start = text.find("## Dependency files (.DEPFILES)")
if start < 0:
    text = text.rstrip("\n") + "\n\n" + section
else:
    end = text.find("\n## ", start + 1)
    rest = text[end + 1:] if end >= 0 else ""
    text = text[:start] + section.rstrip("\n") + "\n" + ("\n" + rest if rest else "")
open(path, "w").write(text)
PY
  say "wrote the section 'Dependency files (.DEPFILES)' of bench/RESULTS.md"
fi
