#!/usr/bin/env bash
# The Debian package: built by `cpack -G DEB`, its contents and control files,
# lintian without errors, and (as root) installing it into this machine,
# installing it again, upgrading over an older version and purging it, which
# must leave nothing behind: not even the links of units the administrator
# enabled, so that a reinstall comes back disabled. lintian must find no
# error and the binary hardened.
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$1
for tool in cpack dpkg-deb dpkg-shlibdeps lintian; do
  if ! command -v $tool >/dev/null; then
    echo "skipped: $tool is not installed (Debian packages cmake, dpkg-dev, lintian)"
    exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../support/check.sh"

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
# A cross build's package is the target's.
arch=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$arch" ] || arch=$(dpkg --print-architecture)
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/new" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
deb=$work/new/nimbulink_${version}_${arch}.deb
check "package file named nimbulink_${version}_${arch}.deb" test -f "$deb"

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/files"
for f in /usr/bin/nimbulink /lib/systemd/system/nimbulink-broker.service \
  /lib/systemd/system/nimbulink-edge@.service /usr/share/man/man8/nimbulink.8.gz \
  /usr/share/doc/nimbulink/copyright /usr/share/doc/nimbulink/changelog.gz \
  /usr/share/doc/nimbulink/examples/broker.conf /etc/nimbulink/broker.conf \
  /etc/nimbulink/edge-home.conf; do
  check "package holds $f" grep -qx "$f" "$work/files"
done
dpkg-deb -e "$deb" "$work/control"
check "conffiles" diff <(printf '/etc/nimbulink/broker.conf\n/etc/nimbulink/edge-home.conf\n') \
  "$work/control/conffiles"
check "shlibdeps found libssl" grep -q '^Depends:.*libssl3' "$work/control/control"
check "Architecture: $arch" grep -qx "Architecture: $arch" "$work/control/control"
for script in postinst prerm postrm; do
  check "$script does not start anything" bash -c \
    "! grep -v '^#' '$work/control/$script' | grep -Eq '(start|restart|enable)( |$)'"
  check "$script asks systemd only when it runs" bash -c \
    "! grep -q systemctl '$work/control/$script' || grep -q '/run/systemd/system' '$work/control/$script'"
done

# Without `file` or dpkg-shlibdeps the dependencies cannot be computed: cpack
# says what to install and writes no package. Each is hidden behind an empty,
# non-executable file in a mount namespace of its own (root only).
refuses_without() {  # PACKAGE PROGRAM...
  local package=$1 out=$work/without-$1
  shift
  : >"$work/absent"
  ! unshare -m sh -c 'build=$1 out=$2; shift 2
      for p in "$@"; do mount --bind "$0" "/usr/bin/$p" || exit 9; done
      exec cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out"' "$work/absent" "$build" "$out" \
    "$@" >"$out.log" 2>&1 &&
    grep -q "cannot compute the package's dependencies: install $package\$" "$out.log" &&
    [ -z "$(find "$out" -name '*.deb' 2>/dev/null)" ] || { cat "$out.log"; return 1; }
}
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
  check "no package without dpkg-shlibdeps" refuses_without dpkg-dev dpkg-shlibdeps
  check "no package without file or dpkg-shlibdeps" refuses_without "file dpkg-dev" file dpkg-shlibdeps
else
  echo "skipped: hiding dpkg-shlibdeps from cpack needs root"
fi

lintian --display-info --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || true
grep -v 'running with root privileges' "$work/lintian" || true
check "lintian reports no errors" bash -c "! grep -q '^E:' '$work/lintian'"
# The flags of a Debian package: fortified calls, bind-now, PIE, stack protector.
check "lintian finds the binary hardened" bash -c "! grep -q ' hardening-' '$work/lintian'"

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing the package needs root"
  exit $fail
fi
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  echo "skipped: installing the $arch package needs an $arch machine"
  exit $fail
fi
# Test runs from other checkouts of this machine install the package too: one
# at a time.
exec 9>/run/lock/nimbulink-package-test.lock
flock -w 900 9 || { echo "another package test holds /run/lock/nimbulink-package-test.lock"; exit 1; }
if dpkg-query -W -f='${db:Status-Status}' nimbulink 2>/dev/null | grep -q installed; then
  echo "nimbulink is installed on this machine already; not touching it"
  exit 1
fi

# Another dpkg or apt run (by someone else) holds the lock for a while.
dpkg_retry() {
  for _ in $(seq 60); do
    if dpkg "$@" >"$work/dpkg.log" 2>&1; then return 0; fi
    grep -q 'lock' "$work/dpkg.log" || { cat "$work/dpkg.log"; return 1; }
    sleep 1
  done
  cat "$work/dpkg.log"
  return 1
}
leftovers() {
  ls -d /usr/bin/nimbulink /etc/nimbulink /lib/systemd/system/nimbulink-* \
    /usr/share/doc/nimbulink /usr/share/man/man8/nimbulink.8.gz 2>/dev/null || true
  enable_state
}
# Enable links, and deb-systemd-helper's records of them.
enable_state() {
  ls -d /etc/systemd/system/*.wants/nimbulink-* /etc/systemd/system/*.requires/nimbulink-* \
    /etc/systemd/system/nimbulink-* /var/lib/systemd/deb-systemd-helper-*/nimbulink-* \
    /var/lib/systemd/deb-systemd-helper-*/*/nimbulink-* 2>/dev/null || true
}
purge() { dpkg_retry --purge nimbulink; }
trap 'purge >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

# An older version to upgrade from.
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/old" -D CPACK_PACKAGE_VERSION=1.0.0 \
  >"$work/cpack-old.log" 2>&1 || { cat "$work/cpack-old.log"; exit 1; }
old=$work/old/nimbulink_1.0.0_${arch}.deb

installed_ok() {  # WHEN
  check "$1: --version" bash -c "/usr/bin/nimbulink --version | grep -qx 'nimbulink $version'"
  check "$1: units" test -f /lib/systemd/system/nimbulink-broker.service -a \
    -f /lib/systemd/system/nimbulink-edge@.service
  check "$1: manual page" bash -c "man -w nimbulink | grep -q nimbulink.8.gz"
  check "$1: conffiles" test -f /etc/nimbulink/broker.conf -a -f /etc/nimbulink/edge-home.conf
}

check "install" dpkg_retry -i "$deb"
installed_ok "after install"
check "install again" dpkg_retry -i "$deb"
installed_ok "after a second install"
check "purge" purge
check "purge leaves nothing" test -z "$(leftovers)"

# Enabled by the administrator, purged, installed again: disabled. systemctl
# enables a unit on the file system alone when no systemd runs.
check "install before enabling" dpkg_retry -i "$deb"
check "enable" systemctl enable --quiet nimbulink-broker.service nimbulink-edge@home.service \
  nimbulink-edge@lab.service
check "enabled" test -L /etc/systemd/system/multi-user.target.wants/nimbulink-broker.service -a \
  -L /etc/systemd/system/multi-user.target.wants/nimbulink-edge@lab.service
check "purge when enabled" purge
check "purge when enabled leaves nothing" test -z "$(leftovers)"
check "install after the purge" dpkg_retry -i "$deb"
check "comes back disabled" test -z "$(enable_state | grep -v deb-systemd-helper-enabled)"
check "broker disabled" bash -c \
  "[ \"\$(systemctl is-enabled nimbulink-broker.service 2>&1)\" = disabled ]"
check "purge after reinstall" purge

check "install the older version" dpkg_retry -i "$old"
# A changed conffile survives the upgrade.
echo '# local change' >>/etc/nimbulink/broker.conf
check "upgrade" dpkg_retry --force-confold -i "$deb"
installed_ok "after the upgrade"
check "local change kept" grep -q '^# local change' /etc/nimbulink/broker.conf
check "purge after upgrade" purge
check "purge after upgrade leaves nothing" test -z "$(leftovers)"
leftovers
exit $fail
