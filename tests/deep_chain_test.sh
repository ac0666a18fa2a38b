#!/bin/sh
# A dependency chain of 40,000 levels is walked and built under a lowered
# address-space limit (no room for a large thread stack) and under a small
# stack limit: the walk keeps its own stack of visits.
set -eu
tolven=$1
dir=$(mktemp -d /tmp/tolven-deep-XXXXXX)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
awk 'BEGIN {
  for (i = 0; i < 40000; i++) print "t" i ": t" (i + 1)
  print "t40000:"
  print "\t@echo bottom"
}' > makefile
for limit in "ulimit -v 900000" "ulimit -s 256"; do
  status=0
  out=$(eval "$limit"; "$tolven" -s) || status=$?
  if [ "$status" -ne 0 ] || [ "$out" != bottom ]; then
    printf '%s: status %s, output:\n%s\n' "$limit" "$status" "$out" >&2
    exit 1
  fi
done
