#!/usr/bin/env bash
# The verdict of scripts/test (scripts/parts.sh) over made-up parts: the
# figures of every part summed into the last line, the failed parts named
# before it and their logs shown, a part that needs a failed one not run,
# every skip's reason listed, and the exit status.
#   parts_test.sh SOURCE_DIR
set -uo pipefail
src=${1:?usage: parts_test.sh SOURCE_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../support/check.sh"

# Logs as the real parts write them, and ctest's record of its tests' output.
mkdir -p "$work/tree/Testing/Temporary"
cat >"$work/ctest-ok.txt" <<LOG
Test project $work/tree
    Start 1: A.one
1/3 Test #1: A.one ........   Passed    0.01 sec
100% tests passed, 0 tests failed out of 3

The following tests did not run:
	  3 - A.three (Skipped)
LOG
cat >"$work/ctest-bad.txt" <<'LOG'
95% tests passed, 2 tests failed out of 40

The following tests FAILED:
	  7 - B.seven (Failed)
	  9 - B.nine (Failed)
Errors while running CTest
LOG
cat >"$work/tree/Testing/Temporary/LastTest.log" <<'LOG'
1/3 Testing: A.one
skipped: the half that needs root
3/3 Testing: A.three
tests/a.cpp:9: Skipped
no libfaketime for this build
LOG
printf 'ok   grid: 15 pairs\nok   ipv6\nnetns suite: 0 failed, 60 s\n' >"$work/lines-ok.txt"
printf 'ok   grid: 15 pairs\nskipped: vde2 is not installed\n' >"$work/lines-skip.txt"
printf 'ok   grid: 15 pairs\nFAIL rebinding: 1 of 4\nok   ipv6\nnetns suite: 1 failed, 60 s\n' \
  >"$work/lines.txt"

# Exits with STATUS after printing FILE.
show() { cat "$1"; return "$2"; }

run() {  # prints the script's output; its exit status in $work/status
  (
    logs=$work/logs
    mkdir -p "$logs"
    . "$src/scripts/parts.sh"
    eval "$1"
    verdict
  ) >"$work/out" 2>&1
  echo $? >"$work/status"
}
last() { tail -1 "$work/out"; }

run 'part build step true
     after build part unit ctest show "$work/ctest-ok.txt" 0
     part net lines show "$work/lines-ok.txt" 0'
check "green parts: the counts summed, skips apart" test "$(last)" = "4 passed, 0 failed, 1 skipped"
check "green parts: exit status 0" test "$(cat "$work/status")" = 0
check "green parts: no failed line, no log shown" bash -c "! grep -q -e '^failed:' -e '^===' '$work/out'"

run 'part build step true
     part unit ctest show "$work/ctest-bad.txt" 8
     part net lines show "$work/lines.txt" 1
     part other step false'
check "failures of every part summed" test "$(last)" = "40 passed, 4 failed, 0 skipped"
check "the failed parts named before the verdict" \
  test "$(tail -2 "$work/out" | head -1)" = "failed: unit net other"
check "a failed part's log is shown" grep -q 'B.nine (Failed)' "$work/out"
check "a failing run exits non-zero" test "$(cat "$work/status")" != 0

run 'part build step false
     after build part unit ctest show "$work/ctest-ok.txt" 0'
check "a part after a failed one does not run" grep -q 'unit .*not run: build failed' "$work/out"
check "the failed build counts" test "$(last)" = "0 passed, 1 failed, 0 skipped"

run 'part unit ctest show "$work/ctest-ok.txt" 0
     part net lines show "$work/lines-skip.txt" 0'
check "every skip's reason, under its part and test" diff - <(sed -n '/^skipped, and why:$/,/^$/p' "$work/out") <<'OUT'
skipped, and why:
  unit A.one: skipped: the half that needs root
  unit A.three: skipped: no libfaketime for this build
  net: skipped: vde2 is not installed

OUT

# Parts in the background: they run at once, side by side, and collect
# reports them in the order they were started, whichever ends first.
began=$(date +%s%N)
run 'background slow lines sh -c "sleep 1; cat $work/lines.txt; exit 1"
     background quick ctest sh -c "sleep 1; cat $work/ctest-ok.txt"
     part beside step true
     collect || echo "collect: failed"
     after slow part next step true'
check "background parts: their counts in the verdict" test "$(last)" = "4 passed, 1 failed, 1 skipped"
check "background parts: reported in the order they were started" \
  bash -c "grep -E '^  [a-z]+ +([0-9]+ passed|ok|FAILED|not run)' '$work/out' | awk '{ print \$1 }' |
    paste -sd' ' | grep -qx 'beside slow quick next'"
check "background parts: collect fails when one did" grep -qx 'collect: failed' "$work/out"
check "background parts: a part after a failed one does not run" grep -q 'next .*not run: slow failed' "$work/out"
check "background parts: they ran side by side (two of 1 s each in under 1.9 s)" \
  test $((($(date +%s%N) - began) / 1000000)) -lt 1900

run 'part unit ctest echo "No tests were found!!!"'
check "a ctest part that finds no test fails" test "$(last)" = "0 passed, 1 failed, 0 skipped"
exit $fail
