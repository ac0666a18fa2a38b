#!/bin/sh
# A stop signal sent to tolven alone, at many moments of a build whose
# jobs write their targets in three commands: every target whose job started
# and did not end is removed unless it is precious, also when the signal
# comes between two commands of a job. A kept target is whole.
set -eu
tolven=$1
dir=$(mktemp -d /tmp/tolven-stop-XXXXXX)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
{
  printf 'all:'
  i=0
  while [ $i -lt 100 ]; do printf ' t%d' $i; i=$((i + 1)); done
  printf '\n\ntargets = '
  i=0
  while [ $i -lt 100 ]; do printf ' t%d' $i; i=$((i + 1)); done
  printf '\n$(targets):\n\techo a > $@\n\techo b >> $@\n\techo c >> $@\n'
  printf '.PRECIOUS: t7\n'
} > makefile

for jobs in -j8 -j1; do
try=0
while [ $try -lt 40 ]; do
  rm -f t[0-9]*
  setsid "$tolven" $jobs > out 2>&1 &
  pid=$!
  # From at once to well into the build, in steps of 5 ms.
  sleep "0.$(printf '%03d' $((try * 5)))"
  kill -TERM $pid 2>/dev/null || true
  # Bounded: a run that does not end within 20 s is a failure.
  waited=0
  while kill -0 $pid 2>/dev/null; do
    waited=$((waited + 1))
    if [ $waited -gt 400 ]; then
      kill -KILL $pid
      echo "$jobs, try $try: tolven did not stop" >&2
      exit 1
    fi
    sleep 0.05
  done
  wait $pid || true
  for target in t[0-9]*; do
    [ -e "$target" ] || continue
    [ "$target" = t7 ] && continue
    if [ "$(cat "$target")" != "a
b
c" ]; then
      printf '%s, try %d: %s kept half-built:\n' $jobs $try "$target" >&2
      cat "$target" >&2
      cat out >&2
      exit 1
    fi
  done
  try=$((try + 1))
done
done
