#!/usr/bin/env python3
"""Generate a real C project for the parallel-build benchmark.

N source files c1.c .. cN.c, each with a few small functions that include
common.h and two of 16 shared headers (h0.h .. h15.h); objects in libraries of
at most 100 (lib1.a ..), and one program 'prog' whose main calls a function of
every file.  The same build is described three times: 'makefile' for tolven
(which GNU make and bmake read as well: it uses only what all three share) and
'build.ninja' for ninja. Every line stays under tolven's 1,023 characters.

With --nested, each library is built by a nested run in a directory of its
own (lib1/ .. with its own makefile and sources), started by the top makefile
with "cd libK && $(MAKE)"; the top run links. tolven and GNU make then share
their job slots through the jobserver.

Usage: gen_cproject.py [--nested] DIR N
"""

import os
import sys

PER_LIBRARY = 100


def headers_of(i):
    return ["common.h", f"h{i % 16}.h", f"h{(i // 16) % 16}.h"]


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def write_nested(root, n, libraries, lib_names):
    """The layout of --nested: a directory and a makefile per library."""
    top = ["CC = cc", "CFLAGS = -O1", ""]
    subs = [f"sub{k + 1}" for k in range(len(libraries))]
    top.append("prog: main.o " + " ".join(subs))
    top.append("\t+$(CC) -o prog main.o " +
               " ".join(f"lib{k + 1}/{name}" for k, name in enumerate(lib_names)))
    top.append("")
    top += ["main.o: main.c", "\t$(CC) $(CFLAGS) -c main.c -o main.o", ""]
    for k, (name, members) in enumerate(zip(lib_names, libraries)):
        directory = os.path.join(root, f"lib{k + 1}")
        os.makedirs(directory, exist_ok=True)
        top += [f"{subs[k]}:", f"\t+cd lib{k + 1} && $(MAKE)", ""]
        mk = ["CC = cc", "CFLAGS = -O1 -I..", "",
              "OBJECTS = " + " ".join(f"c{i}.o" for i in members),
              f"{name}: $(OBJECTS)", f"\t+ar rcs {name} $(OBJECTS)", ""]
        for i in members:
            os.replace(os.path.join(root, f"c{i}.c"),
                       os.path.join(directory, f"c{i}.c"))
            mk.append(f"c{i}.o: c{i}.c " + " ".join(f"../{h}" for h in headers_of(i)))
            mk.append(f"\t$(CC) $(CFLAGS) -c c{i}.c -o c{i}.o")
        write(os.path.join(directory, "makefile"), "\n".join(mk) + "\n")
    write(os.path.join(root, "makefile"), "\n".join(top) + "\n")


def main():
    nested = "--nested" in sys.argv[1:]
    arguments = [a for a in sys.argv[1:] if a != "--nested"]
    root, n = arguments[0], int(arguments[1])
    os.makedirs(root, exist_ok=True)
    write(os.path.join(root, "common.h"),
          "#pragma once\nstatic inline int twice(int x) { return 2 * x; }\n")
    for h in range(16):
        write(os.path.join(root, f"h{h}.h"),
              f"#pragma once\n#define H{h}_SCALE {h + 1}\n"
              f"static inline int scale{h}(int x) {{ return x * H{h}_SCALE; }}\n")
    for i in range(1, n + 1):
        a, b = i % 16, (i // 16) % 16
        includes = "".join(f'#include "{h}"\n' for h in headers_of(i))
        body = "".join(
            f"static int step{i}_{k}(int x) {{ int s = 0; for (int j = 0; j < x; ++j) "
            f"s += scale{a}(j) ^ scale{b}(j + {k}); return s; }}\n"
            for k in range(4))
        write(os.path.join(root, f"c{i}.c"),
              includes + body +
              f"int f{i}(int x) {{ return twice(step{i}_0(x) + step{i}_1(x) "
              f"+ step{i}_2(x) + step{i}_3(x)); }}\n")
    decls = "".join(f"int f{i}(int);\n" for i in range(1, n + 1))
    calls = "".join(f"  total += f{i}(3);\n" for i in range(1, n + 1))
    write(os.path.join(root, "main.c"),
          "#include <stdio.h>\n" + decls +
          "int main(void) {\n  long total = 0;\n" + calls +
          '  printf("%ld\\n", total);\n  return 0;\n}\n')

    libraries = [list(range(s, min(s + PER_LIBRARY, n + 1)))
                 for s in range(1, n + 1, PER_LIBRARY)]
    lib_names = [f"lib{k + 1}.a" for k in range(len(libraries))]
    if nested:
        write_nested(root, n, libraries, lib_names)
        return
    mk = ["CC = cc", "CFLAGS = -O1", "", "prog: main.o " + " ".join(lib_names),
          "\t+$(CC) -o prog main.o " + " ".join(lib_names), "",
          "main.o: main.c", "\t$(CC) $(CFLAGS) -c main.c -o main.o", ""]
    for k, (name, members) in enumerate(zip(lib_names, libraries)):
        mk.append(f"L{k + 1} = " + " ".join(f"c{i}.o" for i in members))
        mk.append(f"{name}: $(L{k + 1})")
        # More words than a direct command takes: "+" gives the line to the
        # shell (to GNU make and bmake it only means "run under -n too").
        mk.append(f"\t+ar rcs {name} $(L{k + 1})")
        mk.append("")
    for i in range(1, n + 1):
        mk.append(f"c{i}.o: c{i}.c " + " ".join(headers_of(i)))
        mk.append(f"\t$(CC) $(CFLAGS) -c c{i}.c -o c{i}.o")
    write(os.path.join(root, "makefile"), "\n".join(mk) + "\n")

    nj = ["cflags = -O1", "rule cc", "  command = cc $cflags -c $in -o $out",
          "rule ar", "  command = rm -f $out && ar rcs $out $in",
          "rule link", "  command = cc -o $out $in", "",
          "build main.o: cc main.c"]
    for i in range(1, n + 1):
        nj.append(f"build c{i}.o: cc c{i}.c | " + " ".join(headers_of(i)))
    for name, members in zip(lib_names, libraries):
        nj.append(f"build {name}: ar " + " ".join(f"c{i}.o" for i in members))
    nj.append("build prog: link main.o " + " ".join(lib_names))
    write(os.path.join(root, "build.ninja"), "\n".join(nj) + "\n")


if __name__ == "__main__":
    main()
