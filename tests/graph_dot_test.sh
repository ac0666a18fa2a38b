#!/bin/bash
# Feeds the graphs of -g to Graphviz's dot: it must accept them (names with
# every byte, inference chains, double-colon lines, names that cannot be
# made, the example projects) and keep every name a node of its own.
set -eu
tolven=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
examples=$(cd "$2" && pwd)
if ! command -v dot >/dev/null 2>&1; then
  echo "dot (Graphviz) not found: skipped; scripts/install-deps.sh dot:graphviz installs it"
  exit 77
fi
unset MAKEFLAGS
export LC_ALL=C
work=$(mktemp -d /tmp/tolven-graph-XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() { echo "graph: $*" >&2; exit 1; }

# accept WHAT NODES: dot turns graph.dot into an SVG without a word on its
# error stream, with NODES nodes (when NODES is given).
accept() {
  dot -Tsvg graph.dot >graph.svg 2>dot.err || fail "$1: dot failed: $(cat dot.err)"
  [ ! -s dot.err ] || fail "$1: dot complained: $(cat dot.err)"
  if [ $# -gt 1 ]; then
    nodes=$(grep -c 'class="node"' graph.svg)
    [ "$nodes" = "$2" ] || fail "$1: $nodes nodes, expected $2"
  fi
}

# Every byte that a name can hold, one name each, beside the characters
# that the escaping itself produces.
mkdir "$work/bytes" && cd "$work/bytes"
count=0
{
  printf "all:"
  for code in $(seq 2 255); do
    case $code in
      9|10|11|12|13|26|32|35|36|58|59|61|92) continue ;;  # blanks # $ : ; = \ ctrl-Z
    esac
    printf ' n%bx' "\\0$(printf %o "$code")"
    count=$((count + 1))
  done
  printf ' a\\b q"x a\\"b &amp; &lt \303\251 \342\202\254 n\\\\N\n'
} >makefile
count=$((count + 8))
"$tolven" -g >graph.dot || fail "bytes: tolven -g failed"
accept "names of every byte" $((count + 1))

# Inference through two rules, double-colon lines, a name without a file
# or a rule, a name met along several paths.
mkdir "$work/shapes" && cd "$work/shapes"
cat >makefile <<'MAKEFILE'
all: prog lib missing.h
prog: gram.o main.o
	cc -o prog gram.o main.o
main.o: main.c defs.h
lib:: main.o
	ar r lib main.o
lib:: gram.o
	ar r lib gram.o
MAKEFILE
touch gram.pnl main.c defs.h
"$tolven" -g >graph.dot || fail "shapes: tolven -g failed"
grep -q '"gram.c" -> "gram.pnl" \[label=".pnl.c"\]' graph.dot ||
  fail "shapes: no inferred edge in $(cat graph.dot)"
accept "inference and double-colon lines" 10
[ ! -e prog ] || fail "shapes: a command ran"

for example in "$examples"/*/; do
  cd "$example"
  "$tolven" -g >"$work/graph.dot" || fail "$example: tolven -g failed"
  cd "$work"
  accept "$example"
done
echo "dot accepted every graph"
