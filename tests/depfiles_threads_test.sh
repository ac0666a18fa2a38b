#!/bin/sh
# Dependency files read on several threads: enough of them that threads
# share the reading, and yet the result is that of reading them one after
# another. The lines of one target come in the order ".DEPFILES" names the
# files, the first bad file named is the one reported, whichever thread read
# it first, and the commands that run afterwards get no descriptor that the
# reading left open.
set -eu
tolven=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
dir=$(mktemp -d /tmp/tolven-depfiles-threads-XXXXXX)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
count=2000
mkdir d
i=1
while [ "$i" -le "$count" ]; do
  printf 't: h%s.h\n' "$i" > "d/$i.d"
  i=$((i + 1))
done
# ".DEPFILES" on lines of 50 names, each well within a makefile line.
awk -v count="$count" 'BEGIN {
  for (i = 1; i <= count; i++) {
    if (i % 50 == 1) printf ".DEPFILES:"
    printf " d/%d.d", i
    if (i % 50 == 0 || i == count) printf "\n"
  }
  printf "t:\n\tls /proc/self/fd\n"
}' > makefile

fail() {
  echo "$1" >&2
  exit 1
}

# Every file's header, in the order named.
"$tolven" -r -g > graph 2> err || fail "-g failed: $(cat err)"
sed -n 's/^  "t" -> "h\([0-9]*\)\.h";$/\1/p' graph > order
seq 1 "$count" > expected
cmp -s order expected || fail "the headers of t are not in the order named"

# Files named again on later lines, one of them before the rest: each is
# read once, where it was first named.
{
  printf '.DEPFILES: d/1999.d\n'
  cat makefile
  printf '.DEPFILES: d/5.d d/1999.d\n'
} > again.mk
"$tolven" -r -g -f again.mk > graph 2> err || fail "-g failed: $(cat err)"
sed -n 's/^  "t" -> "h\([0-9]*\)\.h";$/\1/p' graph > order
{ echo 1999; seq 1 1998; echo 2000; } > expected
cmp -s order expected || fail "files named again are not read once, where first named"

# The commands see the descriptors that tolven was given, and no more.
if [ -d /proc/self/fd ]; then
  "$tolven" -r -s > with_depfiles 2> err || fail "the run failed: $(cat err)"
  printf 't:\n\tls /proc/self/fd\n' > plain.mk
  "$tolven" -r -s -f plain.mk > without_depfiles 2> err ||
    fail "the run without dependency files failed: $(cat err)"
  cmp -s with_depfiles without_depfiles ||
    fail "reading dependency files left descriptors open: $(cat with_depfiles)"
fi

# Two bad files, far apart: the one named first is reported, every time;
# but a fault of the makefile after the ".DEPFILES" lines comes first,
# though the threads read the files while the makefile is read.
echo oops > d/300.d
echo oops > d/1900.d
{
  cat makefile
  printf 'junk\n'
} > fault.mk
fault_line=$(wc -l < fault.mk)
run=1
while [ "$run" -le 10 ]; do
  status=0
  "$tolven" -r -n > /dev/null 2> err || status=$?
  [ "$status" -eq 1 ] || fail "status $status, expected 1"
  [ "$(cat err)" = "tolven: Bad dependency line in file d/300.d on line 1" ] ||
    fail "run $run: $(cat err)"
  status=0
  "$tolven" -r -n -f fault.mk > /dev/null 2> err || status=$?
  [ "$status" -eq 1 ] || fail "status $status with a fault in the makefile, expected 1"
  [ "$(cat err)" = "tolven: Cannot find any targets in file fault.mk on line $fault_line" ] ||
    fail "run $run with a fault in the makefile: $(cat err)"
  run=$((run + 1))
done
