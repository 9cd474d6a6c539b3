#!/usr/bin/env bash
# The OpenWrt procd script (dist/openwrt/nimbulink.init) as far as it can be
# run without OpenWrt: procd, ubus and UCI do not run here. BusyBox's shell
# reads the script; stand-ins for OpenWrt's config_load, config_get,
# config_get_bool, config_foreach and the procd_* calls record what its
# start_service asks for, and that must be the command line, environment
# and respawn settings the shipped UCI file (dist/openwrt/nimbulink.config)
# means, for an enabled edge, a disabled one, a broker and extra option
# words. The recorded command line of the shipped file must then start the
# static program in an empty root (tests/static/busybox.sh).
#
#   tests/static/openwrt_test.sh BINARY     (the last check as root)
#
# Prints "ok: ..." and "FAIL: ..." lines, or "skipped: ..." lines; exit
# status 1 when a check failed. Removes every namespace, process and file it
# made.
set -uo pipefail
bin=${1:?usage: openwrt_test.sh BINARY}
src=$(cd "$(dirname "$0")/../.." && pwd)
BUSYBOX=${BUSYBOX:-/bin/busybox}
# grep reads the whole list: with -q its early exit can cut busybox off
# (SIGPIPE), which pipefail takes as a failed check.
if ! "$BUSYBOX" --list 2>/dev/null | grep -x ash >/dev/null; then
  echo "skipped: OpenWrt script: $BUSYBOX not found: install busybox-static"
  exit 0
fi
work=$(mktemp -d)
pre=nlo$$
namespaces=()
pids=()
. "$(dirname "$0")/../support/check.sh"
. "$(dirname "$0")/busybox.sh"
. "$(dirname "$0")/../support/made.sh"
cleanup() {
  machines_halt
  remove_made
}
trap cleanup EXIT

# OpenWrt's functions as far as the script uses them: UCI sections and
# options (config TYPE 'NAME', option KEY 'VALUE') read from $CONFIG_FILE,
# and procd's instance calls written to standard output, one line each.
cat >"$work/standins.sh" <<'EOF'
sections=""
config_load() {
  # One pass of awk turns the file into assignments.
  eval "$(awk '
    $1 == "config" { s = $3; gsub("\047", "", s); types = types " " s; print "stype_" s "=" $2; next }
    $1 == "option" { v = $0; sub(/^[ \t]*option[ \t]+[^ \t]+[ \t]+/, "", v); gsub("\047", "", v);
                     printf "opt_%s_%s=\047%s\047\n", s, $2, v }
    END { print "sections=\"" types "\"" }' "$CONFIG_FILE")"
}
config_get() {  # VAR SECTION OPTION [DEFAULT]
  local _get
  eval "_get=\${opt_$2_$3-\${4:-}}"
  eval "$1=\$_get"
}
config_get_bool() {
  local _bool
  config_get _bool "$2" "$3" "${4:-0}"
  case $_bool in 1 | on | true | yes | enabled) _bool=1 ;; *) _bool=0 ;; esac
  eval "$1=$_bool"
}
config_foreach() {  # FUNCTION TYPE ARGS...
  local f=$1 t=$2 s st
  shift 2
  for s in $sections; do
    eval "st=\$stype_$s"
    [ "$st" = "$t" ] && "$f" "$s" "$@"
  done
}
procd_open_instance() { echo "instance $1"; }
# Each word in <>, so that the words of the command line show.
procd_set_param() {
  local k=$1 w
  shift
  printf '%s' "$k"
  for w in "$@"; do printf ' <%s>' "$w"; done
  echo
}
procd_append_param() {
  local k=$1
  shift
  procd_set_param "$k+" "$@"
}
procd_close_instance() { echo "close"; }
EOF

# What start_service asks procd for, with the UCI file FILE.
procd_calls() {  # FILE
  CONFIG_FILE=$1 "$BUSYBOX" ash -c ". '$work/standins.sh'; . '$src/dist/openwrt/nimbulink.init'; start_service"
}

if "$BUSYBOX" ash -n "$src/dist/openwrt/nimbulink.init"; then
  ok "BusyBox's shell reads the procd script"
else
  bad "BusyBox's shell cannot read the procd script"
fi
grep -q '^USE_PROCD=1$' "$src/dist/openwrt/nimbulink.init" &&
  head -1 "$src/dist/openwrt/nimbulink.init" | grep -qx '#!/bin/sh /etc/rc.common' ||
  bad "the script is not an rc.common procd script"

shipped=$(procd_calls "$src/dist/openwrt/nimbulink.config")
want="instance home
command </usr/bin/nimbulink> <edge>
command+ <--broker> <broker.example.net:40000>
command+ <--site> <1>
command+ <--capture> <47000-47009>
command+ <--inject> <47100-47109>
command+ <--bcast> <192.168.1.255>
command+ <--key-file> </etc/nimbulink/nimbulink.key>
env <NIMBULINK_SYSLOG=nimbulink-home>
respawn <3600> <5> <5>
file </etc/nimbulink/nimbulink.key>
close"
if [ "$shipped" = "$want" ]; then
  ok "the shipped UCI file: one edge instance, its options, NIMBULINK_SYSLOG, respawn; the broker disabled"
else
  bad "the shipped UCI file gives:
$shipped"
fi

sed -e "/^config edge/,/^\$/s/option enabled '1'/option enabled '0'/" \
  -e "/^config broker/,/^\$/s/option enabled '0'/option enabled '1'/" \
  -e "s/option options ''/option options '--mode both --stats 300'/" \
  "$src/dist/openwrt/nimbulink.config" >"$work/swapped.config"
cat >>"$work/swapped.config" <<'EOF'

config edge 'lab'
	option broker '10.0.0.1:40000'
	option site '7'
	option capture '5000-5009'
	option inject '6000-6009'
	option options '--mode relay --stats 0'
EOF
got=$(procd_calls "$work/swapped.config" | grep -E '^(instance|command)')
want="instance lab
command </usr/bin/nimbulink> <edge>
command+ <--broker> <10.0.0.1:40000>
command+ <--site> <7>
command+ <--capture> <5000-5009>
command+ <--inject> <6000-6009>
command+ <--mode> <relay> <--stats> <0>
instance broker
command </usr/bin/nimbulink> <broker>
command+ <--listen> <[::]:40000>
command+ <--key-file> </etc/nimbulink/nimbulink.key>"
if [ "$got" = "$want" ]; then
  ok "a disabled edge gives no instance; an edge without 'enabled' runs, with its option words; a broker"
else
  bad "edge disabled, broker enabled, a second edge:
$got"
fi

# The shipped command line, with a broker of its own on loopback, in an
# empty root: it starts.
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: OpenWrt script: running its command line needs root (namespaces, chroot)"
  exit $fail
fi
words=$(sed -n 's/^command+\{0,1\} //p' <<<"$shipped" | tr -d '<>' | tr '\n' ' ' |
  sed 's/broker\.example\.net:40000/127.0.0.1:40000/; s/192\.168\.1\.255/127.255.255.255/')
if ip netns add "$pre-owrt" && namespaces+=("$pre-owrt") && ip -n "$pre-owrt" link set lo up &&
  make_root owrt && mkdir -p "$work/owrt/etc/nimbulink" && cp "$bin" "$work/owrt/usr/bin/nimbulink" &&
  (umask 077 && "$bin" genkey >"$work/owrt/etc/nimbulink/nimbulink.key") && boot owrt owrt; then
  on owrt "nimbulink broker --listen 127.0.0.1:40000 --key-file /etc/nimbulink/nimbulink.key \\
      --stats 0 >/dev/null 2>&1 &
    NIMBULINK_SYSLOG=nimbulink-home $words --ping-ms 200 --stats 0 &"
  if log_await owrt 'daemon\.info nimbulink-home\[[0-9]+\]: .* edge site 1: capturing 10/10' &&
    log_await owrt 'nimbulink-home\[[0-9]+\]: .*CONNECTED to broker 127\.0\.0\.1:40000'; then
    ok "the command line procd would run starts, logs under nimbulink-home and connects"
  else
    bad "the command line procd would run: $words"
    log_of owrt | sed 's/^/    /'
  fi
else
  bad "cannot boot the empty root"
fi
exit $fail
