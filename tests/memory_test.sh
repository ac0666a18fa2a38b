#!/bin/sh
# Running out of memory while reading ends the run with a fatal error of the
# house format, not an abort.
set -eu
tolven=$1
dir=$(mktemp -d /tmp/tolven-memory-XXXXXX)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
awk 'BEGIN {
  print "all: x0"
  for (i = 0; i < 2000000; i += 100) {
    line = "all:"
    for (j = i; j < i + 100; j++) line = line " n" j
    print line
  }
}' > makefile
status=0
err=$( (ulimit -v 100000; "$tolven" -n -r) 2>&1 >/dev/null) || status=$?
case $err in
  "tolven: Cannot allocate memory for "*) ;;
  *) printf 'unexpected report (status %s):\n%s\n' "$status" "$err" >&2; exit 1 ;;
esac
[ "$status" -eq 1 ] || { echo "status $status, expected 1" >&2; exit 1; }
