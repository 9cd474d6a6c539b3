#!/usr/bin/env bash
# The benchmarks that run in seconds still measure what they say: a short run
# of each ends with status 0 and shows its figures, built from the state it
# meant to build (a fixture the core no longer accepts shows as an error of
# Google Benchmark's, not as a failed run). The long ones (path_bench,
# storm_bench) are left to their users.
#   short_runs_test.sh BUILD_DIR native|emulated
set -uo pipefail
. "$(dirname "$0")/../support/check.sh"
build=$1
machine=${2:-native}
out=$(mktemp)
csv=$(mktemp)
trap 'rm -f "$out" "$csv"' EXIT

# program | its arguments | what its output shows (an extended regex per line)
rows=(
  "micro_bench|--benchmark_min_time=0.001|^BM_AuthOpen/1400 |^BM_ReplayInOrder "
  "edge_tick_bench|--benchmark_min_time=0.001|^BM_TickPunch254 .*sends_per_tick=1[.0-9]{3,}k? |^BM_TickDirect254 .*sends_per_tick=255 "
  "relay_bench|--rounds 1 --seconds 0.2|^payload 1400: broker/forwarder delivered [1-9][0-9.]*%, CPU time per packet [1-9]"
  "scale_bench|--sizes 2 --rounds 1 --seconds 0.5 --csv $csv|^ +2 +[0-9.]+ +49 .* 100\.0/ 100\.0/ 100\.0 "
  "callgrind_paths|--datagrams 10|^capture +[0-9]+ +[0-9]+ +[0-9.]+$|^relay +[0-9]+|^receive +[0-9]+"
)
for row in "${rows[@]}"; do
  IFS='|' read -r -a f <<<"$row"
  name=${f[0]}
  if [ "$name" = callgrind_paths ] && [ "$machine" = emulated ]; then
    echo "skipped: $name: valgrind runs this machine's programs, not an emulated one"
    continue
  fi
  if [ "$name" = callgrind_paths ] && ! [ -x /usr/bin/valgrind ]; then
    echo "skipped: $name: no valgrind (scripts/callgrind installs it)"
    continue
  fi
  # shellcheck disable=SC2086 # the arguments are words
  before=$fail
  fail=0
  timeout 240 "$build/$name" ${f[1]} >"$out" 2>&1
  check "$name ${f[1]}: status 0" test $? -eq 0
  check "$name: no benchmark in error" bash -c "! grep -q 'ERROR OCCURRED' '$out'"
  for want in "${f[@]:2}"; do
    check "$name shows /$want/" grep -Eq -- "$want" "$out"
  done
  [ $fail -eq 0 ] || cat "$out"
  fail=$((fail | before))
done
exit $fail
