#!/usr/bin/env python3
"""Times several commands side by side: round after round, each command once
per round, in an order that rotates from round to round, so that the drift of
a shared machine (other work starting or ending) falls on all alike.  A
hyperfine call instead runs all runs of one command before the next.

Usage:
  interleave.py --runs R [--warmup W] --export FILE [--setup CMD]
                [--prepare CMD] -n NAME COMMAND [[--prepare CMD] -n NAME COMMAND ...]

--warmup runs W rounds first that are not recorded; --setup runs once
(through sh -c) before the first round; each --prepare
runs (through sh -c, not timed) before every run of the command that follows
it.  COMMAND is split into words and started without a shell, as hyperfine
-N does; its output is discarded and a failure ends the script.  FILE gets
hyperfine's JSON layout: {"results": [{"command": NAME, "times": [...],
"median": ..., "min": ...}]}, times in seconds.
"""

import json
import shlex
import statistics
import subprocess
import sys
import time


def parse(argv):
    options = {"runs": 1, "warmup": 0, "export": None, "setup": None}
    commands = []
    prepare = None
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg == "--runs":
            options["runs"] = int(argv[i + 1])
        elif arg == "--warmup":
            options["warmup"] = int(argv[i + 1])
        elif arg == "--export":
            options["export"] = argv[i + 1]
        elif arg == "--setup":
            options["setup"] = argv[i + 1]
        elif arg == "--prepare":
            prepare = argv[i + 1]
        elif arg == "-n":
            commands.append({"name": argv[i + 1], "command": argv[i + 2], "prepare": prepare})
            prepare = None
            i += 1
        else:
            sys.exit(f"interleave: unknown argument {arg!r}")
        i += 2
    if not commands or not options["export"]:
        sys.exit(__doc__)
    return options, commands


def shell(command):
    done = subprocess.run(["sh", "-c", command], stdout=subprocess.DEVNULL)
    if done.returncode != 0:
        sys.exit(f"interleave: '{command}' failed with status {done.returncode}")


def timed(command):
    words = shlex.split(command)
    start = time.monotonic()
    done = subprocess.run(words, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    elapsed = time.monotonic() - start
    if done.returncode != 0:
        sys.exit(f"interleave: '{command}' failed with status {done.returncode}: "
                 f"{done.stderr.decode(errors='replace')[:500]}")
    return elapsed


def main():
    options, commands = parse(sys.argv[1:])
    if options["setup"]:
        shell(options["setup"])
    times = {c["name"]: [] for c in commands}
    for round_ in range(options["warmup"] + options["runs"]):
        shift = round_ % len(commands)
        for c in commands[shift:] + commands[:shift]:
            if c["prepare"]:
                shell(c["prepare"])
            elapsed = timed(c["command"])
            if round_ >= options["warmup"]:
                times[c["name"]].append(elapsed)
        if round_ < options["warmup"]:
            continue
        print(f"round {round_ + 1 - options['warmup']}: " +
              ", ".join(f"{name} {t[-1]:.3f} s" for name, t in times.items()), file=sys.stderr)
    results = [{"command": c["name"], "times": times[c["name"]],
                "median": statistics.median(times[c["name"]]), "min": min(times[c["name"]])}
               for c in commands]
    with open(options["export"], "w") as f:
        json.dump({"results": results}, f, indent=1)


if __name__ == "__main__":
    main()
