#!/bin/bash
# The status line of parallel jobs, seen through a pseudo-terminal made by
# script(1): rewritten in place below the output of the commands that
# finished, cut to the terminal's width, gone at the end; and nothing of it
# for a dumb terminal, without TERM, without -j, or into a pipe.
set -eu
tolven=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
if ! command -v script >/dev/null 2>&1; then
  echo "script (util-linux) not found: skipped (it makes the pseudo-terminal)"
  exit 77
fi
unset MAKEFLAGS
work=$(mktemp -d /tmp/tolven-progress-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
# A chain: one command runs at a time, so the order of events is fixed.
# The line names the target whose job started last, not its command.
long=$(printf 'x%.0s' $(seq 1 70))
cat >makefile <<MAKEFILE
all: b$long
	touch all
b$long: a
	touch -c b$long
a:
	touch a
MAKEFILE

fail() { echo "progress: $*" >&2; exit 1; }

# on_terminal TERM ARGS...: what tolven writes to a terminal of 60 columns.
on_terminal() {
  local term=$1
  shift
  rm -f a b all x*
  # script(1) gives a child without TERM a dumb one: unset it inside.
  local set_term="export TERM=$term"
  [ -n "$term" ] || set_term="unset TERM"
  script -qec "$set_term; stty cols 60; exec $tolven $*" /dev/null </dev/null
}

clear=$'\r\e[K'
status() { printf '%s[%s finished, %s started, %s running] %s' "$clear" "$@"; }
cut_to_59() { cut -c1-59; }
long_status() {
  printf '%s%s' "$clear" "$(printf '[%s finished, %s started, %s running] b%s' "$@" "$long" | cut_to_59)"
}
expected="$(status 0 1 1 'a')$clear    touch a"$'\r\n'
expected+="$(status 1 1 0 'a')$(long_status 1 2 1)$clear    touch -c b$long"$'\r\n'
expected+="$(long_status 2 2 0)$(status 2 3 1 'all')$clear    touch all"$'\r\n'
expected+="$(status 3 3 0 'all')$clear"
actual=$(on_terminal xterm -j2)
[ "$actual" = "$expected" ] ||
  fail "xterm: expected $(printf '%q' "$expected")"$'\n'"actual   $(printf '%q' "$actual")"
[ -e all ] || fail "xterm: nothing built"

plain="    touch a"$'\r\n'"    touch -c b$long"$'\r\n'"    touch all"$'\r'
# plain WHAT TERM ARGS...: the run writes only what it writes anywhere.
plain() {
  local what=$1
  shift
  actual=$(on_terminal "$@")
  [ "$actual" = "$plain" ] || fail "$what: $(printf '%q' "$actual")"
}
plain "dumb terminal" dumb -j2
plain "no TERM" "" -j2
plain "serial walk" xterm -j1
plain "no -j" xterm
rm -f a b all
actual=$(TERM=xterm "$tolven" -j2 | od -c)
case $actual in *033*) fail "status line into a pipe" ;; esac
echo "the status line shows only on a terminal"
