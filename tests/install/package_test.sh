#!/usr/bin/env bash
# The Debian package, as Install.BuildPackage made it with dpkg-buildpackage:
# its contents and control files, lintian without errors, and (as root)
# installing it into this machine, installing it again, upgrading over an
# older version and purging it, which must leave nothing behind: not even
# the links of units the administrator enabled, so that a reinstall comes
# back disabled. lintian must find no error and the binary hardened. Where
# nimbulink is installed on this machine already, the installing is left out
# (the container test installs and purges it in a root of its own).
#   package_test.sh BUILD_DIR VERSION ARCH
set -euo pipefail
build=$1
version=$2
arch=$3
for tool in dpkg-deb lintian; do
  if ! command -v $tool >/dev/null; then
    echo "skipped: $tool is not installed (Debian packages dpkg, lintian)"
    exit 77
  fi
done
deb=$build/nimbulink_${version}_${arch}.deb
if [ ! -f "$deb" ]; then
  echo "skipped: no $deb: Install.BuildPackage made none (its output says why)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../support/check.sh"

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
# Nothing starts; the one "enable" is debhelper's, which makes the new links
# of a unit that the administrator had enabled (deb-systemd-helper was-enabled).
starts_nothing() {  # SCRIPT
  ! grep -v '^[[:space:]]*#' "$1" | grep -v '^[[:space:]]*deb-systemd-helper enable ' |
    grep -Eq '(start|restart|enable)( |$)' &&
    { ! grep -q 'deb-systemd-helper enable ' "$1" ||
      grep -B3 'deb-systemd-helper enable ' "$1" | grep 'was-enabled' >/dev/null; }
}
for script in postinst prerm postrm; do
  check "$script does not start anything" starts_nothing "$work/control/$script"
  check "$script asks systemd only when it runs" bash -c \
    "! grep -q systemctl '$work/control/$script' || grep -q '/run/systemd/system' '$work/control/$script'"
done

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
# at a time. (A bare root may have no /run/lock yet.)
mkdir -p /run/lock
exec 9>/run/lock/nimbulink-package-test.lock
flock -w 900 9 || { echo "another package test holds /run/lock/nimbulink-package-test.lock"; exit 1; }
if dpkg-query -W -f='${db:Status-Status}' nimbulink 2>/dev/null | grep -q installed; then
  echo "skipped: installing, upgrading and purging the package: nimbulink" \
    "$(dpkg-query -W -f='${Version}' nimbulink) is installed on this machine, and stays as it is"
  [ $fail -eq 0 ] && exit 77
  exit $fail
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

# An older version to upgrade from: the same package, numbered 1.0.0.
dpkg-deb -R "$deb" "$work/old"
sed -i 's/^Version: .*/Version: 1.0.0/' "$work/old/DEBIAN/control"
old=$work/nimbulink_1.0.0_${arch}.deb
dpkg-deb -b --root-owner-group "$work/old" "$old" >/dev/null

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
