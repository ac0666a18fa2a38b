#!/bin/sh
# A file made by a command must be seen by a later visit, even when the
# makefile is large enough for tolven to read file times ahead of its walk.
set -eu
tolven=$1
dir=$(mktemp -d /tmp/tolven-prefetch-XXXXXX)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
{
  printf 'all: maker user\n'
  printf 'maker:\n\ttouch made\n'
  printf 'user: made\n\techo user sees $?\n'
  i=0
  while [ $i -lt 20 ]; do
    printf 'group%d:' $i
    j=0
    while [ $j -lt 100 ]; do printf ' f%d_%d' $i $j; j=$((j + 1)); done
    printf '\n'
    i=$((i + 1))
  done
} > makefile
out=$("$tolven" -r all)
expected='    touch made
    echo user sees made
user sees made'
if [ "$out" != "$expected" ]; then
  printf 'expected:\n%s\nactual:\n%s\n' "$expected" "$out" >&2
  exit 1
fi
