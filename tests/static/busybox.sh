# Sourced by the BusyBox tests: routers that are empty roots holding only
# Debian's static BusyBox, each booted with BusyBox's init as process 1 of
# its own PID, mount and UTS namespaces, inside a network namespace of the
# caller's. The caller sets pre (a unique prefix) and work (a directory of
# its own), and keeps the arrays namespaces and pids; machines_halt ends
# every machine it booted.
#
#   make_root NAME            $work/NAME: BusyBox and its applets, /dev/null,
#                             /dev/urandom, an inittab that starts syslogd and
#                             an rcS that runs /etc/init.d/S??* start
#   boot NAME NS              boots it in namespace $pre-NS
#   on NAME COMMAND           runs COMMAND with BusyBox's sh in it, with stdin
#   halt NAME                 ends it: every process of its PID namespace
#   log_of NAME               its /var/log/messages; log_await NAME RE and
#                             log_count_await NAME N RE wait for lines there

busybox_bin=${BUSYBOX:-/bin/busybox}
declare -A machine_init=()   # NAME -> the host's PID of its init

make_root() {  # NAME
  local r=$work/$1
  mkdir -p "$r"/{bin,dev,etc/init.d,proc,tmp,usr/bin,var/log,var/run} &&
    cp "$busybox_bin" "$r/bin/busybox" &&
    chroot "$r" /bin/busybox --install -s /bin &&
    mknod -m 666 "$r/dev/null" c 1 3 && mknod -m 444 "$r/dev/urandom" c 1 9 &&
    cat >"$r/etc/inittab" <<'INITTAB' &&
::sysinit:/bin/hostname router
::sysinit:/bin/syslogd -O /var/log/messages
::sysinit:/etc/init.d/rcS
INITTAB
    cat >"$r/etc/init.d/rcS" <<'RCS' &&
#!/bin/sh
# As Buildroot's: every /etc/init.d/S??* in order.
for s in /etc/init.d/S??*; do
  [ -x "$s" ] && "$s" start
done
RCS
    chmod 755 "$r/etc/init.d/rcS"
}

boot() {  # NAME NS
  local r=$work/$1 unshare_pid i init=""
  nsenter --net="/run/netns/$pre-$2" unshare --pid --fork --mount --uts --mount-proc="$r/proc" \
    chroot "$r" /bin/init </dev/null >"$work/$1.console" 2>&1 &
  unshare_pid=$!
  pids+=("$unshare_pid")
  for i in $(seq 50); do
    init=$(cat "/proc/$unshare_pid/task/$unshare_pid/children" 2>/dev/null | tr -d ' ')
    [ -n "$init" ] && [ -S "$r/dev/log" ] && break
    sleep 0.1
  done
  [ -n "$init" ] || return 1
  machine_init[$1]=$init
}

on() {  # NAME COMMAND
  nsenter -t "${machine_init[$1]}" -p -m -n -u -r -w \
    env -i PATH=/sbin:/bin:/usr/sbin:/usr/bin HOME=/root /bin/sh -c "$2"
}

halt() {  # NAME
  local init=${machine_init[$1]:-}
  [ -n "$init" ] || return 0
  # The init of a PID namespace takes every process of it along.
  kill -KILL "$init" 2>/dev/null
  while kill -0 "$init" 2>/dev/null; do sleep 0.05; done
  unset "machine_init[$1]"
}

machines_halt() {
  local m
  for m in "${!machine_init[@]}"; do halt "$m"; done
}

log_of() {  # NAME
  cat "$work/$1/var/log/messages" 2>/dev/null
}

# Waits up to 15 s for a line matching the extended regular expression RE
# in NAME's log.
log_await() {  # NAME RE
  local i
  for i in $(seq 150); do
    log_of "$1" | grep -E -- "$2" >/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# Waits up to 15 s for N lines matching RE.
log_count_await() {  # NAME N RE
  local i
  for i in $(seq 150); do
    [ "$(log_of "$1" | grep -cE -- "$3")" -ge "$2" ] && return 0
    sleep 0.1
  done
  return 1
}
