#!/usr/bin/env python3
"""Write bench/RESULTS.md (on standard output) from the results directory that
bench/run.sh filled: hyperfine's JSON files, memory.tsv, checks.txt, meta.txt."""

import json
import math
import os
import sys

SCENARIOS = [
    ("plain-noop", "No-op build (everything up to date)"),
    ("plain-dryrun", "Dry run (-n) of the full state (no objects, libraries or app)"),
    ("plain-question", "Question (-q) on the no-op state"),
    ("plain-incremental", "Incremental build (h3.h newer: N/16 objects, their "
     "libraries and app remade; each run starts from that state)"),
    ("plain-build", "Real full build (every target remade)"),
    ("suffix-noop", "Suffix shape, no-op build"),
    ("suffix-dryrun", "Suffix shape, dry run (-n) of the full state"),
]
TOLVEN = {"plain": "tolven -r", "suffix": "tolven"}


FASTEST = {}  # (scenario, n, name) -> the fastest run, seconds


def load(results):
    data = {}  # scenario -> n -> name -> median seconds
    for f in sorted(os.listdir(results)):
        if not f.endswith(".json"):
            continue
        scenario, n = f[:-5].rsplit("-", 1)
        with open(os.path.join(results, f)) as fh:
            for r in json.load(fh)["results"]:
                data.setdefault(scenario, {}).setdefault(int(n), {})[r["command"]] = r["median"]
                FASTEST[(scenario, int(n), r["command"])] = min(r["times"])
    return data


def ms(t):
    if t is None:
        return "-"
    v = t * 1000
    return f"{v:.0f}" if v >= 100 else f"{v:.1f}" if v >= 10 else f"{v:.2f}"


def ratio(a, b):
    if a is None or b is None or b == 0:
        return "-"
    return f"{a / b:.2f}"


def exponent(t_small, t_big, factor):
    """The power of N that the time follows from one size to the next."""
    if not t_small or not t_big:
        return None
    return math.log(t_big / t_small) / math.log(factor)


def commands_of(results, n, scenario):
    name = {"plain-build": "targets.txt", "plain-incremental": "incremental.txt"}[scenario]
    root = os.path.join(os.path.dirname(results), "projects", str(n),
                        "full" if scenario == "plain-build" else "noop", name)
    with open(root) as fh:
        return sum(1 for line in fh if line.strip())


def main():
    results = sys.argv[1]
    data = load(results)
    # The floor of an incremental build: the status calls of a no-op build
    # plus the commands.
    for n, runs in data.get("plain-incremental", {}).items():
        stat = data.get("plain-noop", {}).get(n, {}).get("floor stat")
        if stat and "floor spawn" in runs:
            runs["floor stat + spawn"] = stat + runs["floor spawn"]
    meta = open(os.path.join(results, "meta.txt")).read().strip()
    out = []
    w = out.append
    w("# tolven benchmark results\n")
    w("Written by `bench/run.sh` (rerun it to measure again; `bench/run.sh --smoke` is the "
      "one-run check that CI runs). Every figure below comes from one run on one machine; "
      "on a shared machine absolute times move by tens of percent between runs, so only "
      "the ratios of figures measured side by side in the same hyperfine call count.\n")
    w("```\n" + meta + "\n```\n")
    w("Projects (bench/gen_project.py): N objects 'xI.o: xI.c common.h hA.h hB.h' with "
      "the command 'touch xI.o', libraries of 100 objects, group targets of 100 libraries "
      "above 100 libraries, and 'app'; about 2N + N/100 files. All programs read the same "
      "makefile (ninja an equivalent build.ninja with a complete .ninja_log), run one job "
      "at a time (ninja -j1) and get the same small environment (no MAKEFLAGS). "
      "Floors: `floor stat` does one stat() per file of the project, `floor open` one "
      "open/fstat/close per file, `floor open+pnl` adds the failed open of xI.pnl "
      "per source that a built-in \".pnl.c\" rule costs (`floor stat+pnl` likewise with stat()), `floor spawn` starts and waits "
      "for /usr/bin/touch once per command with posix_spawn (`floor spawnp`: posix_spawnp "
      "of 'touch' by name, searching PATH=/usr/local/bin:/usr/bin:/bin as the makes do). Times are hyperfine medians "
      "in milliseconds.\n")

    summary = targets_summary(data, results)
    if summary:
        w("## Against the targets\n")
        w("| target | measured in this run | met |")
        w("|---|---|---|")
        for row in summary:
            w("| " + " | ".join(row) + " |")
        w("")

    for scenario, title in SCENARIOS:
        if scenario not in data:
            continue
        shape = scenario.split("-")[0]
        tolven = TOLVEN[shape]
        sizes = sorted(data[scenario])
        names = []
        for n in sizes:
            for name in data[scenario][n]:
                if name not in names:
                    names.append(name)
        w(f"## {title}\n")
        head = ["program"] + [f"N={n:,}" for n in sizes]
        head += [f"tolven / it, N={n:,}" for n in sizes]
        steps = [(a, b) for a, b in zip(sizes, sizes[1:]) if a >= 10000]
        head += [f"growth exponent {a // 1000}k→{b // 1000}k" for a, b in steps]
        w("| " + " | ".join(head) + " |")
        w("|" + "---|" * len(head))
        for name in names:
            row = [name]
            row += [ms(data[scenario][n].get(name)) for n in sizes]
            row += ["" if name == tolven else ratio(data[scenario][n].get(tolven),
                                                     data[scenario][n].get(name))
                    for n in sizes]
            for a, b in steps:
                e = exponent(data[scenario][a].get(name), data[scenario][b].get(name), b / a)
                row.append("-" if e is None else f"{e:.2f}")
            w("| " + " | ".join(row) + " |")
        if scenario in ("plain-build", "plain-incremental"):
            w("")
            w("Per command (the median divided by the number of commands run; in brackets "
              "the fastest run, which a busy machine disturbs least):\n")
            w("| program | " + " | ".join(f"N={n:,}" for n in sizes) + " |")
            w("|" + "---|" * (len(sizes) + 1))
            for name in names:
                cells = []
                for n in sizes:
                    t = data[scenario][n].get(name)
                    c = commands_of(results, n, scenario)
                    fastest = FASTEST.get((scenario, n, name))
                    cells.append("-" if t is None else
                                 f"{t * 1000 / c:.3f} ms" +
                                 (f" ({fastest * 1000 / c:.3f})" if fastest else ""))
                w(f"| {name} | " + " | ".join(cells) + " |")
            w("\nCommands run: " + ", ".join(f"{commands_of(results, n, scenario):,} at N={n:,}"
                                             for n in sizes) + ".")
        w("")

    mem = os.path.join(results, "memory.tsv")
    if os.path.exists(mem):
        rows = [line.rstrip("\n").split("\t") for line in open(mem) if line.strip()]
        if rows:
            w(f"## Peak memory (maximum resident set size, /usr/bin/time -v, N={int(rows[0][1]):,})\n")
            w("| scenario | program | MB | tolven / it |")
            w("|---|---|---|---|")
            by = {}
            for scenario, n, name, kb in rows:
                by.setdefault(scenario, {})[name] = int(kb) if kb else None
            for scenario, progs in by.items():
                tolven = progs.get(TOLVEN[scenario.split("-")[0]])
                for name, kb in progs.items():
                    w(f"| {scenario} | {name} | {'-' if kb is None else f'{kb / 1024:.1f}'} | "
                      f"{'' if name.startswith('tolven') else ratio(tolven, kb)} |")
            w("")

    checks = os.path.join(results, "checks.txt")
    if os.path.exists(checks):
        w("## Checks (tolven remakes what GNU make remakes)\n")
        w("```")
        w(open(checks).read().rstrip())
        w("```\n")

    w("## How the programs are run\n")
    w("- Plain shape: `tolven -r`, `make -r`, `bmake -r`, `ninja -j1`, all reading the "
      "same makefile (build.ninja for ninja). Each command is 'touch NAME', which every "
      "make starts directly, without a shell; ninja always starts /bin/sh -c.")
    w("- Suffix shape (makefile.suffix: objects have no command): `tolven` uses its "
      "built-in \".c.o\" rule with CC = touch and CFILES = $@ from the makefile, so every "
      "source also costs a look at the absent xI.pnl that the built-in \".pnl.c\" rule "
      "asks for. `make` and `bmake` without -r use their own built-in rules (GNU make "
      "tries all its pattern rules for every file, bmake reads sys.mk); their commands "
      "would not be 'touch xI.o', which is why this shape has no real build. "
      "`make -r` and `bmake -r` read suffix.mk after the makefile, an explicit "
      "'.SUFFIXES: .c .o' and '.c.o:' rule with 'touch $@': the cheapest way each "
      "peer has to infer the objects. tolven's targets compare with GNU make's built-in "
      "rules, since that is what a user of GNU make without -r pays.")
    w("- `floor stat + spawn` of the incremental build adds the no-op build's stat floor "
      "to the spawn floor of its commands.")
    w("- bmake 20200710's -q exits with status 1 on an up-to-date tree; its -q time is "
      "measured all the same.")
    w("- The incremental build is reset to the same state before every run "
      "(hyperfine --prepare). The real full build deletes every target before each run.")
    w("- Growth exponent from size a to size b: log(t(b) / t(a)) / log(b / a); 1 is "
      "linear (from 10,000 to 100,000: log(t(100,000) / t(10,000)) / log(10)).")
    print("\n".join(out))


def targets_summary(data, results):
    rows = []

    def get(scenario, n, name):
        return data.get(scenario, {}).get(n, {}).get(name)

    big = 100000
    t = get("plain-noop", big, "tolven -r")
    if t:
        peers = {k: v for k, v in data["plain-noop"][big].items()
                 if not k.startswith("tolven") and not k.startswith("floor")}
        best = min(peers, key=peers.get)
        r = t / peers[best]
        rows.append(["no-op, N=100,000: at most half the fastest peer",
                     f"{ms(t)} ms vs {best} {ms(peers[best])} ms: {r:.2f}", yes(r <= 0.5)])
        s = get("plain-noop", big, "floor stat")
        if s:
            rows.append(["no-op, N=100,000: below the stat() floor",
                         f"{ms(t)} ms vs {ms(s)} ms: {t / s:.2f}", yes(t < s)])
    t = get("plain-dryrun", big, "tolven -r")
    m = get("plain-dryrun", big, "make -r")
    if t and m:
        rows.append(["-n on the full state, N=100,000: at most 1/3 of make -r",
                     f"{ms(t)} ms vs {ms(m)} ms: {t / m:.2f}", yes(t / m <= 1 / 3)])
    t = get("plain-build", 1000, "tolven -r")
    f = get("plain-build", 1000, "floor spawn")
    if t and f:
        rows.append(["real build of N=1,000: per command within 5% of the spawn floor",
                     f"{ratio(t, f)} of the floor", yes(t / f <= 1.05)])
    f = get("plain-build", 1000, "floor spawnp")
    if t and f:
        rows.append(["real build of N=1,000: at most 1.05x the by-name spawn floor",
                     f"{ratio(t, f)} of the floor", yes(t / f <= 1.05)])
    worst = None
    for scenario in data:
        for name in data[scenario].get(big, {}):
            if name.startswith("tolven"):
                a, b = get(scenario, 10000, name), get(scenario, big, name)
                if a and b and (worst is None or b / a > worst[0]):
                    worst = (b / a, scenario)
    if worst:
        rows.append(["growth 10,000 → 100,000 at most 11x in every scenario",
                     f"worst {worst[0]:.1f}x ({worst[1]})", yes(worst[0] <= 11)])
    mem = os.path.join(results, "memory.tsv")
    if os.path.exists(mem):
        kb = {(s, name): int(k) for s, n, name, k in
              (line.rstrip("\n").split("\t") for line in open(mem) if line.strip())
              if int(n) == big and k}
        worst = None
        for scenario in ("plain-noop", "plain-dryrun"):
            a, b = kb.get((scenario, "tolven -r")), kb.get((scenario, "make -r"))
            if a and b and (worst is None or a / b > worst[0]):
                worst = (a / b, scenario, a, b)
        if worst:
            rows.append(["peak memory, N=100,000: at most half of make -r",
                         f"{worst[2] / 1024:.1f} MB vs {worst[3] / 1024:.1f} MB ({worst[1]}): "
                         f"{worst[0]:.2f}", yes(worst[0] <= 0.5)])
    for scenario in ("suffix-noop", "suffix-dryrun"):
        t, m = get(scenario, big, "tolven"), get(scenario, big, "make")
        if t and m:
            rows.append([f"{scenario}, N=100,000: 3x ahead of GNU make's built-in rules",
                         f"{ms(t)} ms vs {ms(m)} ms: {m / t:.1f}x", yes(m / t >= 3)])
    return rows


def yes(ok):
    return "yes" if ok else "**no**"


if __name__ == "__main__":
    main()
