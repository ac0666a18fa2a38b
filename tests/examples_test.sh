#!/bin/sh
# Builds each example of examples/ in a copy of its directory, runs the
# program it makes, and checks that a second run finds it up to date and
# that a changed source rebuilds only what depends on it.
set -eu
tolven=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
examples=$(cd "$2" && pwd)
command -v cc >/dev/null 2>&1 || { echo "no C compiler: skipped"; exit 77; }
# A make program that started the tests may have left its own flags here.
unset MAKEFLAGS
work=$(mktemp -d /tmp/tolven-examples-XXXXXX)
trap 'rm -rf "$work"' EXIT

# expect WHAT EXPECTED ACTUAL
expect() {
  if [ "$2" != "$3" ]; then
    printf '%s: expected:\n%s\nactual:\n%s\n' "$1" "$2" "$3" >&2
    exit 1
  fi
}

# Copies an example and removes whatever a build in the source tree left.
fresh_copy() {
  cp -R "$examples/$1" "$work/$1"
  cd "$work/$1"
  "$tolven" clean >/dev/null
}

fresh_copy hello
expect "hello: build" "    cc -O2 -Wall -c hello.c
    cc -O2 -Wall -c greet.c
    cc -o hello hello.o greet.o" "$("$tolven")"
expect "hello: program" "Hello, world!" "$(./hello)"
expect "hello: program with an argument" "Hello, tolven!" "$(./hello tolven)"
expect "hello: second run" "tolven: 'hello' is up to date" "$("$tolven")"
touch -d @1000000000 hello hello.o greet.o greet.h hello.c
touch -d @1000000100 greet.c
expect "hello: changed greet.c" "    cc -O2 -Wall -c greet.c
    cc -o hello hello.o greet.o" "$("$tolven")"

fresh_copy tools
expect "tools: build" "    cc -O2 -Wall -c main.c
    cc -O2 -Wall -c count.c
    xargs cc -s -o tally < TEMP_LIF.TMP" "$("$tolven")"
[ ! -e TEMP_LIF.TMP ] || expect "tools: local input file" "removed" "left behind"
expect "tools: program" "2 5 24" "$(printf 'one two\nthree four five\n' | ./tally)"
expect "tools: second run" "tolven: 'tally' is up to date" "$("$tolven")"
touch -d @1000000000 tally main.o count.o main.c count.c
touch -d @1000000100 count.h
expect "tools: changed count.h" "    cc -O2 -Wall -c main.c
    cc -O2 -Wall -c count.c
    xargs cc -s -o tally < TEMP_LIF.TMP" "$("$tolven")"
"$tolven" clean >/dev/null
expect "tools: debug build" "    cc -g -O0 -Wall -c main.c
    cc -g -O0 -Wall -c count.c
linking a debug build
    xargs cc -g -o tally < TEMP_LIF.TMP" "$("$tolven" MODE=debug)"
printf 'a b c\n' > input.txt
expect "tools: debug program" "2 6 12" "$(./tally input.txt input.txt)"

# The distcc example built here alone, in parallel (tests/distcc_test.sh
# builds it through distcc).
fresh_copy distcc
"$tolven" -s -j4 CC=cc
expect "distcc: program" "sum: 173251" "$(./units | tail -n 1)"
expect "distcc: second run" "tolven: 'units' is up to date" "$("$tolven" CC=cc)"

# Headers learnt from the dependency files that cc -MMD writes: a changed
# header rebuilds exactly the objects that include it; a header added is
# seen from the build that compiled it; a deleted one rebuilds its objects.
fresh_copy headers
expect "headers: build" "    cc -O2 -Wall -MMD -c main.c
    cc -O2 -Wall -MMD -c shapes.c
    cc -O2 -Wall -MMD -c units.c
    cc -o shapes main.o shapes.o units.o" "$("$tolven")"
expect "headers: program" "door: 1600000 mm2
coin: 314.2 mm2
width: 80.0 cm" "$(./shapes)"
expect "headers: second run" "tolven: 'shapes' is up to date" "$("$tolven")"
touch -d @1000000000 ./*.c ./*.h
touch -d @1000000100 ./*.o ./*.d shapes
touch -d @1000000200 shapes.h
expect "headers: changed shapes.h" "    cc -O2 -Wall -MMD -c main.c
    cc -O2 -Wall -MMD -c shapes.c
    cc -o shapes main.o shapes.o units.o" "$("$tolven")"
printf '#define EXTRA 1\n' > extra.h
printf '#include "extra.h"\n' >> units.c
expect "headers: new include" "    cc -O2 -Wall -MMD -c units.c
    cc -o shapes main.o shapes.o units.o" "$("$tolven")"
touch -d @1000000100 units.o shapes
touch -d @1000000300 extra.h
expect "headers: changed new header" "    cc -O2 -Wall -MMD -c units.c
    cc -o shapes main.o shapes.o units.o" "$("$tolven")"
rm extra.h
sed '/extra.h/d' units.c > units.new && mv units.new units.c
touch -d @1000000000 units.c
expect "headers: deleted header" "    cc -O2 -Wall -MMD -c units.c
    cc -o shapes main.o shapes.o units.o" "$("$tolven")"
expect "headers: up to date again" "tolven: 'shapes' is up to date" "$("$tolven")"
