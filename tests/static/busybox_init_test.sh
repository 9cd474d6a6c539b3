#!/usr/bin/env bash
# The init script for BusyBox and SysV systems (dist/sysv/nimbulink), for
# real, on routers that are empty roots holding only Debian's static BusyBox,
# the static program and the script, each booted with BusyBox's init as
# process 1 of its own PID namespace and in a network namespace of its own
# (tests/static/busybox.sh). BusyBox's syslogd, start-stop-daemon, logger and
# shell do the work.
#
#   tests/static/busybox_init_test.sh BINARY     (as root; an amd64 BINARY)
#
# service   a broker and two edges, each started at boot by an rcS that runs
#           /etc/init.d/S??*, carry a broadcast from one LAN to the other
#           (the namespaces of tests/static/sites.sh); the priorities in the
#           log; multicast to a group a program on the router joined, and
#           unicast to the router, are carried too; a killed program is
#           restarted and reconnects; restart and
#           stop; stop leaves no process
# refused   a missing key file, a bad range, overlapping ranges: start prints
#           the program's error line and fails, status says stopped, the log
#           has the line at err; each in a namespace of its own
# doc       the command blocks of doc/routers.md marked "test: router-...",
#           run as written on a router of their own: scp and ssh to
#           root@router stand for a copy into its root and a command in it,
#           and the router's CPU (mipsel) is this test's (amd64): copy,
#           install, key, the script, boot, update, going back, stop
#
# Prints "ok: ..." and "FAIL: ..." lines, or one "skipped: ..." line; exit
# status 1 when a check failed. Removes every namespace, process and file it
# made.
set -uo pipefail
bin=${1:?usage: busybox_init_test.sh BINARY}
src=$(cd "$(dirname "$0")/../.." && pwd)

skip() {
  echo "skipped: BusyBox init script: $*"
  exit 0
}
[ "$(id -u)" -eq 0 ] || skip "needs root (network and PID namespaces, chroot)"
BUSYBOX=${BUSYBOX:-/bin/busybox}
"$BUSYBOX" --list 2>/dev/null | grep -x start-stop-daemon >/dev/null ||
  skip "$BUSYBOX with start-stop-daemon not found: install busybox-static"
file -b "$BUSYBOX" | grep -q 'statically linked' || skip "$BUSYBOX is not static: install busybox-static"
for tool in ip:iproute2 nsenter:util-linux unshare:util-linux python3:python3; do
  command -v "${tool%%:*}" >/dev/null || skip "${tool%%:*} not found: install ${tool##*:}"
done
[ -x "$bin" ] || { echo "FAIL: $bin: no such program"; exit 1; }

pre=nlb$$
work=$(mktemp -d)
namespaces=()
pids=()
. "$(dirname "$0")/../support/check.sh"
. "$(dirname "$0")/busybox.sh"
. "$(dirname "$0")/sites.sh"
. "$(dirname "$0")/../support/made.sh"
cleanup() {
  machines_halt
  remove_made
}
trap cleanup EXIT
show() {  # NAME: its log, for a failure
  log_of "$1" | sed "s/^/    $1: /"
}

key=$("$bin" genkey)

# A router with the program, the script and a configuration (the lines
# given), the key in /etc/nimbulink/nimbulink.key.
router() {  # NAME CONF-LINES
  make_root "$1" || return 1
  local r=$work/$1
  mkdir -p "$r/etc/nimbulink" &&
    cp "$bin" "$r/usr/bin/nimbulink" &&
    install -m 755 "$src/dist/sysv/nimbulink" "$r/etc/init.d/nimbulink" &&
    (umask 077 && echo "$key" >"$r/etc/nimbulink/nimbulink.key") &&
    printf '%s\n' "$2" >"$r/etc/nimbulink/nimbulink.conf"
}
# The PID of the program that NAME's script runs, or nothing.
child_of() {
  cat "$work/$1/var/run/nimbulink.child" 2>/dev/null
}
programs_in() {  # NAME: the nimbulink processes and supervisors left
  on "$1" 'ps -o pid,args' | grep -E '[n]imbulink( |$)|[s]upervise'
}

# carried TEXT DEST: TEXT sent from site 1's LAN host to DEST:47005 arrives
# on site 2's LAN from its edge within 2 s (as a broadcast to port 47005).
carried() {
  local listen_pid
  listen_once 10.203.2.255 2 &
  listen_pid=$!
  pids+=("$listen_pid")
  sleep 0.3
  ip netns exec "$pre-l1" python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("10.203.1.2"))
s.sendto(sys.argv[1].encode(), (sys.argv[2], 47005))' "$1" "$2"
  wait "$listen_pid"
  grep -qx "$1 10.203.2.1" "$work/received"
}

# The configuration of site SITE's edge in case_service: CAPTURE and INJECT
# ports, the broker at 10.$net.0.1 and the edge options of $edge.
edge_conf() {  # SITE CAPTURE INJECT
  printf '%s\n' "BROKER=10.$net.0.1:40000" "SITE=$1" "KEY_FILE=/etc/nimbulink/nimbulink.key" \
    "CAPTURE=$2" "INJECT=$3" "BCAST=10.$net.$1.255" "OPTIONS=\"${edge[*]}\""
}

# --- service ------------------------------------------------------------------
case_service() {
  local net=203 edge=(--ping-ms 200 --dead-ms 2000 --stats 0) first second out member
  if ! make_sites $net; then
    bad "service: cannot set up the namespaces"
    return
  fi
  router broker "ROLE=broker
KEY_FILE=/etc/nimbulink/nimbulink.key
LISTEN=0.0.0.0:40000
OPTIONS=\"--stats 0\"" &&
    router edge1 "$(edge_conf 1 47000-47009 47100-47109)" &&
    router edge2 "$(edge_conf 2 47100-47109 47000-47009)" || {
    bad "service: cannot make the roots"
    return
  }
  # Site 2's key can be read by others: a warning.
  chmod 644 "$work/edge2/etc/nimbulink/nimbulink.key"
  local m
  for m in broker edge1 edge2; do ln -s nimbulink "$work/$m/etc/init.d/S95nimbulink"; done
  boot broker b && boot edge1 s1 && boot edge2 s2 || {
    bad "service: cannot boot the routers"
    return
  }
  if log_await broker 'daemon\.info nimbulink\[[0-9]+\]: .* broker listening on 0\.0\.0\.0:40000' &&
    log_await edge1 'daemon\.info nimbulink\[[0-9]+\]: .* edge site 1: capturing 10/10' &&
    log_await edge2 'daemon\.info nimbulink\[[0-9]+\]: .* edge site 2: capturing 10/10'; then
    ok "service: started at boot by rcS, the start lines in syslog at daemon.info"
  else
    bad "service: the routers did not start it at boot"
    show broker; show edge1; show edge2
    return
  fi
  if log_await edge2 'daemon\.warn nimbulink\[[0-9]+\]: .*WARNING: key file /etc/nimbulink/nimbulink.key can be read by group or others'; then
    ok "service: a warning of the program at daemon.warn"
  else
    bad "service: no warning about the key file at daemon.warn"
    show edge2
  fi
  out=$(on edge1 '/etc/init.d/nimbulink status')
  if [ $? -eq 0 ] && [ "$out" = "nimbulink: running (pid $(child_of edge1))" ]; then
    ok "service: status: $out"
  else
    bad "service: status: '$out'"
  fi
  if log_await edge1 'peer site 2 ONLINE' && log_await edge2 'peer site 1 ONLINE' &&
    broadcast_carried $net; then
    ok "service: a broadcast on site 1's LAN arrives on site 2's LAN"
  else
    bad "service: the broadcast did not arrive: '$(cat "$work/received" 2>/dev/null)'"
    show broker; show edge1; show edge2
  fi

  # What else the capture ports take: multicast to a group that a program
  # on the edge's host has joined, and unicast to the host; both come out
  # as broadcasts at the other site.
  if ! carried "multicast, no member" 239.255.255.250; then
    ok "service: multicast to a group that no one on the router joined is not captured"
  else
    bad "service: multicast without a member was carried"
  fi
  ip netns exec "$pre-s1" python3 -c '
import socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(sys.argv[1])))
time.sleep(30)' "10.$net.1.1" &
  member=$!
  pids+=("$member")
  sleep 0.3
  if carried "multicast, a member" 239.255.255.250 && carried "unicast" "10.$net.1.1"; then
    ok "service: multicast to a group a program on the router joined, and unicast to the router, arrive as broadcasts on site 2's LAN"
  else
    bad "service: multicast with a member, or unicast, was not carried: '$(cat "$work/received")'"
  fi
  kill "$member"

  # A crash: the program is killed, and started again.
  first=$(child_of edge1)
  on edge1 "kill -KILL $first"
  if log_await edge1 "daemon\.warn nimbulink: /usr/bin/nimbulink ended with status 137 \(signal 9\): restarting in 2 s" &&
    log_count_await edge1 2 'CONNECTED to broker'; then
    second=$(child_of edge1)
    if [ -n "$second" ] && [ "$second" != "$first" ]; then
      ok "service: killed, restarted with a warning (pid $first, then $second), connected again"
    else
      bad "service: after the crash the program is '$second' (was $first)"
    fi
  else
    bad "service: no restart after the crash"
    show edge1
  fi

  first=$(child_of edge2)
  out=$(on edge2 '/etc/init.d/nimbulink restart')
  second=$(child_of edge2)
  if [ "$out" = "nimbulink: stopped
nimbulink: started (pid $second)" ] && [ "$second" != "$first" ]; then
    ok "service: restart: a new process ($first, then $second)"
  else
    bad "service: restart: '$out'"
  fi

  for m in edge1 edge2 broker; do
    out=$(on "$m" '/etc/init.d/nimbulink stop; /etc/init.d/nimbulink status; echo "status $?"')
    if [ "$out" = "nimbulink: stopped
nimbulink: stopped
status 3" ] && [ -z "$(programs_in "$m")" ]; then
      ok "service: $m: stop leaves no process, status says stopped (3)"
    else
      bad "service: $m: stop: '$out', left: $(programs_in "$m")"
    fi
  done
  # A stop ends the program with status 0: nothing restarts it.
  sleep 2.5
  [ -z "$(programs_in edge1)" ] || bad "service: a stopped program came back: $(programs_in edge1)"
  machines_halt
}

# --- refused ------------------------------------------------------------------
case_refused() {
  local n=0 what edit want out status
  while IFS='|' read -r what edit want; do
    n=$((n + 1))
    ns_add "r$n" || { bad "refused: no namespace"; continue; }
    router "refused$n" "BROKER=127.0.0.1:40000
SITE=1
KEY_FILE=/etc/nimbulink/nimbulink.key
CAPTURE=47000-47009
INJECT=47100-47109
BCAST=127.255.255.255" || { bad "refused: $what: cannot make the root"; continue; }
    (cd "$work/refused$n" && eval "$edit")
    boot "refused$n" "r$n" || { bad "refused: $what: cannot boot"; continue; }
    out=$(on "refused$n" '/etc/init.d/nimbulink start' 2>&1)
    status=$?
    if [ $status -ne 0 ] && [ "$out" = "$want
nimbulink: not started" ]; then
      ok "refused: $what: start fails with the program's line: $want"
    else
      bad "refused: $what: start (status $status): '$out'"
    fi
    out=$(on "refused$n" '/etc/init.d/nimbulink status')
    status=$?
    if [ $status -eq 3 ] && [ "$(head -1 <<<"$out")" = "nimbulink: stopped" ] &&
      [ -z "$(programs_in "refused$n")" ]; then
      ok "refused: $what: status says stopped (3), no process runs"
    else
      bad "refused: $what: status $status '$out', left: $(programs_in "refused$n")"
    fi
    if log_of "refused$n" | grep -F "daemon.err nimbulink[" >/dev/null &&
      log_of "refused$n" | grep 'daemon\.err' | grep -F -- "$want" >/dev/null; then
      ok "refused: $what: the line in syslog at daemon.err"
    else
      bad "refused: $what: the line is not in syslog at daemon.err"
      show "refused$n"
    fi
    halt "refused$n"
  done <<'EOF'
a missing key file|rm etc/nimbulink/nimbulink.key|error: cannot read key file /etc/nimbulink/nimbulink.key: No such file or directory (os error 2)
a bad range|sed -i 's/^CAPTURE=.*/CAPTURE=5000-4000/' etc/nimbulink/nimbulink.conf|error: bad port range 5000-4000
overlapping ranges|sed -i 's/^INJECT=.*/INJECT=47005-47020/' etc/nimbulink/nimbulink.conf|error: --capture 47000-47009 overlaps --inject 47005-47020: this would create a broadcast loop
EOF
}

# --- doc ----------------------------------------------------------------------
# The code lines of the block under "<!-- test: NAME -->" in doc/routers.md,
# the router's CPU made this test's.
doc_block() {  # NAME
  awk -v mark="<!-- test: $1 -->" '
    $0 == mark { on = 1; next }
    on && /^    / { sub(/^    /, ""); print; seen = 1; next }
    on && seen { exit }' "$src/doc/routers.md" | sed 's/mipsel/amd64/g'
}
# Runs a block of the build machine's commands from directory DIR: "scp -O
# FILE... root@router:DEST" copies into the router's root, "ssh root@router
# 'COMMAND' < FILE" runs COMMAND there.
from_build_machine() {  # NAME ROUTER DIR
  local line words dest f re="^ssh root@router '(.*)' < (.*)$"
  while IFS= read -r line; do
    line=${line%%  #*}
    read -ra words <<<"$line"
    if [ "${words[0]}" = scp ] && [ "${words[1]}" = -O ]; then
      dest=${words[-1]#root@router:}
      for f in "${words[@]:2:${#words[@]}-3}"; do
        (cd "$3" && cp -- "$f" "$work/$2$dest") || return 1
      done
    elif [[ $line =~ $re ]]; then
      (cd "$3" && on "$2" "${BASH_REMATCH[1]}" <"${BASH_REMATCH[2]}") || return 1
    else
      echo "not a command to the router: $line"
      return 1
    fi
  done < <(doc_block "$1")
}
on_router() {  # NAME ROUTER: the block as a script there, stopping at a failure
  on "$2" "set -e
$(doc_block "$1")"
}
running_file() {  # ROUTER: device and inode of the file its program runs
  on "$1" 'stat -L -c %d:%i /proc/$(cat /var/run/nimbulink.child)/exe'
}

case_doc() {
  local block out old new staging=$work/staging r=$work/doc
  for block in router-copy router-install router-key router-service-copy router-service-start \
    router-update router-back router-stop; do
    [ -n "$(doc_block $block)" ] || bad "doc: no block 'test: $block' in doc/routers.md"
  done
  # The build machine's checkout: the files scripts/static writes, the
  # script and its configuration, and the installation's key.
  mkdir -p "$staging/build-static" "$staging/dist"
  cp -r "$src/dist/sysv" "$staging/dist/"
  cp "$bin" "$staging/build-static/nimbulink-1.1.0-linux-amd64"
  (cd "$staging/build-static" && sha256sum nimbulink-1.1.0-linux-amd64 >SHA256SUMS)
  echo "$key" >"$staging/key"
  ns_add doc && make_root doc && boot doc doc || { bad "doc: cannot boot the router"; return; }

  if from_build_machine router-copy doc "$staging" && on_router router-install doc >/dev/null &&
    on doc 'nimbulink --version' >/dev/null; then
    ok "doc: the copy checked against SHA256SUMS and installed"
  else
    bad "doc: installing as written failed"
  fi
  if from_build_machine router-key doc "$staging" &&
    [ "$(stat -c %a "$r/etc/nimbulink/nimbulink.key")" = 600 ] &&
    cmp -s "$staging/key" "$r/etc/nimbulink/nimbulink.key"; then
    ok "doc: the key copied, mode 600"
  else
    bad "doc: the key: $(stat -c %a "$r/etc/nimbulink/nimbulink.key" 2>&1)"
  fi
  # Editing the configuration: a broker of its own on loopback.
  from_build_machine router-service-copy doc "$staging" || bad "doc: copying the script failed"
  sed -i -e 's/^BROKER=.*/BROKER=127.0.0.1:40000/' -e 's/^BCAST=.*/BCAST=127.255.255.255/' \
    -e 's/^OPTIONS=.*/OPTIONS="--ping-ms 200 --stats 0"/' "$r/etc/nimbulink/nimbulink.conf"
  on doc 'NIMBULINK_SYSLOG=broker nimbulink broker --listen 127.0.0.1:40000 --key-file /etc/nimbulink/nimbulink.key --stats 0 &'
  out=$(on_router router-service-start doc)
  if [ "$(echo "$out" | sed 's/[0-9][0-9]*/N/g')" = "nimbulink: started (pid N)
nimbulink: running (pid N)" ] && log_await doc 'nimbulink\[[0-9]+\]: .*CONNECTED to broker'; then
    ok "doc: started as written, connected: $(echo $out)"
  else
    bad "doc: starting: '$out'"
    show doc
  fi
  # After a reboot (which empties /var/run), rcS starts it through the link.
  halt doc
  rm -f "$r/var/run/"* "$r/var/log/messages"
  if boot doc doc && log_await doc 'nimbulink\[[0-9]+\]: .* edge site 1: capturing' &&
    [ "$(on doc '/etc/init.d/nimbulink status')" = "nimbulink: running (pid $(child_of doc))" ]; then
    ok "doc: started again at boot"
  else
    bad "doc: not started at boot"
    show doc
  fi

  # Why the update goes beside the file.
  if out=$(on doc 'cp /usr/bin/nimbulink /tmp/copy && cp /tmp/copy /usr/bin/nimbulink' 2>&1); then
    bad "doc: cp over the running file worked"
  elif grep -q 'Text file busy' <<<"$out"; then
    ok "doc: cp over the running file: $out"
  else
    bad "doc: cp over the running file: '$out'"
  fi

  # A new build: another file, with its own checksum.
  old=$(running_file doc)
  cat "$bin" - <<<"a new build" >"$staging/build-static/nimbulink-1.1.0-linux-amd64"
  (cd "$staging/build-static" && sha256sum nimbulink-1.1.0-linux-amd64 >SHA256SUMS)
  if from_build_machine router-copy doc "$staging" && out=$(on_router router-update doc 2>&1); then
    new=$(running_file doc)
    if [ "$new" != "$old" ] && [ "$new" = "$(stat -L -c %d:%i "$r/usr/bin/nimbulink")" ] &&
      cmp -s "$r/usr/bin/nimbulink" "$staging/build-static/nimbulink-1.1.0-linux-amd64"; then
      ok "doc: updated as written: the new file runs, the old one is nimbulink.old"
    else
      bad "doc: after the update the process runs $new (before: $old)"
    fi
  else
    bad "doc: updating as written failed: $out"
  fi
  # A damaged copy is refused before anything is moved.
  head -c 100000 "$bin" >"$r/usr/bin/nimbulink-1.1.0-linux-amd64"
  if out=$(on_router router-update doc 2>&1); then
    bad "doc: a damaged copy was installed"
  elif grep -q 'FAILED' <<<"$out" && [ "$(running_file doc)" = "$new" ]; then
    ok "doc: a damaged copy fails the check and changes nothing"
  else
    bad "doc: a damaged copy: '$out'"
  fi
  rm -f "$r/usr/bin/nimbulink-1.1.0-linux-amd64"
  if on_router router-back doc >/dev/null && [ "$(running_file doc)" = "$old" ]; then
    ok "doc: gone back as written: the old file runs again"
  else
    bad "doc: going back: the process runs $(running_file doc), not $old"
  fi
  out=$(on_router router-stop doc; on doc '/etc/init.d/nimbulink status')
  if [ "$out" = "nimbulink: stopped
nimbulink: stopped" ] && [ ! -e "$r/etc/init.d/S95nimbulink" ]; then
    ok "doc: stopped as written, not started at boot any more"
  else
    bad "doc: stopping: '$out'"
  fi
  halt doc
}

case_service
case_refused
case_doc
exit $fail
