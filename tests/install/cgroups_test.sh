#!/usr/bin/env bash
# The check that decides whether the container test can boot systemd
# (tests/install/cgroups.sh), against stand-ins for /sys/fs/cgroup: a plain
# directory, as in a chroot, and an empty tmpfs find no hierarchy, and the
# container test then says so in one "skipped: ..." line at once; a tmpfs
# with cgroup2 or the named systemd hierarchy below it, and a cgroup2 mount,
# are the hybrid, legacy and unified layouts. The mounts are made in a mount
# namespace of their own (root only; otherwise only the plain directory).
#   cgroups_test.sh SOURCE_DIR BUILD_DIR VERSION ARCH
set -uo pipefail
src=$1
package=("${@:2:3}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$src/tests/support/check.sh"
. "$src/tests/install/cgroups.sh"

kind_of() {  # WANT SETUP: the hierarchy found at $work/cg after SETUP, in a mount namespace
  local got
  got=$(unshare -m bash -c ". '$src/tests/install/cgroups.sh'; cg=$work/cg; $2 && cgroup_hierarchy \$cg" \
    2>"$work/err")
  [ "$got" = "$1" ] || { echo "found '$got', wanted '$1'"; cat "$work/err"; return 1; }
}
none_at() { ! cgroup_hierarchy "$1" >/dev/null; }

mkdir "$work/cg"
check "plain directory: no hierarchy" none_at "$work/cg"
check "missing directory: no hierarchy" none_at "$work/nothing"
# The container test skips before it needs root, a root image or a package.
skip_line() {
  local out status
  out=$(NIMBULINK_CGROUP_ROOT=$work/cg timeout 20 bash "$src/tests/install/container_test.sh" "${package[@]}")
  status=$?
  [ $status -eq 77 ] && [ "$(wc -l <<<"$out")" -eq 1 ] && grep -q '^skipped: no cgroup hierarchy' <<<"$out" ||
    { echo "status $status, output: $out"; return 1; }
}
check "container test: one skipped line, status 77" skip_line

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the mounted stand-ins need root"
  exit $fail
fi
tmpfs='mount -t tmpfs none $cg'
check "empty tmpfs: no hierarchy" kind_of "" "$tmpfs"
check "tmpfs with cgroup2 below: hybrid" kind_of hybrid \
  "$tmpfs && mkdir \$cg/unified && mount -t cgroup2 none \$cg/unified"
check "tmpfs with the systemd hierarchy below: legacy" kind_of legacy \
  "$tmpfs && mkdir \$cg/systemd && mount -t cgroup -o none,name=systemd none \$cg/systemd"
check "cgroup2: unified" kind_of unified 'mount -t cgroup2 none $cg'
exit $fail
