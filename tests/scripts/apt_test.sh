#!/usr/bin/env bash
# scripts/apt.sh against stand-ins for dpkg, dpkg-query, apt-get, id and
# sleep (first on PATH), so that nothing is installed and no real lock is
# taken: which packages count as missing on a multiarch machine, what a user
# who is not root is told, and how apt-get is retried while another run
# holds apt's lock, and given up.
#   apt_test.sh SOURCE_DIR
set -uo pipefail
src=${1:?usage: apt_test.sh SOURCE_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../support/check.sh"

# The stand-ins. $work/state lists "PACKAGE ARCH" of what is installed;
# apt-get reports a held lock as long as $work/locked holds a number > 0,
# counting it down, and logs its calls to $work/apt.log.
mkdir "$work/bin"
cat >"$work/bin/dpkg" <<'SH'
#!/bin/sh
case $1 in
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) echo arm64 ;;
esac
SH
cat >"$work/bin/dpkg-query" <<SH
#!/bin/sh
awk -v n="\${3%%:*}" '\$1 == n { print \$2, "installed"; found = 1 } END { exit !found }' "$work/state"
SH
cat >"$work/bin/apt-get" <<SH
#!/bin/sh
echo "apt-get \$*" >>"$work/apt.log"
left=\$(cat "$work/locked" 2>/dev/null || echo 0)
if [ "\$left" -gt 0 ]; then
  echo \$((left - 1)) >"$work/locked"
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
SH
printf '#!/bin/sh\necho 1000\n' >"$work/bin/id"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/sleep"
chmod +x "$work/bin/"*

# apt.sh's FUNCTION ARGS..., with the stand-ins; its standard error goes to
# $work/err.
run() {
  : >"$work/apt.log"
  (PATH="$work/bin:$PATH" && . "$src/scripts/apt.sh" && "$@") 2>"$work/err"
}

# A user: the command to run names what is missing, apt-get update first. A
# package installed only for a foreign architecture is missing; one for
# this architecture or for all is not.
printf '%s\n' "cmake amd64" "make all" "libssl-dev arm64" >"$work/state"
run needs_only cmake make libssl-dev file
status=$?
check "as a user it fails and prints the commands, apt-get update first" \
  bash -c "[ $status -ne 0 ] && grep -q 'sudo apt-get update && sudo apt-get install libssl-dev file$' '$work/err'"
check "... and runs no apt-get" test ! -s "$work/apt.log"
run needs_only cmake make
check "with all there it does nothing, as a user too" bash -c "[ $? -eq 0 ] && [ ! -s '$work/err' ]"
run needs_only libssl-dev:arm64
check "NAME:ARCH asks for that architecture" test $? -eq 0

# A held lock: retried until free, with one line saying it waits.
echo 3 >"$work/locked"
run apt_get update
check "a lock held for three attempts: it runs after waiting" test $? -eq 0
check "it says once that it waits" test "$(grep -c 'waiting up to' "$work/err")" -eq 1
check "apt-get ran four times" test "$(grep -c . "$work/apt.log")" -eq 4

# A lock that is never released: bounded, and the lock's message shown.
echo 1000000 >"$work/locked"
NIMBULINK_APT_WAIT=0 run apt_get update
check "a lock held for ever: it fails" test $? -ne 0
check "it shows apt-get's message" grep -q 'Could not get lock' "$work/err"
check "it tried only until the wait was over" test "$(grep -c . "$work/apt.log")" -le 2

# Any other apt-get failure ends it at once.
echo 0 >"$work/locked"
printf '#!/bin/sh\necho "$*" >>%s\necho "E: Unable to locate package libssl-dev" >&2; exit 100\n' \
  "$work/apt.log" >"$work/bin/apt-get"
run apt_get install libssl-dev
check "another apt-get failure fails at once, its message shown" \
  bash -c "grep -q 'Unable to locate' '$work/err' && ! grep -q waiting '$work/err' && [ \$(grep -c . '$work/apt.log') -eq 1 ]"
exit $fail
