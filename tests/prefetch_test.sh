#!/bin/sh
# A file made by a command must be seen by a later visit, even when the
# makefile is large enough for tolven to read file times ahead of its walk;
# and the times read ahead keep their nanoseconds.
set -eu
tolven=$1
dir=$(mktemp -d /tmp/tolven-prefetch-XXXXXX)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
{
  printf 'all: maker user\n'
  printf 'maker:\n\ttouch made\n'
  printf 'user: made\n\techo user sees $?\n'
  printf 'fine: cand.o half.o\n'
  printf 'half.o: half.h\n\techo half.o from $?\n'
  printf '.SUFFIXES: .o .c\n.c.o:\n\techo $@ from $<\n'
  i=0
  while [ $i -lt 20 ]; do
    printf 'group%d:' $i
    j=0
    while [ $j -lt 100 ]; do printf ' f%d_%d' $i $j; j=$((j + 1)); done
    printf '\n'
    i=$((i + 1))
  done
} > makefile
expected='    touch made
    echo user sees made
user sees made'
# Serially and with jobs: every command a job starts drops the times read
# ahead.
for jobs in -j1 -j2; do
  rm -f made
  out=$("$tolven" $jobs -r all)
  if [ "$out" != "$expected" ]; then
    printf '%s expected:\n%s\nactual:\n%s\n' $jobs "$expected" "$out" >&2
    exit 1
  fi
done

# Sources newer by half a second, one named by the makefile and one that
# only inference looks for; -n runs nothing, so both times are read ahead.
touch -d @1000000000 half.o cand.o
touch -d @1000000000.5 half.h cand.c
out=$("$tolven" -n -r fine)
expected='    echo cand.o from cand.c
    echo half.o from half.h'
if [ "$out" != "$expected" ]; then
  printf 'expected:\n%s\nactual:\n%s\n' "$expected" "$out" >&2
  exit 1
fi
