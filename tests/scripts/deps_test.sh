#!/usr/bin/env bash
# scripts/deps against stand-ins for dpkg, dpkg-query, apt-get, id and sleep
# (first on PATH), so that nothing is installed and no real lock is taken:
# which packages count as missing on a multiarch machine, and how it waits
# for a held apt lock and gives up.
#   deps_test.sh SOURCE_DIR
set -uo pipefail
src=${1:?usage: deps_test.sh SOURCE_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../support/check.sh"

# The stand-ins. $work/state lists "PACKAGE ARCH" of what is installed;
# apt-get reports a held lock as long as $work/locked holds a number > 0,
# counting it down, and logs its calls to $work/apt.log.
mkdir "$work/bin"
cat >"$work/bin/dpkg" <<'SH'
#!/bin/sh
[ "$1" = --print-architecture ] && echo amd64
SH
cat >"$work/bin/dpkg-query" <<SH
#!/bin/sh
name=\${3%%:*}; arch=\${3#*:}; [ "\$arch" = "\$3" ] && arch=
awk -v n="\$name" -v a="\$arch" '\$1 == n && (a == "" || \$2 == a) { print \$2, "installed"; found = 1 }
    END { exit !found }' "$work/state"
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
printf '#!/bin/sh\necho 0\n' >"$work/bin/id"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/sleep"
chmod +x "$work/bin/"*

deps() {  # runs scripts/deps build; its standard error goes to $work/err
  : >"$work/apt.log"
  PATH="$work/bin:$PATH" bash "$src/scripts/deps" build 2>"$work/err"
}
installs() { grep -q "install .*$1" "$work/apt.log"; }

# Every package of the build for amd64, libssl-dev only for foreign
# architectures: that one is missing; a package for all architectures counts.
printf '%s\n' "cmake amd64" "g++ amd64" "make all" "libssl-dev arm64" "libssl-dev armhf" >"$work/state"
deps
check "a package installed only for foreign architectures is missing" installs libssl-dev
check "packages for this architecture or for all are not" bash -c "! grep -q 'install.*cmake\|install.*make' '$work/apt.log'"
echo "libssl-dev amd64" >>"$work/state"
deps
check "with the native one installed nothing is installed" test ! -s "$work/apt.log"

# A held lock: retried until free, with one line saying it waits.
sed -i '/libssl-dev amd64/d' "$work/state"
echo 3 >"$work/locked"
deps
check "a lock held for three attempts: installed after waiting" test $? -eq 0
check "it says once that it waits" test "$(grep -c 'waiting up to' "$work/err")" -eq 1
check "apt-get update and install both ran" test "$(grep -c . "$work/apt.log")" -eq 5

# A lock that is never released: bounded, and it says that it gave up.
echo 1000000 >"$work/locked"
NIMBULINK_APT_WAIT=0 deps
check "a lock held for ever: it fails" test $? -ne 0
check "it says it gave up and why" grep -q 'gave up after waiting 0 s' "$work/err"
check "it tried only until the wait was over" test "$(grep -c . "$work/apt.log")" -le 2

# Any other apt-get failure ends it at once.
echo 0 >"$work/locked"
printf '#!/bin/sh\necho "E: Unable to locate package libssl-dev" >&2; exit 100\n' >"$work/bin/apt-get"
deps
check "another apt-get failure fails at once, its message shown" \
  bash -c "grep -q 'Unable to locate' '$work/err' && ! grep -q waiting '$work/err'"
exit $fail
