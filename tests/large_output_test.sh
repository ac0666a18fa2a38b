#!/bin/sh
# A command's collected output is copied to tolven's own a piece at a time:
# 200 MB of it pass under -j through a tolven whose address space is held
# well below that (it was read whole, twice, and the run ended with "Cannot
# allocate memory", leaving its other jobs running).
set -eu
tolven=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
dir=$(mktemp -d /tmp/tolven-large-output-XXXXXX)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
printf 'all: big small\nbig:\n\t@+head -c 200000000 /dev/zero\nsmall:\n\t@+echo small\n' > makefile
status=0
(ulimit -v 100000; TMPDIR=$dir exec "$tolven" -j4 > out 2> err) || status=$?
if [ "$status" -ne 0 ] || [ -s err ]; then
  printf 'status %s, standard error:\n' "$status" >&2
  cat err >&2
  exit 1
fi
size=$(wc -c < out)
[ "$size" -eq 200000006 ] || { echo "output of $size bytes, expected 200000006" >&2; exit 1; }
