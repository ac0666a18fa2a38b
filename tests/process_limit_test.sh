#!/bin/sh
# Running out of processes under -j: a job whose command cannot start while
# others run waits for one of them to end and tries again, so that every
# job is built with its output whole; with none running it is a fatal error
# naming the reason. The limit counts every process of a user, so the run
# gets a user of its own (needs root, setpriv and prlimit; skipped
# otherwise).
set -eu
tolven=$1
[ "$(id -u)" -eq 0 ] && command -v setpriv > /dev/null &&
  command -v prlimit > /dev/null || {
  echo "skipped: needs root, setpriv and prlimit"
  exit 77
}
dir=$(mktemp -d /tmp/tolven-process-limit-XXXXXX)
trap 'rm -rf "$dir"' EXIT
cp "$tolven" "$dir/tolven"
cd "$dir"
# A user id that no process has, from this test's own process id.
user=$((200000 + $$ % 100000))
names=$(i=0; while [ $i -lt 40 ]; do printf ' t%d' $i; i=$((i + 1)); done)
printf 'all:%s\n%s:\n\t+echo made $@\n' "$names" "$names" > makefile
chown -R "$user:$user" "$dir"
run() {
  setpriv --reuid="$user" --regid="$user" --clear-groups \
    prlimit --nproc="$1" ./tolven -j8 > out 2> err
}

# tolven's two threads and four commands at once, at most.
status=0
run 6 || status=$?
expected=$(i=0; while [ $i -lt 40 ]; do printf '    echo made t%d\tmade t%d\n' $i $i; i=$((i + 1)); done | sort)
got=$(paste - - < out | sort)
if [ "$status" -ne 0 ] || [ -s err ] || [ "$got" != "$expected" ]; then
  printf 'with 6 processes: status %s, standard error:\n' "$status" >&2
  cat err out >&2
  exit 1
fi

# No process to spare and no command running.
status=0
run 2 || status=$?
if [ "$status" -ne 1 ] ||
  [ "$(cat err)" != "tolven: Unable to start a command: Resource temporarily unavailable" ]; then
  printf 'with 2 processes: status %s, standard error:\n' "$status" >&2
  cat err >&2
  exit 1
fi
