#!/usr/bin/env python3
"""Generate and reset the synthetic projects that bench/run.sh measures.

A project of N objects x1.o .. xN.o, each made from its source xI.c and three
shared headers (common.h, h{I%16}.h, h{16+(I//16)%16}.h).  Libraries of at most
100 objects (lib1.a holds x1.o .. x100.o), and a link target 'app' over the
libraries; with more than 100 libraries, group targets g1.a, g2.a, .. of at most
100 libraries each stand between them and 'app', so that no target has more
than 100 dependants.  Every command is one 'touch' of the target, which every
make program starts directly, without a shell.

Files written into the project directory:
  makefile         the plain shape: every target has its own command
  makefile.suffix  the suffix shape: objects have no command; tolven makes them
                   through its built-in ".c.o" rule (CC = touch, CFILES = $@),
                   GNU make and bmake through their own built-in rules
  suffix.mk        an explicit ".c.o" suffix rule, read after makefile.suffix by
                   GNU make -r and bmake -r (the suffix shape without built-ins)
  build.ninja      the plain shape for ninja
  .ninja_log       in the no-op state: the log that a finished ninja build
                   leaves (without it ninja rebuilds everything)
  files.txt        every file of the finished project (sources, headers,
                   objects, libraries, groups, app): input of the stat floors
  targets.txt      every target in the order a full build makes it: input of
                   the spawn floor
  incremental.txt  the targets that the incremental state leaves out of date,
                   in build order
  pnl.txt          x1.pnl .. xN.pnl (absent files): the open that a built-in
                   ".pnl.c" rule costs for every source

States (the 'state' command switches between them):
  noop         everything up to date
  incremental  h3.h newer than its objects: the N/16 objects x3.o, x19.o, ..,
               every library holding one of them, the groups and app are out of
               date
  full         no objects, libraries, groups or app

Times are whole seconds, long ago: sources and headers at 1000000000, objects
100 s later, libraries 200 s, groups 300 s, app 400 s; h3.h at 1000000150 in the
incremental state.

Lines: every line of the makefiles is under 1000 characters.  A library's 100
objects are given on two rule lines of 50 (only the first carries the
command), since one line of 100 names of 9 characters would not be.
"""

import argparse
import os
import sys

SOURCE_TIME = 1000000000
OBJECT_TIME = SOURCE_TIME + 100
LIBRARY_TIME = SOURCE_TIME + 200
GROUP_TIME = SOURCE_TIME + 300
APP_TIME = SOURCE_TIME + 400
NEWER_HEADER_TIME = SOURCE_TIME + 150
CHANGED_HEADER = "h3.h"

PER_LIBRARY = 100
PER_GROUP = 100
PER_LINE = 50
MAX_LINE = 1000


class Project:
    def __init__(self, n):
        if n < 1:
            sys.exit("gen_project: N must be at least 1")
        self.n = n
        self.objects = [f"x{i}.o" for i in range(1, n + 1)]
        self.sources = [f"x{i}.c" for i in range(1, n + 1)]
        self.headers = ["common.h"] + [f"h{k}.h" for k in range(32)]
        self.libraries = []  # (name, [objects])
        for start in range(0, n, PER_LIBRARY):
            name = f"lib{start // PER_LIBRARY + 1}.a"
            self.libraries.append((name, self.objects[start:start + PER_LIBRARY]))
        self.groups = []  # (name, [libraries])
        if len(self.libraries) > PER_GROUP:
            names = [lib for lib, _ in self.libraries]
            for start in range(0, len(names), PER_GROUP):
                self.groups.append((f"g{start // PER_GROUP + 1}.a",
                                    names[start:start + PER_GROUP]))
            if len(self.groups) > PER_GROUP:
                sys.exit("gen_project: N above 1,000,000 is not supported")
            self.app_dependants = [g for g, _ in self.groups]
        else:
            self.app_dependants = [lib for lib, _ in self.libraries]

    def object_headers(self, i):
        return ["common.h", f"h{i % 16}.h", f"h{16 + (i // 16) % 16}.h"]

    def outputs(self):
        """(name, time) of every target, in build order."""
        result = [(o, OBJECT_TIME) for o in self.objects]
        result += [(lib, LIBRARY_TIME) for lib, _ in self.libraries]
        result += [(g, GROUP_TIME) for g, _ in self.groups]
        result.append(("app", APP_TIME))
        return result

    # -- makefiles ---------------------------------------------------------

    def rule_lines(self, target, dependants, command):
        """Rule lines of a target whose dependants may need several lines.
        The command goes under the first line: GNU make puts the dependants
        of the line with the command first, so this keeps every program's
        order of the dependants the makefile's order."""
        lines = []
        chunks = [dependants[i:i + PER_LINE]
                  for i in range(0, len(dependants), PER_LINE)] or [[]]
        for k, chunk in enumerate(chunks):
            lines.append(f"{target}: {' '.join(chunk)}".rstrip())
            if k == 0 and command is not None:
                lines.append(f"\t{command}")
        return lines

    def makefile(self, suffix_shape):
        lines = [f"# Generated by bench/gen_project.py: {self.n} objects"
                 + (", made by the .c.o suffix rule" if suffix_shape else "")]
        if suffix_shape:
            lines += ["CC = touch", "CFILES = $@"]
        lines += self.rule_lines("app", self.app_dependants, "touch app")
        for g, libs in self.groups:
            lines += self.rule_lines(g, libs, f"touch {g}")
        for lib, objs in self.libraries:
            lines += self.rule_lines(lib, objs, f"touch {lib}")
        for i in range(1, self.n + 1):
            deps = [f"x{i}.c"] + self.object_headers(i)
            lines += self.rule_lines(f"x{i}.o", deps,
                                     None if suffix_shape else f"touch x{i}.o")
        for line in lines:
            assert len(line) < MAX_LINE, line[:60]
        return "\n".join(lines) + "\n"

    def ninja(self):
        lines = ["# Generated by bench/gen_project.py", "rule touch",
                 "  command = touch $out", ""]
        for i in range(1, self.n + 1):
            deps = [f"x{i}.c"] + self.object_headers(i)
            lines.append(f"build x{i}.o: touch {' '.join(deps)}")
        return "\n".join(lines + self.ninja_links()) + "\n"

    def ninja_links(self):
        """The ninja lines of the libraries, groups and app (rule touch)."""
        lines = [f"build {lib}: touch {' '.join(objs)}" for lib, objs in self.libraries]
        lines += [f"build {g}: touch {' '.join(libs)}" for g, libs in self.groups]
        lines.append(f"build app: touch {' '.join(self.app_dependants)}")
        lines.append("default app")
        return lines

    def incremental_targets(self):
        """The targets that the incremental state leaves out of date, in
        build order."""
        stale = {o for i, o in enumerate(self.objects, 1)
                 if CHANGED_HEADER in self.object_headers(i)}
        for lib, objs in self.libraries:
            if stale.intersection(objs):
                stale.add(lib)
        for g, libs in self.groups:
            if stale.intersection(libs):
                stale.add(g)
        stale.add("app")
        return [name for name, _ in self.outputs() if name in stale]

    def ninja_log(self):
        """The log of a finished ninja build: without an entry ninja takes an
        output as dirty ("command line not found in log")."""
        lines = ["# ninja log v5"]
        for name, t in self.outputs():
            lines.append(f"0\t1\t{t * 1000000000}\t{name}\t"
                         f"{murmur_hash_64a(('touch ' + name).encode()):x}")
        return "\n".join(lines) + "\n"


def murmur_hash_64a(data):
    """ninja's hash of a command line (MurmurHash64A, ninja's seed)."""
    mask = (1 << 64) - 1
    m = 0xc6a4a7935bd1e995
    r = 47
    h = (0xDECAFBADDECAFBAD ^ (len(data) * m)) & mask
    end = len(data) - len(data) % 8
    for pos in range(0, end, 8):
        k = int.from_bytes(data[pos:pos + 8], "little")
        k = (k * m) & mask
        k ^= k >> r
        k = (k * m) & mask
        h ^= k
        h = (h * m) & mask
    rest = data[end:]
    if rest:
        h ^= int.from_bytes(rest, "little")
        h = (h * m) & mask
    h ^= h >> r
    h = (h * m) & mask
    h ^= h >> r
    return h


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def set_time(path, t):
    os.utime(path, (t, t))


def ensure(path, t):
    try:
        os.utime(path, (t, t))
    except FileNotFoundError:
        with open(path, "w"):
            pass
        os.utime(path, (t, t))


def remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def set_state(p, directory, state):
    os.chdir(directory)
    if state == "full":
        for name, _ in p.outputs():
            remove(name)
        return
    for name, t in p.outputs():
        ensure(name, t)
    set_time(CHANGED_HEADER,
             NEWER_HEADER_TIME if state == "incremental" else SOURCE_TIME)


def generate(p, directory, state):
    os.makedirs(directory, exist_ok=True)
    os.chdir(directory)
    write("makefile", p.makefile(suffix_shape=False))
    write("makefile.suffix", p.makefile(suffix_shape=True))
    write("suffix.mk", ".SUFFIXES: .c .o\n.c.o:\n\ttouch $@\n")
    write("build.ninja", p.ninja())
    names = [o for o, _ in p.outputs()]
    write("files.txt", "\n".join(p.sources + p.headers + names) + "\n")
    write("targets.txt", "\n".join(names) + "\n")
    write("incremental.txt", "\n".join(p.incremental_targets()) + "\n")
    write("pnl.txt", "\n".join(f"x{i}.pnl" for i in range(1, p.n + 1)) + "\n")
    for name in p.sources + p.headers:
        ensure(name, SOURCE_TIME)
    for name in (".ninja_log", ".ninja_deps"):
        remove(name)
    if state != "full":
        write(".ninja_log", p.ninja_log())
    set_state(p, ".", state)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("command", choices=["generate", "state"])
    parser.add_argument("directory")
    parser.add_argument("n", type=int)
    parser.add_argument("state", choices=["noop", "incremental", "full"])
    args = parser.parse_args()
    p = Project(args.n)
    if args.command == "generate":
        generate(p, args.directory, args.state)
    else:
        set_state(p, args.directory, args.state)


if __name__ == "__main__":
    main()
