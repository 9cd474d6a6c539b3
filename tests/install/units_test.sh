#!/usr/bin/env bash
# The installed systemd units: `systemd-analyze verify` finds nothing to say,
# `systemd-analyze security` rates each below 2.0 ("OK" or better), and the
# command line they run ends with the program's own error and status 2 when
# the key credential is missing.
#   units_test.sh BUILD_DIR
set -euo pipefail
build=$1
if ! command -v systemd-analyze >/dev/null; then
  echo "skipped: systemd-analyze is not installed (Debian package systemd)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A prefix of its own, so that the units name a binary that exists.
cmake --install "$build" --prefix "$work/root" >/dev/null
units=$work/root/lib/systemd/system
# A template is checked through an instance of it.
cp "$units/nimbulink-edge@.service" "$units/nimbulink-edge@home.service"
fail=0
for unit in nimbulink-broker.service nimbulink-edge@home.service; do
  out=$(systemd-analyze verify --man=no "$units/$unit" 2>&1) || fail=1
  if [ -n "$out" ]; then
    echo "$unit: systemd-analyze verify:"
    echo "$out"
    fail=1
  fi
  line=$(systemd-analyze security --offline=yes "$units/$unit" 2>&1 | grep 'Overall exposure level') || true
  echo "$line"
  level=$(echo "$line" | sed -n 's/.*: \([0-9.]*\) .*/\1/p')
  if [ -z "$level" ] || ! awk -v l="$level" 'BEGIN { exit !(l < 2.0) }'; then
    echo "$unit: exposure ${level:-unknown}, wanted below 2.0"
    fail=1
  fi
done

# ExecStart as systemd runs it, with an empty credentials directory.
mkdir "$work/creds"
exec_start=$(sed -n 's/^ExecStart=//p' "$units/nimbulink-broker.service")
cmd=${exec_start//'${CREDENTIALS_DIRECTORY}'/$work/creds}
cmd=${cmd//'$NIMBULINK_OPTS'/--listen 127.0.0.1:0}
status=0
err=$(env -u NIMBULINK_KEY $cmd 2>&1 >/dev/null) || status=$?
want="error: cannot read key file $work/creds/key: No such file or directory (os error 2)"
if [ "$status" != 2 ] || [ "$err" != "$want" ]; then
  echo "missing credential: status $status, '$err'; wanted 2, '$want'"
  fail=1
fi
exit $fail
