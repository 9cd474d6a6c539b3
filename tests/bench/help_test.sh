#!/usr/bin/env bash
# Every benchmark program answers --help and -h with its usage on standard
# output, saying how it places itself on the CPUs, and exits 0 at once
# instead of starting a run; a word it does not know gives status 2.
#   help_test.sh BENCHMARK...
set -uo pipefail
. "$(dirname "$0")/../support/check.sh"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for bench in "$@"; do
  name=$(basename "$bench")
  for flag in --help -h; do
    timeout 10 "$bench" "$flag" >"$out" 2>/dev/null
    check "$name $flag: status 0" test $? -eq 0
    check "$name $flag: usage with its CPU pinning" \
      bash -c "grep -q '^usage: $name' '$out' && grep -q 'CPU pinning' '$out'"
  done
  timeout 10 "$bench" --no-such-option >/dev/null 2>&1
  check "$name --no-such-option: status 2" test $? -eq 2
done
exit $fail
