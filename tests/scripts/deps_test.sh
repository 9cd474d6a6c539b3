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
# "* ARCH" in $work/state stands for every package; $work/absent lists
# "PACKAGE ARCH" lines that are not installed all the same. $work/archive
# lists "PACKAGE ARCH VERSION" of what the archive has, for apt-cache.
cat >"$work/bin/dpkg" <<'SH'
#!/bin/sh
case $1 in
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) echo arm64 ;;
  --compare-versions) [ "$(printf '%s\n%s\n' "$2" "$4" | sort -V | tail -1)" = "$2" ] && [ "$2" != "$4" ] ;;
esac
SH
cat >"$work/bin/dpkg-query" <<SH
#!/bin/sh
name=\${3%%:*}; arch=\${3#*:}; [ "\$arch" = "\$3" ] && arch=
grep -qx "\$name \${arch:-amd64}" "$work/absent" 2>/dev/null && exit 1
awk -v n="\$name" -v a="\$arch" '(\$1 == n || \$1 == "*") && (a == "" || \$2 == a) { print \$2, "installed"; found = 1 }
    END { exit !found }' "$work/state"
SH
cat >"$work/bin/apt-cache" <<SH
#!/bin/sh
awk -v p="\$2" '\$1 ":" \$2 == p { print " " \$1 " | " \$3 " | http://archive " \$2 " Packages" }' "$work/archive"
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

deps() {  # [JOB]: runs scripts/deps JOB (build); its standard error goes to $work/err
  : >"$work/apt.log"
  PATH="$work/bin:$PATH" bash "$src/scripts/deps" "${1:-build}" 2>"$work/err"
}
installs() { grep -q "install .*$1" "$work/apt.log"; }

# Every package of the build for amd64, libssl-dev only for foreign
# architectures: that one is missing; a package for all architectures counts.
printf '%s\n' "cmake amd64" "g++ amd64" "make all" "file amd64" "dpkg-dev amd64" \
  "libssl-dev arm64" "libssl-dev armhf" >"$work/state"
deps
check "a package installed only for foreign architectures is missing" installs libssl-dev
check "packages for this architecture or for all are not" bash -c "! grep -q 'install.*cmake\|install.*make' '$work/apt.log'"
echo "libssl-dev amd64" >>"$work/state"
deps
check "with the native one installed nothing is installed" test ! -s "$work/apt.log"

# A foreign library whose native twin is older than anything in the archive:
# both are installed at the newest version the archive has for both
# architectures (here the native one's candidate is newer still).
printf '%s\n' "* amd64" "* arm64" >"$work/state"
echo "libssl-dev arm64" >"$work/absent"
printf '%s\n' "libssl-dev amd64 3.0.23-1" "libssl-dev amd64 3.0.22-1" "libssl-dev amd64 3.0.20-1" \
  "libssl-dev arm64 3.0.22-1" "libssl-dev arm64 3.0.20-1" >"$work/archive"
deps cross-arm64
check "a foreign -dev package: it and its native twin at the newest common version" \
  grep -q 'install .* libssl-dev:amd64=3.0.22-1 libssl-dev:arm64=3.0.22-1' "$work/apt.log"
grep -v 'arm64' "$work/archive" >"$work/archive.amd64" && mv "$work/archive.amd64" "$work/archive"
deps cross-arm64
status=$?
check "no common version: it fails and says why" \
  bash -c "[ $status -ne 0 ] && grep -q 'no version of libssl-dev for both amd64 and arm64' '$work/err' && ! grep -q install '$work/apt.log'"
rm "$work/absent"

# Not root: the line to run, with the package lists' update before it.
printf '%s\n' "cmake amd64" >"$work/state"
printf '#!/bin/sh\necho 1000\n' >"$work/bin/id"
deps
check "as a user it fails and prints the commands, apt-get update first" \
  grep -q 'sudo apt-get update && sudo apt-get install -y --no-install-recommends g++ make libssl-dev' "$work/err"
printf '#!/bin/sh\necho 0\n' >"$work/bin/id"

# A held lock: retried until free, with one line saying it waits.
printf '%s\n' "cmake amd64" "g++ amd64" "make all" "file amd64" "dpkg-dev amd64" >"$work/state"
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
