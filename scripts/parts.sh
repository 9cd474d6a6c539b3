# The parts of a test run and their verdict, sourced by scripts/test:
#
#   part NAME COUNT COMMAND...     runs a part (COUNT below) with its output in
#                                  $logs/NAME.log; returns 1 when it failed
#   after NEEDED part NAME ...     the same, unless a part NEEDED names
#                                  failed (one name, or several separated
#                                  by spaces)
#   background NAME COUNT COMMAND...
#                                  the part, started now to run beside what
#                                  follows (also after NEEDED background ...)
#   collect                        waits for the parts that background
#                                  started and reports each as part does, in
#                                  the order they were started; returns 1
#                                  when one failed
#   verdict                        why each skipped check was skipped, the logs
#                                  of the failed parts, a line naming them,
#                                  then "N passed, M failed, K skipped";
#                                  returns 1 when anything failed
#
# $logs must name an existing directory.

passed=0
failed=0
skipped=0
failed_parts=()
skip_reasons=()
background_parts=()

# How a part's log counts, each printing "PASSED FAILED SKIPPED":
#   ctest   the summary lines of ctest ("95% tests passed, 2 tests failed out of
#           40") and its list of skipped tests; no summary at all (no test
#           found) is a failure
#   lines   one line per check: "ok ...", "FAIL ...", "skipped: ..."
#   step    no tests of its own (a build, an installation): nothing to count
count_ctest() {
  awk '/tests passed, [0-9]+ tests? failed out of [0-9]+/ { f += $4; t += $NF; n++ }
       /^[ \t]+[0-9]+ - .* \((Skipped|Not Run|Disabled)\)$/ { s++ }
       END { p = t - f - s; if (n == 0) f = 1; print p, f + 0, s + 0 }' "$1"
}
count_lines() {
  awk '/^ok[ :]/ { p++ } /^FAIL[ :]/ { f++ } /^skipped: / { s++ }
       END { print p + 0, f + 0, s + 0 }' "$1"
}
count_step() {
  echo 0 0 0
}

# Why checks of a part were skipped, one "NAME: skipped: ..." line each: the
# "skipped: " lines of its log, and for a ctest part those of each test's
# output and GoogleTest's reason after "Skipped", under the test's name
# (from the LastTest.log of the "Test project" directory the log names).
skips_of() {  # NAME LOG
  local dir
  grep -h '^skipped: ' "$2" | sed "s/^/$1: /"
  dir=$(sed -n 's/^Test project //p' "$2" | head -1)
  [ -n "$dir" ] && [ -f "$dir/Testing/Temporary/LastTest.log" ] || return 0
  awk -v part="$1" '/^[0-9]+\/[0-9]+ Testing: / { name = $3 }
       /^skipped: / { print part " " name ": " $0 }
       after_skip { why = $0; if (why !~ /^skipped: /) why = "skipped: " why
                    print part " " name ": " why; after_skip = 0 }
       /: Skipped$/ { after_skip = 1 }' "$dir/Testing/Temporary/LastTest.log" | sort -u
}

# part NAME COUNT COMMAND...: runs COMMAND with its output in $logs/NAME.log
# and adds its figures to the verdict. A part whose command fails without a
# failed test to show for it counts as one failure. Returns 1 when it failed.
part() {
  local name=$1 count=$2 start=$SECONDS
  shift 2
  "$@" >"$logs/$name.log" 2>&1
  account "$name" "$count" $? $((SECONDS - start))
}

# background NAME COUNT COMMAND...: COMMAND started now, its output in
# $logs/NAME.log and its status and time in $logs/NAME.status, for collect.
background() {
  local name=$1 count=$2
  shift 2
  (
    start=$SECONDS
    "$@" >"$logs/$name.log" 2>&1
    echo "$? $((SECONDS - start))" >"$logs/$name.status"
  ) &
  background_parts+=("$name $count $!")
}

collect() {
  local entry name count pid rc seconds status=0
  for entry in "${background_parts[@]}"; do
    read -r name count pid <<<"$entry"
    wait "$pid"
    read -r rc seconds <"$logs/$name.status" 2>/dev/null || { rc=1 seconds=0; }
    rm -f "$logs/$name.status"
    account "$name" "$count" "$rc" "$seconds" || status=1
  done
  background_parts=()
  return $status
}

# account NAME COUNT STATUS SECONDS: the figures of a part that ran, added to
# the verdict, and its line. Returns 1 when it failed.
account() {
  local name=$1 count=$2 rc=$3 seconds=$4 log="$logs/$1.log" p f s
  read -r p f s < <("count_$count" "$log")
  mapfile -t -O ${#skip_reasons[@]} skip_reasons < <(skips_of "$name" "$log")
  if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then f=1; fi
  passed=$((passed + p))
  failed=$((failed + f))
  skipped=$((skipped + s))
  local figures="$p passed  $f failed  $s skipped"
  if [ "$count" = step ]; then
    figures=ok
    [ "$f" -eq 0 ] || figures=FAILED
  elif [ "$f" -ne 0 ]; then
    figures="FAILED  $figures"
  fi
  printf '  %-16s %s  (%d s)\n' "$name" "$figures" "$seconds"
  [ "$f" -eq 0 ] && return 0
  failed_parts+=("$name")
  return 1
}

# after NEEDED part NAME ...: the part, unless a part it needs failed.
after() {
  local needed name=$3 f
  for needed in $1; do
    for f in "${failed_parts[@]}"; do
      if [ "$f" = "$needed" ]; then
        printf '  %-16s not run: %s failed\n' "$name" "$needed"
        return 1
      fi
    done
  done
  shift
  "$@"
}

verdict() {
  local name
  if [ ${#skip_reasons[@]} -gt 0 ]; then
    echo
    echo "skipped, and why:"
    printf '  %s\n' "${skip_reasons[@]}"
  fi
  for name in "${failed_parts[@]}"; do
    echo
    echo "=== $name: $logs/$name.log"
    cat "$logs/$name.log"
  done
  echo
  [ ${#failed_parts[@]} -eq 0 ] || echo "failed: ${failed_parts[*]}"
  echo "$passed passed, $failed failed, $skipped skipped"
  [ "$failed" -eq 0 ]
}
