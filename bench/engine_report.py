#!/usr/bin/env python3
"""Writes what bench/engine.sh measured into a copy of bench/RESULTS.md:
the section "Parallel engine" (header, targets, the tiny jobs), and the
sections "Parallel builds", "No-op build" and "Real full build" replaced by
this run's figures; every other section stays as it is.

Usage: engine_report.py RESULTS.md ENGINE-DIR PARALLEL-RESULTS QUICK-RESULTS
"""

import glob
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jobs  # noqa: E402

TITLE = "## Parallel engine"


def find(text, heading):
    """The span of the section that starts with HEADING, or None."""
    start = text.find("\n" + heading)
    if start < 0:
        return None
    end = text.find("\n## ", start + 1)
    return start + 1, (end + 1 if end >= 0 else len(text))


def replace(text, heading, section):
    span = find(text, heading)
    if span is None:
        return text.rstrip("\n") + "\n\n" + section.rstrip("\n") + "\n"
    return text[:span[0]] + section.rstrip("\n") + "\n\n" + text[span[1]:]


def yes(ok):
    return "yes" if ok else "**no**"


def job_targets(data):
    rows = []
    results = data["results"]
    sizes = sorted(results, key=int)
    per = {}
    for n in sizes:
        r = results[n]
        per[n] = {name: jobs.median(runs, "own") / r["commands"] for name, runs in r["runs"].items()}
    below = all(per[n]["tolven"] < per[n]["make"] for n in sizes)
    rows.append([f"-j{data['jobs']}, tiny jobs: tolven's own CPU per job below GNU make's at every size",
                 ", ".join(f"{int(n):,}: {per[n]['tolven'] * 1e6:.0f} vs {per[n]['make'] * 1e6:.0f} µs"
                           for n in sizes), yes(below)])
    if all("make -O" in per[n] for n in sizes):
        rows.append([f"-j{data['jobs']}, tiny jobs: the same against GNU make -Otarget, which "
                     f"collects each job's output in a file as tolven does",
                     ", ".join(f"{int(n):,}: {per[n]['tolven'] * 1e6:.0f} vs "
                               f"{per[n]['make -O'] * 1e6:.0f} µs" for n in sizes),
                     yes(all(per[n]["tolven"] < per[n]["make -O"] for n in sizes))])
    if len(sizes) > 1:
        growth = per[sizes[-1]]["tolven"] / per[sizes[0]]["tolven"]
        rows.append([f"-j{data['jobs']}, tiny jobs: own CPU per job flat from {int(sizes[0]):,} "
                     f"to {int(sizes[-1]):,} (at most 1.10x)",
                     f"{growth:.2f}x (make {per[sizes[-1]]['make'] / per[sizes[0]]['make']:.2f}x)",
                     yes(growth <= 1.10)])
    return rows


def parallel_targets(directory):
    rows = []
    for scenario in ("full", "rebuild"):
        for path in sorted(glob.glob(os.path.join(directory, f"{scenario}-j*.json")),
                           key=lambda p: int(p.rsplit("-j", 1)[1][:-5])):
            j = path.rsplit("-j", 1)[1][:-5]
            runs = {r["command"].split(" -j")[0]: r for r in json.load(open(path))["results"]}
            tolven = runs.pop("tolven")
            peer = min(runs, key=lambda k: runs[k]["median"])
            r = tolven["median"] / runs[peer]["median"]
            fastest = tolven["min"] / min(x["min"] for x in runs.values())
            rows.append([f"C project, {scenario} at -j{j}: within 1.02x of the fastest peer",
                         f"{r:.3f} of {peer} (fastest runs {fastest:.3f})", yes(r <= 1.02)])
    return rows


def quick_targets(directory):
    rows = []

    def load(name):
        path = os.path.join(directory, name)
        if not os.path.exists(path):
            return {}
        return {r["command"]: r["median"] for r in json.load(open(path))["results"]}

    build = load("plain-build-1000.json")
    if "tolven -r" in build and "floor spawnp" in build:
        r = build["tolven -r"] / build["floor spawnp"]
        rows.append(["serial real build, N=1,000: at most 1.05x the by-name spawn floor",
                     f"{r:.3f} ({build['tolven -r'] * 1000:.0f} vs "
                     f"{build['floor spawnp'] * 1000:.0f} ms)", yes(r <= 1.05)])
    for path in sorted(glob.glob(os.path.join(directory, "plain-noop-*.json")),
                       key=lambda p: int(p.rsplit("-", 1)[1][:-5])):
        n = int(path.rsplit("-", 1)[1][:-5])
        noop = load(os.path.basename(path))
        if "tolven base -r" in noop:
            r = noop["tolven -r"] / noop["tolven base -r"]
            rows.append([f"no-op, N={n:,}: not slower than before",
                         f"{noop['tolven -r'] * 1000:.1f} vs {noop['tolven base -r'] * 1000:.1f} ms: "
                         f"{r:.2f}", yes(r <= 1.0)])
        else:
            rows.append([f"no-op, N={n:,}: not slower than before",
                         f"{noop['tolven -r'] * 1000:.1f} ms (no baseline measured: "
                         "bench/engine.sh --baseline REV)", "-"])
    return rows


def main():
    path, engine, parallel, quick = sys.argv[1:5]
    text = open(path).read()
    meta = open(os.path.join(engine, "meta.txt")).read().strip()
    data = json.load(open(os.path.join(engine, "jobs.json")))
    rows = job_targets(data) + parallel_targets(parallel) + quick_targets(quick)
    out = [TITLE + "\n",
           "Written by `bench/engine.sh`: the benchmarks the parallel engine is held to, in one "
           "run, each measured side by side (the programs alternate run after run, medians). "
           "It also rewrote the sections \"Parallel builds\", \"No-op build\" and \"Real full "
           "build\" of this file; the others come from the last full `bench/run.sh`.\n",
           "```\n" + meta + "\n```\n",
           "| target | measured in this run | met |", "|---|---|---|"]
    out += ["| " + " | ".join(row) + " |" for row in rows]
    out.append("")
    out.append("#" + jobs.section(data["results"], data["jobs"], data["mode"]))
    text = replace(text, TITLE, "\n".join(out))
    section = os.path.join(engine, "parallel.md")
    if os.path.exists(section):
        text = replace(text, "## Parallel builds", open(section).read())
    # The no-op and the serial build as report.py writes them, from this run.
    report = subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "report.py"),
                             quick], capture_output=True, text=True, check=True).stdout
    note = "(measured by bench/engine.sh, see \"Parallel engine\")\n\n"
    for heading in ("## No-op build", "## Real full build"):
        span = find(report, heading)
        if span:
            body = report[span[0]:span[1]]
            head, rest = body.split("\n", 1)
            text = replace(text, heading, head + "\n\n" + note + rest.lstrip("\n"))
    open(path, "w").write(text)


if __name__ == "__main__":
    main()
