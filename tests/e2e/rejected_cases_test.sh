#!/bin/sh
# The end-to-end runner fails a case whose sections hold a typo, with a
# report that names the line, instead of running the case without the
# misspelt part. Usage: rejected_cases_test.sh E2E_RUNNER CASES_DIR
set -eu
runner=$1
cases=$2
status=0
out=$(TOLVEN_E2E_CASES_DIR=$cases "$runner" 2>&1) || status=$?
fail() { printf '%s\n--- runner output\n%s\n' "$1" "$out" >&2; exit 1; }
[ "$status" -ne 0 ] || fail "the runner passed cases that hold typos"
wanted=$(grep -c '^=== ' "$cases"/*.cases)
printf '%s\n' "$out" | grep -q "^\[  PASSED  \] 0 tests" ||
  fail "some of the $wanted cases passed"
grep -h '^# error: ' "$cases"/*.cases | sed 's/^# error: //' |
  while IFS= read -r report; do
    printf '%s\n' "$out" | grep -qxF "$report" || fail "no report: $report"
  done
