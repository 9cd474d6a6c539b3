#!/usr/bin/env bash
# The package on a Debian system booted with systemd as PID 1: a container
# (systemd-nspawn, a network of its own with only loopback) from a root that
# mmdebstrap makes once and keeps under /var/cache, keyed by what goes into
# it. Checked: both units start (Type=notify), `systemctl status` shows the
# status texts, the journal has each line at its priority and under the
# unit's identifier, every edge instance runs as its own user, a missing key
# or a bad option is one error line at priority err with exit status 2 and no
# restart, and enable, purge, reinstall comes back disabled. Needs root and
# a cgroup hierarchy (tests/install/cgroups.sh); the container is stopped and
# its files removed on every exit. The package is the one Install.BuildPackage
# made, BUILD_DIR/nimbulink_VERSION_ARCH.deb.
#   container_test.sh BUILD_DIR VERSION ARCH
set -euo pipefail
build=$1
version=$2
target=$3
# A cross build's package is for another machine than this one and its containers.
if [ "$target" != "$(dpkg --print-architecture)" ]; then
  echo "skipped: booting the $target package needs an $target machine"
  exit 77
fi
# NIMBULINK_CGROUP_ROOT stands in for /sys/fs/cgroup in the test of this check.
. "$(dirname "$0")/cgroups.sh"
cgroups=${NIMBULINK_CGROUP_ROOT:-/sys/fs/cgroup}
if ! cgroup_hierarchy "$cgroups" >/dev/null; then
  echo "skipped: no cgroup hierarchy at $cgroups (a chroot?): systemd cannot boot in a container here"
  exit 77
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the container test needs root"
  exit 77
fi
for tool in mmdebstrap systemd-nspawn nsenter sha256sum flock; do
  if ! command -v $tool >/dev/null; then
    echo "skipped: $tool is not installed (Debian packages mmdebstrap, systemd-container)"
    exit 77
  fi
done
deb=$build/nimbulink_${version}_${target}.deb
if [ ! -f "$deb" ]; then
  echo "skipped: no $deb: Install.BuildPackage made none (its output says why)"
  exit 77
fi
started=$(date +%s)

# The root: the host's Debian release and apt sources, the packages below.
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$suite" ] || { echo "skipped: no Debian release name in /etc/os-release"; exit 77; }
arch=$(dpkg --print-architecture)
packages=systemd,dbus,iproute2,libssl3
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && grep -Eq "^[^#]*\b$suite\b" "$f" && sources+=("$f")
done
key=$( (echo "mmdebstrap --variant=apt --include=$packages $suite $arch"; cat "${sources[@]}" \
  /dev/null) | sha256sum | cut -c1-16)
cache=/var/cache/nimbulink-tests
image=$cache/container-$suite-$key.tar
mkdir -p "$cache"
(
  # Another checkout's run may be making the same root.
  flock -w 900 9 || { echo "cannot lock $cache/lock"; exit 1; }
  if [ ! -f "$image" ]; then
    echo "making the container root $image (once)"
    timeout 900 mmdebstrap --quiet --format=tar --variant=apt --include=$packages "$suite" "$image.part" \
      "${sources[@]}" || { rm -f "$image.part"; exit 1; }
    mv "$image.part" "$image"
    # Roots made for other recipes are of no further use.
    find "$cache" -maxdepth 1 -name 'container-*.tar' ! -path "$image" -delete
  fi
) 9>"$cache/lock"

work=$(mktemp -d /var/tmp/nimbulink-container.XXXXXX)
nspawn=""
leader=""
stop_container() {
  [ -n "$leader" ] && kill -KILL "$leader" 2>/dev/null || true
  if [ -n "$nspawn" ]; then
    for _ in $(seq 50); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn" 2>/dev/null || true
    wait "$nspawn" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop_container EXIT
trap 'exit 1' INT TERM HUP


root=$work/root
mkdir "$root"
tar -xf "$image" -C "$root"
# No name server: a lookup fails at once on the container's own loopback.
: >"$root/etc/resolv.conf"
cp "$deb" "$root/root/nimbulink.deb"

setsid systemd-nspawn --quiet -b -D "$root" --private-network --register=no --keep-unit \
  --console=passive </dev/null >"$work/nspawn.log" 2>&1 &
nspawn=$!
# The container's PID 1: the child of systemd-nspawn that is PID 1 in its
# own PID namespace.
for _ in $(seq 100); do
  for status in /proc/[0-9]*/status; do
    pid=${status#/proc/}
    pid=${pid%/status}
    if [ "$(awk '/^PPid:/ { print $2 }' "$status" 2>/dev/null)" = "$nspawn" ] &&
      awk '/^NSpid:/ { exit !($NF == 1 && NF > 2) }' "$status" 2>/dev/null; then
      leader=$pid
    fi
  done
  [ -n "$leader" ] && break
  kill -0 "$nspawn" 2>/dev/null || break
  sleep 0.1
done
[ -n "$leader" ] || { echo "the container did not start:"; cat "$work/nspawn.log"; exit 1; }
ct() {  # COMMAND...: runs in the container, as a shell of its own would
  nsenter -t "$leader" -a -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
state=$(timeout 60 nsenter -t "$leader" -a -- systemctl is-system-running --wait 2>&1) || true
if [ "$state" != running ] && [ "$state" != degraded ]; then
  echo "the container's systemd did not come up ($state):"
  cat "$work/nspawn.log"
  exit 1
fi
booted=$(date +%s)

. "$(dirname "$0")/../support/check.sh"
# PROPERTY of UNIT, as `systemctl show` has it.
prop() { ct systemctl show -P "$2" "$1"; }
# Waits up to 10 s for PROPERTY of UNIT to match the extended regular
# expression WANT; says what it was otherwise.
wait_prop() {  # UNIT PROPERTY WANT
  local got=""
  for _ in $(seq 100); do
    got=$(prop "$1" "$2")
    grep -Eqx -- "$3" <<<"$got" && return 0
    sleep 0.1
  done
  echo "$1 $2: '$got', wanted '$3'"
  return 1
}
# The unit's journal at PRIORITY (a number or a range), message text only.
# Under pipefail a grep of a stream reads all of it: with -q its early exit
# could cut the writer off (SIGPIPE) and turn a found line into a failure.
journal() { ct journalctl --no-pager -q -o cat -u "$1" -p "$2"; }
has_line() {  # UNIT PRIORITY TEXT
  journal "$1" "$2" | grep -F -- "$3" >/dev/null || { echo "$1: no line '$3' at priority $2"; return 1; }
}
lacks_line() {  # UNIT PRIORITY TEXT
  ! journal "$1" "$2" | grep -F -- "$3" >/dev/null || { echo "$1: line '$3' at priority $2"; return 1; }
}
tagged() {  # IDENTIFIER TEXT: a line under the identifier
  ct journalctl --no-pager -q -o cat -t "$1" | grep -F -- "$2" >/dev/null ||
    { echo "no line '$2' under identifier $1"; return 1; }
}
fails_to_start() { ! ct systemctl start "$1" 2>/dev/null; }

check "install" ct dpkg -i /root/nimbulink.deb >"$work/dpkg.log" 2>&1
# The broker with the package's configuration (listening on [::]:40000);
# edges a and b on loopback, and four that cannot work: one with another
# installation's key, one with the example configuration (its broker name
# does not resolve here), one without a key file, one with a bad option.
edge_conf() {  # NAME SITE CAPTURE INJECT [MORE OPTIONS]
  echo "NIMBULINK_OPTS=\"--broker 127.0.0.1:40000 --site $2 --bind 127.0.$2.2" \
    "--bcast 127.0.$2.3 --capture $3 --inject $4 --mode relay --stats 0${5:+ $5}\"" \
    >"$root/etc/nimbulink/edge-$1.conf"
}
ct sh -c 'umask 077 && nimbulink genkey >/etc/nimbulink/broker.key &&
  for e in a b home bad; do cp /etc/nimbulink/broker.key /etc/nimbulink/edge-$e.key; done &&
  nimbulink genkey >/etc/nimbulink/edge-wrong.key'
edge_conf a 1 5000-5001 6000-6001
edge_conf b 2 6000-6001 5000-5001
edge_conf wrong 3 7000 7001
edge_conf nokey 4 7002 7003
edge_conf bad 5 7004 7005 "--bogus 1"

# Type=notify: start returns once READY=1 has come.
check "start" ct systemctl start nimbulink-broker nimbulink-edge@a nimbulink-edge@b \
  nimbulink-edge@wrong nimbulink-edge@home
for unit in nimbulink-broker nimbulink-edge@a nimbulink-edge@b; do
  check "$unit active" wait_prop "$unit" ActiveState active
done
check "broker status" wait_prop nimbulink-broker StatusText "2 sites online: (1 2|2 1)"
for e in a b; do
  check "edge $e status" wait_prop nimbulink-edge@$e StatusText \
    "connected to broker 127\.0\.0\.1:40000, peers 0 direct, 1 relay"
done
check "wrong key status" wait_prop nimbulink-edge@wrong StatusText \
  "waiting for the first answer from broker 127\.0\.0\.1:40000 for [0-9]+ s \(check the key, the broker's port and firewalls\)"
check "unresolvable broker status" wait_prop nimbulink-edge@home StatusText \
  "resolving broker broker\.example\.net:40000 \(last attempt: .+\)"
shows_status() {  # UNIT TEXT
  ct systemctl status --no-pager "$1" | grep -F "Status: \"$2\"" >/dev/null ||
    { echo "systemctl status $1 does not show '$2'"; return 1; }
}
check "systemctl status shows the status" shows_status nimbulink-edge@a \
  "connected to broker 127.0.0.1:40000, peers 0 direct, 1 relay"

# A user of its own per instance.
uids=()
for unit in nimbulink-broker nimbulink-edge@a nimbulink-edge@b; do
  pid=$(prop $unit MainPID)
  uids+=("$(ct cat /proc/"$pid"/status | awk '/^Uid:/ { print $2 }')")
done
check "users by name" test "$(prop nimbulink-edge@a User) $(prop nimbulink-edge@b User)" = \
  "nimbulink-edge-a nimbulink-edge-b"
check "distinct unprivileged users (${uids[*]})" test "${uids[0]}" != "${uids[1]}" -a \
  "${uids[1]}" != "${uids[2]}" -a "${uids[0]}" != "${uids[2]}" -a "${uids[0]}" -gt 0 -a \
  "${uids[1]}" -gt 0 -a "${uids[2]}" -gt 0

# Identifiers and priorities.
check "identifier of edge a" tagged nimbulink-edge-a " CONNECTED to broker "
check "identifier of edge b" tagged nimbulink-edge-b " CONNECTED to broker "
check "identifier of the broker" tagged nimbulink-broker " site 1 ONLINE "
check "start line at info" has_line nimbulink-broker 6..6 " broker listening on [::]:40000"
check "connected at info" has_line nimbulink-edge@a 6..6 " CONNECTED to broker 127.0.0.1:40000"
check "wrong key at warning" has_line nimbulink-broker 4..4 "WRONG KEY or version mismatch"
check "failed lookup at warning" has_line nimbulink-edge@home 4..4 " resolve broker.example.net:40000: "
check "stop the broker" ct systemctl stop nimbulink-broker
check "lost status" wait_prop nimbulink-edge@a StatusText \
  "broker 127\.0\.0\.1:40000 lost since [0-2][0-9]:[0-5][0-9]:[0-5][0-9] UTC, peers 0 direct, 0 relay"
check "loss at warning" has_line nimbulink-edge@a 4..4 " LOST broker (no pong for 3000 ms)"
check "loss not at info" lacks_line nimbulink-edge@a 5..7 " LOST broker "

# The broker binds its own port only: another one fails, until a drop-in
# names it (where the container's systemd can attach the BPF programs that
# enforce this; otherwise the unit starts, and only the drop-in is checked).
dropin=$root/etc/systemd/system/nimbulink-broker.service.d
mkdir -p "$dropin"
exec_start=$(sed -n 's/^ExecStart=\(.*\) \$NIMBULINK_OPTS$/\1/p' \
  "$root/lib/systemd/system/nimbulink-broker.service")
printf '[Service]\nExecStart=\nExecStart=%s --listen 127.0.0.1:40001\n' "$exec_start" \
  >"$dropin/port.conf"
ct systemctl daemon-reload
if fails_to_start nimbulink-broker; then
  check "another port: bind refused" has_line nimbulink-broker 3..3 \
    "error: bind 127.0.0.1:40001: Operation not permitted (os error 1)"
else
  echo "skipped: this container does not enforce SocketBindDeny= (no BPF socket-bind hooks)"
  ct systemctl stop nimbulink-broker
fi
printf 'SocketBindAllow=\nSocketBindAllow=udp:40001\n' >>"$dropin/port.conf"
ct systemctl daemon-reload
check "another port named in a drop-in: starts" ct systemctl start nimbulink-broker
check "another port: listening" has_line nimbulink-broker 6..6 " broker listening on 127.0.0.1:40001"
ct systemctl stop nimbulink-broker
rm -r "$dropin"
ct systemctl daemon-reload

# Start-up errors: the program's own line at priority err, status 2, and
# no restart (RestartSec is 1 s).
check "no key: start fails" fails_to_start nimbulink-edge@nokey
check "bad option: start fails" fails_to_start nimbulink-edge@bad
sleep 2.5
errors() {  # INSTANCE WANT: the instance's own err lines are WANT alone
  local got
  got=$(ct journalctl --no-pager -q -o cat -u "nimbulink-edge@$1" -t "nimbulink-edge-$1" -p err)
  [ "$got" = "$2" ] || { echo "edge $1 err lines: '$got', wanted '$2'"; return 1; }
  journal "nimbulink-edge@$1" err | grep -xF -- "$2" >/dev/null
}
check "no key: one error line" errors nokey \
  'error: key must be at least 16 characters (use `nimbulink genkey`)'
check "bad option: one error line" errors bad "error: unknown option --bogus"
for e in nokey bad; do
  check "$e: failed with status 2, not restarted" test \
    "$(prop nimbulink-edge@$e ActiveState) $(prop nimbulink-edge@$e ExecMainStatus) $(prop nimbulink-edge@$e NRestarts)" \
    = "failed 2 0"
done

# Enabled, purged, installed again: disabled, and nothing runs.
check "enable" ct systemctl enable --quiet nimbulink-broker nimbulink-edge@a
check "enabled" test "$(ct systemctl is-enabled nimbulink-broker nimbulink-edge@a | tr '\n' ' ')" = \
  "enabled enabled "
check "purge" ct dpkg --purge nimbulink >"$work/dpkg.log" 2>&1
running=$(ct sh -c 'for e in /proc/[0-9]*/exe; do readlink "$e"; done 2>/dev/null' |
  grep -c nimbulink || true)
check "purge stops every instance ($running left)" test "$running" = 0
check "purge removes the links" test -z "$(find "$root/etc/systemd/system" -name 'nimbulink*')"
check "reinstall" ct dpkg -i /root/nimbulink.deb >"$work/dpkg.log" 2>&1
check "comes back disabled" test \
  "$(ct systemctl is-enabled nimbulink-broker nimbulink-edge@a 2>&1 | tr '\n' ' ')" = \
  "disabled disabled "
check "and stopped" test "$(prop nimbulink-broker ActiveState)" = inactive

echo "container test: $((booted - started)) s to boot (root included), $(($(date +%s) - booted)) s of checks"
exit $fail
