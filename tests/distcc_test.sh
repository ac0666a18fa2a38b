#!/bin/sh
# Builds a generated C project with distcc at -j8 across two distccd daemons
# on 127.0.0.1, and checks that both compiled objects (their logs) and that
# the program prints what a local build prints. Skipped where distccd is
# missing.
#
#   distcc_test.sh TOLVEN EXAMPLES_DIR
set -eu
tolven=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
examples=$(cd "$2" && pwd)
command -v distccd >/dev/null 2>&1 ||
  { echo "no distccd (Debian's distcc package): skipped"; exit 77; }
# A make program that started the tests may have left its own flags here.
unset MAKEFLAGS MAKELEVEL

work=$(mktemp -d /tmp/tolven-distcc-XXXXXX)
chmod 755 "$work"  # for the daemons' user
daemons=""
stop_daemons() {
  for pid in $daemons; do kill "$pid" 2>/dev/null || true; done
  for pid in $daemons; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop_daemons EXIT
trap 'exit 1' INT TERM HUP

fail() {
  echo "distcc test: $*" >&2
  for log in "$work"/daemon*/log; do
    [ -e "$log" ] && { echo "--- $log" >&2; cat "$log" >&2; }
  done
  exit 1
}

# As root distccd runs as another user (here the one Debian's package makes,
# distccd, else distcc, else nobody): its directories must be that user's.
user=""
if [ "$(id -u)" -eq 0 ]; then
  for user in distccd distcc nobody; do
    id "$user" >/dev/null 2>&1 && break
  done
fi

# start_daemon N: starts daemon N on a free port of 127.0.0.1; sets $port.
start_daemon() {
  dir=$work/daemon$1
  mkdir -p "$dir/tmp"
  [ -z "$user" ] || chown -R "$user" "$dir"
  attempt=0
  while [ "$attempt" -lt 20 ]; do
    port=$((20000 + ($$ * 7 + $1 * 101 + attempt * 331) % 30000))
    rm -f "$dir/log"
    TMPDIR=$dir/tmp distccd --daemon --no-detach --listen 127.0.0.1 \
      --port "$port" --allow 127.0.0.1 ${user:+--user "$user"} \
      --log-file="$dir/log" --log-level=info </dev/null >/dev/null 2>&1 &
    pid=$!
    daemons="$daemons $pid"
    # Up once it says so in its log; gone when the port was taken.
    waited=0
    while [ "$waited" -lt 300 ]; do
      grep -q "listening on" "$dir/log" 2>/dev/null && return 0
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
      waited=$((waited + 1))
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    attempt=$((attempt + 1))
  done
  fail "distccd $1 did not start"
}

start_daemon 1
port1=$port
start_daemon 2
port2=$port

sh "$examples/distcc/gen.sh" "$work/remote" 24
cp -R "$work/remote" "$work/local"

# Every compile goes to a daemon, none falls back to this machine; the
# hosts are taken in a random order so that both see work.
mkdir -p "$work/distcc-client"
(
  cd "$work/remote"
  DISTCC_DIR=$work/distcc-client DISTCC_FALLBACK=0 DISTCC_SKIP_LOCAL_RETRY=1 \
    DISTCC_HOSTS="--randomize 127.0.0.1:$port1/4 127.0.0.1:$port2/4" \
    "$tolven" -j8 -s
) || fail "the build with distcc failed"
(cd "$work/local" && "$tolven" -j8 -s CC=cc) || fail "the local build failed"

for n in 1 2; do
  compiled=$(grep -c "COMPILE_OK" "$work/daemon$n/log" || true)
  [ "$compiled" -gt 0 ] || fail "daemon $n compiled nothing"
  echo "daemon $n compiled $compiled objects"
done
total=$(cat "$work"/daemon*/log | grep -c "COMPILE_OK")
[ "$total" -eq 25 ] || fail "the daemons compiled $total objects, not 25"

remote=$("$work/remote/units") || fail "the program built with distcc failed"
local=$("$work/local/units") || fail "the program built here failed"
[ "$remote" = "$local" ] || fail "the programs differ:
$remote
---
$local"
echo "the program built with distcc prints what the local one prints"
