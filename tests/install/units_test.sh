#!/usr/bin/env bash
# The installed systemd units: `systemd-analyze verify` finds nothing to say,
# `systemd-analyze security` rates each below 2.0 ("OK" or better), and the
# command lines they run end with the program's own error and status 2 when
# the key or the configuration file is missing.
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

# The command line of a unit as systemd runs it, with the key credential
# CREDS_DIR/key and the option words OPTS; it must end with status 2 and the
# error line WANT.
expect_error() {  # UNIT CREDS_DIR OPTS WANT
  local exec_start cmd status=0 err
  exec_start=$(sed -n 's/^ExecStart=//p' "$units/$1")
  cmd=${exec_start//'${CREDENTIALS_DIRECTORY}'/$2}
  cmd=${cmd//'$NIMBULINK_OPTS'/$3}
  err=$(env -u NIMBULINK_KEY $cmd 2>&1 >/dev/null) || status=$?
  if [ "$status" != 2 ] || [ "$err" != "$4" ]; then
    echo "$1 with key ${2##*/} and options '$3': status $status, '$err'; wanted 2, '$4'"
    fail=1
  fi
}
# Without the key file systemd hands over the unit's stand-in credential.
mkdir "$work/stand-in"
for unit in nimbulink-broker.service nimbulink-edge@home.service; do
  sed -n 's/^SetCredential=key://p' "$units/$unit" | tr -d '\n' >"$work/stand-in/key"
  [ -s "$work/stand-in/key" ] || { echo "$unit: no stand-in key credential"; fail=1; }
  opts=""
  [ "$unit" = nimbulink-broker.service ] && opts="--listen 127.0.0.1:0"
  expect_error "$unit" "$work/stand-in" "$opts" \
    'error: key must be at least 16 characters (use `nimbulink genkey`)'
done
# Without its configuration file an edge has no option words.
mkdir "$work/good"
echo "a key for the unit checks, long enough" >"$work/good/key"
expect_error nimbulink-edge@home.service "$work/good" "" "error: missing --broker"
# A credential that is not there at all.
mkdir "$work/none"
expect_error nimbulink-broker.service "$work/none" "--listen 127.0.0.1:0" \
  "error: cannot read key file $work/none/key: No such file or directory (os error 2)"

# Every system call a broker and an edge make (start-up, name lookup,
# statistics, readiness notes) passes the units' filter: @system-service
# without @privileged and @resources.
if ! command -v strace >/dev/null; then
  echo "skipped: the system call check needs strace"
  exit $fail
fi
if [ -n "${NIMBULINK_EMULATOR:-}" ]; then
  echo "skipped: the system call check would trace the emulator (${NIMBULINK_EMULATOR##*/}), not the program"
  exit $fail
fi
expand() {  # SET: its system calls, nested sets expanded
  systemd-analyze syscall-filter "$1" | awk 'NR > 1 && $1 !~ /^#/ { print $1 }' |
    while read -r name; do
      case $name in
        @*) expand "$name" ;;
        *) echo "$name" ;;
      esac
    done
}
for unit in nimbulink-broker.service nimbulink-edge@home.service; do
  filter=$(grep '^SystemCallFilter=' "$units/$unit" | tr '\n' ' ')
  [ "$filter" = "SystemCallFilter=@system-service SystemCallFilter=~@privileged SystemCallFilter=~@resources " ] ||
    { echo "$unit: filter '$filter' is not the one checked here"; fail=1; }
  grep -qx 'LimitCORE=0' "$units/$unit" || { echo "$unit: core files are not off"; fail=1; }
done
# The broker binds its default port only.
binds=$(grep '^SocketBind' "$units/nimbulink-broker.service" | tr '\n' ' ')
[ "$binds" = "SocketBindAllow=udp:40000 SocketBindDeny=any " ] ||
  { echo "broker: socket binds '$binds'"; fail=1; }
expand @system-service | sort -u >"$work/allowed"
{ expand @privileged; expand @resources; } | sort -u >"$work/denied"
# The notes go nowhere, but their system calls are made all the same.
trace() {  # NAME ARGS...: the system calls of the process, run for 1.5 s
  local name=$1
  shift
  NOTIFY_SOCKET=$work/notify NIMBULINK_KEY="a key for the unit checks, long enough" \
    timeout -s INT 1.5 strace -f -qq -o "$work/$name.trace" "$build/nimbulink" "$@" 2>/dev/null || true
  sed -E 's/^[0-9]+ +//' "$work/$name.trace" | grep -oE '^[a-z_0-9]+\(' | tr -d '(' |
    grep -vxE 'execve' | sort -u
}
{
  trace broker broker --listen 127.0.0.1:0 --stats 1
  trace edge edge --broker localhost:9 --site 3 --bind 127.0.0.1 --bcast 127.0.0.1 \
    --capture 47801-47802 --inject 47803 --stats 1
} | sort -u >"$work/used"
for call in recvmmsg sendto prlimit64 clone3; do
  grep -qx "$call" "$work/used" || { echo "strace did not record $call"; fail=1; }
done
outside=$(comm -23 "$work/used" "$work/allowed" | tr '\n' ' ')
privileged=$(comm -12 "$work/used" "$work/denied" | tr '\n' ' ')
[ -z "$outside" ] || { echo "system calls outside @system-service: $outside"; fail=1; }
[ -z "$privileged" ] || { echo "system calls in @privileged or @resources: $privileged"; fail=1; }
exit $fail
