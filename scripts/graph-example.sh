#!/usr/bin/env bash
# Draws the dependency graph of the example project examples/hello, as
# `tolven -g` writes it for a fresh checkout, with Graphviz's dot (Debian's
# graphviz, installed when missing) into docs/hello-graph.svg, the picture
# that the README shows.
#
#   scripts/graph-example.sh [TOLVEN]      (default: build/tolven)
set -euo pipefail
cd "$(dirname "$0")/.."
tolven=$(realpath "${1:-build/tolven}")
[ -x "$tolven" ] || { echo "graph-example: no $tolven; build tolven first" >&2; exit 1; }
scripts/install-deps.sh dot:graphviz
out=$PWD/docs/hello-graph.svg
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A copy with nothing built: every target is out of date, as after a checkout.
cp -R examples/hello "$work/hello"
cd "$work/hello"
unset MAKEFLAGS
"$tolven" clean >/dev/null
"$tolven" -g | dot -Tsvg >"$out"
echo "graph-example: wrote docs/hello-graph.svg"
