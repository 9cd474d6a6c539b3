#!/usr/bin/env bash
# The Debian package as dpkg-buildpackage makes it from this checkout, for
# the tests that take the package (ctest label "deb"). A copy of the
# checkout's files is built in BUILD_DIR/nimbulink-source, with the nocheck
# profile (the tests are the ones this ctest runs) and, for another
# architecture than this machine's, the cross profile; the package lands in
# BUILD_DIR, as nimbulink_VERSION_ARCH.deb. Status 77: the Build-Depends
# are not installed.
#   build_package.sh SOURCE_DIR BUILD_DIR ARCH
set -euo pipefail
src=$1
build=$2
arch=$3
if ! command -v dpkg-buildpackage >/dev/null; then
  echo "skipped: dpkg-buildpackage is not installed (Debian package dpkg-dev)"
  exit 77
fi
options=(-Pnocheck)
# shellcheck disable=SC2054 # one option, two profiles
[ "$arch" = "$(dpkg --print-architecture)" ] || options=(-a "$arch" -Pcross,nocheck)
if ! unmet=$(cd "$src" && dpkg-checkbuilddeps "${options[@]}" 2>&1); then
  echo "skipped: ${unmet#dpkg-checkbuilddeps: error: } (apt-get build-dep ${options[*]} ./)"
  exit 77
fi

copy=$build/nimbulink-source
rm -rf "$copy" "$build"/nimbulink_*.deb "$build"/nimbulink-dbgsym_*.deb \
  "$build"/nimbulink_*.buildinfo "$build"/nimbulink_*.changes
mkdir -p "$copy"
# The files of the checkout as they are now, edits included; a tree that is
# no git checkout is taken whole, but for its build directories.
files() {
  if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$src" ls-files -z --cached --others --exclude-standard
  else
    (cd "$src" && find . -path './build*' -prune -o -path ./.git -prune -o -type f -print0)
  fi
}
files | (cd "$src" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' -) |
  (cd "$src" && tar --null -T - -cf -) | tar -xf - -C "$copy"

log=$build/package-build.log
start=$SECONDS
if ! (cd "$copy" && DEB_BUILD_OPTIONS="nocheck parallel=${NIMBULINK_JOBS:-$(nproc)}" \
  dpkg-buildpackage -us -uc -b "${options[@]}") >"$log" 2>&1; then
  tail -n 40 "$log"
  echo "FAILED: dpkg-buildpackage -us -uc -b ${options[*]} (the whole output: $log)"
  exit 1
fi
rm -rf "$copy"
echo "ok: dpkg-buildpackage -us -uc -b ${options[*]}: $(cd "$build" && ls nimbulink_*.deb)" \
  "in $((SECONDS - start)) s"
