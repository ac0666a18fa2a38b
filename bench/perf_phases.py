#!/usr/bin/env python3
"""Split a tolven profile into the phases of a run.

Reads `perf script -F tid,time,ip,sym` of a `perf record -e cpu-clock -g` run
on standard input; the sampling frequency is the argument.  A sample belongs
to the first phase whose function is on its stack.  For the thread that reads
the makefile and walks, it prints each phase's time on the processor and its
span, then the hottest leaf functions and innermost tolven functions of each
phase; for the other threads (reading file times ahead) their span and time.
"""

import collections
import sys

PHASES = ["parse_makefile", "check_all_cycles", "prefetch_file_times", "make_target"]


def read_samples(stream):
    samples, current = [], None
    for line in stream:
        if not line.strip():
            if current:
                samples.append(current)
            current = None
        elif not line.startswith("\t"):
            parts = line.split()
            current = (int(parts[0]), float(parts[1].rstrip(":")), [])
        elif current is not None:
            fields = line.split(None, 1)
            current[2].append(fields[1].strip() if len(fields) > 1 else "?")
    if current:
        samples.append(current)
    return samples


def phase_of(stack):
    for phase in PHASES:
        if any(phase in frame for frame in stack):
            return phase
    return "other"


def main():
    period_ms = 1000.0 / float(sys.argv[1])
    samples = read_samples(sys.stdin)
    if not samples:
        sys.exit("perf_phases: no samples")
    start = min(s[1] for s in samples)
    end = max(s[1] for s in samples)
    walkers = collections.Counter(s[0] for s in samples
                                  if any("run_tolven" in f for f in s[2]))
    walker = walkers.most_common(1)[0][0]
    print(f"span {1000 * (end - start):.1f} ms, {len(samples)} samples, "
          f"{len({s[0] for s in samples})} threads")
    by_phase = collections.defaultdict(list)
    for s in samples:
        if s[0] == walker:
            by_phase[phase_of(s[2])].append(s)
    for phase in PHASES + ["other"]:
        group = by_phase.get(phase)
        if group:
            print(f"{phase:22s} {len(group) * period_ms:7.1f} ms on the processor, "
                  f"from {1000 * (group[0][1] - start):6.1f} to "
                  f"{1000 * (group[-1][1] - start):6.1f} ms")
    others = [s for s in samples if s[0] != walker and not any("run_tolven" in f for f in s[2])
              and any("prefetch" in f or "_M_run" in f for f in s[2])]
    if others:
        print(f"{'other threads':22s} {len(others) * period_ms:7.1f} ms on the processors, "
              f"from {1000 * (min(s[1] for s in others) - start):6.1f} to "
              f"{1000 * (max(s[1] for s in others) - start):6.1f} ms")
    for phase in PHASES + ["other"]:
        group = by_phase.get(phase)
        if not group or len(group) * period_ms < 2:
            continue
        leaf = collections.Counter(s[2][0] if s[2] else "?" for s in group)
        own = collections.Counter(next((f for f in s[2] if f.startswith("tolven::")), "?")
                                  for s in group)
        print(f"-- {phase}: leaf functions | innermost tolven functions")
        for (lf, lc), (of, oc) in zip(leaf.most_common(8), own.most_common(8)):
            print(f"   {lc * period_ms:6.1f} ms {lf[:45]:45s} | {oc * period_ms:6.1f} ms {of[:50]}")


if __name__ == "__main__":
    main()
