#!/usr/bin/env python3
"""Measures a make's own cost per job: many tiny jobs at -j64, tolven against
GNU make, on one makefile that both read.

The makefile: N targets t1 .. tN whose command is 'true', a program that both
makes start directly (no shell, and no builtin run in-process); groups of at
most 100 targets (or groups) without a command, level above level, and 'all'
over at most 100 of them with the command 'true'.
No target is ever made as a file, so every run runs all N + 1 commands and
no reset is needed between runs.

What is measured, for each run of 'tolven -r -j64' and 'make -r -j64':
  own CPU   user + system time of the make process itself (all its threads),
            not of the commands it starts
  wall      from start to end
The runs alternate between the programs (tolven, make, tolven, make, ..), so
that the drift of a shared machine falls on both alike; the figures are
medians.

How own CPU is read: the make is started as a child of this script; when it
has ended, it is left a zombie (waitid with WNOWAIT) and /proc/PID/stat gives
its own and its children's user and system times (in clock ticks, 10 ms);
wait4 then gives the sum of both in microseconds. Own CPU is the middle of
the interval that both readings allow (a few milliseconds wide), so the
figures at 1,000 jobs carry an error of a few per cent.

Usage:
  bench/jobs.py --tolven BIN [--smoke] [--sizes 1000,10000,100000]
                [--runs 1000:9,10000:5,100000:3] [--jobs 64]
                [--work DIR] [--json FILE]
Prints a Markdown section on standard output; --json also keeps the runs.
--smoke: 1,000 jobs, one run each, and the checks (seconds; for CI).
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

PER_GROUP = 100
TICK = 1.0 / os.sysconf("SC_CLK_TCK")
ENV = {"PATH": "/usr/local/bin:/usr/bin:/bin", "LC_ALL": "C"}


def write_makefile(directory, n):
    """The makefile of N tiny jobs; returns the number of commands a run runs."""
    os.makedirs(directory, exist_ok=True)
    names = [f"t{i}" for i in range(1, n + 1)]
    lines = []
    # The targets share a rule line per 100 (one line for all would be far
    # too long).
    for k in range(0, n, PER_GROUP):
        lines += [" ".join(names[k:k + PER_GROUP]) + ":", "\ttrue"]
    # Groups without a command, of at most 100 members, level above level,
    # until at most 100 remain for 'all'.
    level = 1
    while len(names) > PER_GROUP:
        groups = []
        for k in range(0, len(names), PER_GROUP):
            groups.append(f"g{level}_{k // PER_GROUP + 1}")
            lines.append(f"{groups[-1]}: " + " ".join(names[k:k + PER_GROUP]))
        names, level = groups, level + 1
    lines = ["all: " + " ".join(names), "\ttrue"] + lines
    text = "\n".join(lines) + "\n"
    path = os.path.join(directory, "makefile")
    if not os.path.exists(path) or open(path).read() != text:
        with open(path, "w") as f:
            f.write(text)
    return n + 1


def proc_times(pid):
    """Own and children's CPU of a zombie, from /proc/PID/stat, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is the state (field 3); utime is field 14.
    utime, stime, cutime, cstime = (int(x) * TICK for x in fields[11:15])
    return utime, stime, cutime, cstime


def run_once(command, directory):
    """Runs COMMAND in DIRECTORY; returns its wall time, own and children's CPU."""
    start = time.monotonic()
    child = subprocess.Popen(command, cwd=directory, env=ENV, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    stderr = child.stderr.read()
    os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
    wall = time.monotonic() - start
    utime, stime, cutime, cstime = proc_times(child.pid)
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    child.stderr.close()
    if child.returncode != 0:
        sys.exit(f"jobs: {' '.join(command)} in {directory} failed "
                 f"(status {child.returncode}): {stderr.decode(errors='replace')[:500]}")
    total = usage.ru_utime + usage.ru_stime
    # Each tick reading is cut down to whole ticks: the true own time lies in
    # [own, own + 2 ticks) and, from the total, in (total - children - 2 ticks,
    # total - children].
    own, children = utime + stime, cutime + cstime
    low = max(own, total - children - 2 * TICK)
    high = min(own + 2 * TICK, total - children)
    if high < low:
        low = high = own
    return {"wall": wall, "own": (low + high) / 2, "own_user": utime, "own_sys": stime,
            "children": total - (low + high) / 2}


def check(programs, directory, commands):
    """Both programs run every command once and end with status 0."""
    for name, command in programs:
        out = subprocess.run(command, cwd=directory, env=ENV, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True)
        ran = sum(1 for line in out.stdout.splitlines() if line.strip() == "true")
        if out.returncode != 0 or ran != commands:
            sys.exit(f"jobs: {name} ran {ran} of {commands} commands, status "
                     f"{out.returncode}: {out.stderr[:500]}")


def median(runs, key):
    return statistics.median(r[key] for r in runs)


def section(results, jobs, mode):
    sizes = sorted(results, key=int)
    out = [f"## Many tiny jobs at -j{jobs} (own CPU per job)\n"]
    out.append(
        f"N targets whose command is 'true' (a program both makes start directly), in "
        f"groups of at most {PER_GROUP} (targets or groups, level above level) without a "
        f"command, under 'all' (bench/jobs.py, {mode} mode). "
        f"`tolven -r -j{jobs}` and `make -r -j{jobs}` (GNU make) read the same makefile and run "
        f"alternately, and so does `make -r -j{jobs} -Otarget`, which collects each job's "
        f"output in a file as tolven does; medians of the runs. Own CPU is user + system time of the make "
        f"process itself, without the commands it starts.\n")
    out.append("| jobs | runs | tolven own CPU | make own CPU | tolven µs/job | make µs/job "
               "| make -Otarget µs/job | tolven / make | tolven / make -Otarget | tolven wall "
               "| make wall |")
    out.append("|---|---|---|---|---|---|---|---|---|---|---|")
    per_job = {}
    for n in sizes:
        r = results[n]
        c = r["commands"]
        t, m = r["runs"]["tolven"], r["runs"]["make"]
        to, mo = median(t, "own"), median(m, "own")
        oo = median(r["runs"]["make -O"], "own")
        per_job[n] = (to / c * 1e6, mo / c * 1e6)
        out.append(f"| {c:,} | {len(t)} | {to:.3f} s | {mo:.3f} s | {per_job[n][0]:.1f} | "
                   f"{per_job[n][1]:.1f} | {oo / c * 1e6:.1f} | {to / mo:.2f} | {to / oo:.2f} | "
                   f"{median(t, 'wall'):.3f} s | {median(m, 'wall'):.3f} s |")
    out.append("")
    if len(sizes) > 1:
        a, b = sizes[0], sizes[-1]
        out.append(f"Growth of own CPU per job from {int(a):,} to {int(b):,} targets: "
                   f"tolven {per_job[b][0] / per_job[a][0]:.2f}x, "
                   f"make {per_job[b][1] / per_job[a][1]:.2f}x (1.00x is flat).\n")
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tolven", required=True)
    parser.add_argument("--make", default="/usr/bin/make")
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--sizes", default="1000,10000,100000")
    parser.add_argument("--runs", default="1000:9,10000:5,100000:3")
    parser.add_argument("--jobs", type=int, default=64)
    parser.add_argument("--work", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                      "work", "jobs"))
    parser.add_argument("--json")
    args = parser.parse_args()
    sizes = ["1000"] if args.smoke else args.sizes.split(",")
    runs_of = dict(item.split(":") for item in args.runs.split(","))
    programs = [("tolven", [os.path.realpath(args.tolven), "-r", f"-j{args.jobs}"]),
                ("make", [args.make, "-r", f"-j{args.jobs}"]),
                # GNU make collecting each job's output as tolven does.
                ("make -O", [args.make, "-r", f"-j{args.jobs}", "-Otarget"])]
    results = {}
    for n in sizes:
        directory = os.path.join(args.work, n)
        commands = write_makefile(directory, int(n))
        check(programs, directory, commands)
        runs = 1 if args.smoke else int(runs_of.get(n, 3))
        results[n] = {"commands": commands, "runs": {name: [] for name, _ in programs}}
        began = time.monotonic()
        for i in range(runs):
            # Alternate, and let each program go first in every other round.
            order = programs if i % 2 == 0 else programs[::-1]
            for name, command in order:
                results[n]["runs"][name].append(run_once(command, directory))
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"jobs": args.jobs, "mode": "smoke" if args.smoke else "full",
                           "results": results}, f, indent=1)
        print(f"[jobs] {int(n):,} targets: {runs} rounds in {time.monotonic() - began:.0f} s",
              file=sys.stderr)
    print(section(results, args.jobs, "smoke" if args.smoke else "full"))
    if args.smoke:
        shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()
