#!/bin/bash
# The compile database of -J read back with a JSON parser and compared
# entry by entry: nested runs in two directories, started at once under -j,
# add their entries whole to the one database of the top run; under -n the
# commands shown count, and nothing is built.
set -eu
tolven=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
if ! command -v python3 >/dev/null 2>&1; then
  echo "python3 not found: skipped (it reads the database back as JSON)"
  exit 77
fi
unset MAKEFLAGS TOLVEN_COMPILE_DATABASE
# $(MAKE) is "tolven": the nested runs find this one first.
PATH=$(dirname "$tolven"):$PATH
work=$(mktemp -d /tmp/tolven-compdb-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

cat >makefile <<'MAKEFILE'
all: one/lib.a two/lib.a main.o
	touch all
one/lib.a: one/makefile
	$(MAKE) -C one -j3
two/lib.a: two/makefile
	$(MAKE) -C two -j3
main.o: main.c
	touch main.o
MAKEFILE
for dir in one two; do
  mkdir $dir
  cat >$dir/makefile <<'MAKEFILE'
.SUFFIXES: .c .o
.c.o:
	touch $@
lib.a: a.o b.o c.o d.o
	touch lib.a
MAKEFILE
  touch $dir/a.c $dir/b.c $dir/c.c $dir/d.c
done
touch main.c

# check DATABASE BUILT: the entries of DATABASE, in the order of each
# directory's serial walk; BUILT says whether the targets are there.
check() {
  python3 - "$work" "$1" "$2" <<'PYTHON'
import json, os, sys
work, database, built = sys.argv[1], sys.argv[2], sys.argv[3] == "built"
with open(database) as f:
    entries = json.load(f)
def entry(directory, arguments, source, output):
    return {"directory": directory, "arguments": arguments,
            "file": source, "output": output}
# "all" and "lib.a" are made from what the runs make: no entries.
expected = {work: [entry(work, ["touch", "main.o"], "main.c", "main.o")]}
for sub in ("one", "two"):
    d = os.path.join(work, sub)
    expected[d] = [entry(d, ["touch", n + ".o"], n + ".c", n + ".o")
                   for n in "abcd"]
by_directory = {}
for e in entries:
    if sorted(e) != ["arguments", "directory", "file", "output"]:
        sys.exit("entry with other fields: %r" % e)
    by_directory.setdefault(e["directory"], []).append(e)
for d in sorted(set(expected) | set(by_directory)):
    got, want = by_directory.get(d, []), expected.get(d, [])
    if got != want:
        sys.exit("%s: entries of %s\n got  %r\n want %r" % (database, d, got, want))
for target in ("all", "main.o", "one/a.o", "two/lib.a"):
    if os.path.exists(os.path.join(work, target)) != built:
        sys.exit("%s %s" % (target, "missing" if built else "built under -n"))
PYTHON
}

"$tolven" -n -J shown.json >/dev/null
check shown.json not-built
"$tolven" -j2 -J built.json >/dev/null
check built.json built
[ ! -e built.json.entries ] || { echo "entries file left behind" >&2; exit 1; }
echo "the databases hold every entry"
